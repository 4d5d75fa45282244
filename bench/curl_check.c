/* The fastest-client baseline of the check benchmark: the same POP3
 * sessions as nostrel --check (login, STAT, QUIT) through libcurl's C API,
 * one after the other, as one whole process. Prints the total count.
 *
 * usage: curl_check PORT USER:PASSWORD...
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct reply {
    char text[256];
    size_t length;
};

static size_t keep_reply(char* data, size_t size, size_t count, void* user)
{
    struct reply* r = user;
    size_t n = size * count;
    size_t room = sizeof r->text - 1 - r->length;
    memcpy(r->text + r->length, data, n < room ? n : room);
    r->length += n < room ? n : room;
    r->text[r->length] = '\0';
    return n;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    long total = 0;
    for (int i = 2; i < argc; ++i) {
        char* colon = strchr(argv[i], ':');
        if (!colon)
            return 2;
        *colon = '\0';
        char url[256];
        snprintf(url, sizeof url, "pop3://127.0.0.1:%s/", argv[1]);
        struct reply r = {{0}, 0};
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url);
        curl_easy_setopt(curl, CURLOPT_USERNAME, argv[i]);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, colon + 1);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "STAT");
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep_reply);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
        if (curl_easy_perform(curl) != CURLE_OK)
            return 1;
        curl_easy_cleanup(curl);
        long count = 0;
        /* the header callback sees the server's lines; STAT's is the last "+OK n m" */
        for (char* at = r.text; (at = strstr(at, "+OK ")) != NULL; at += 4)
            count = strtol(at + 4, NULL, 10);
        total += count;
    }
    printf("%ld\n", total);
    curl_global_cleanup();
    return 0;
}
