/*
 * Starts a Python script as a mock authorization server and talks to it over loopback HTTP. The
 * constructor learns the port from the child's standard output, and the URLs and requests made
 * afterwards use that port. Control and Log go through Request, and Posts counts in the text that
 * Log returns. DovecotOAuthConfig points a Dovecot at the same mock, which must therefore still
 * run when that server checks a token.
 */
#include "tests/support/OAuthMock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "tests/support/ScriptedServer.h"

namespace testing_support {

OAuthMock::OAuthMock()
{
    int out[2];
    // O_CLOEXEC closes both pipe ends at exec, while the copy made by dup2 stays open as standard
    // output.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe for the mock authorization server");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execl("/usr/bin/python3", "python3", NOSTREL_OAUTH_MOCK, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd ready{out[0], POLLIN, 0};
    // The port comes as the first line; a mock that says nothing in this
    // long did not start.
    while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 20000) == 1) {
        char buffer[64];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // Zero means that the child's output is closed. The parent has closed its own write end
        // above, since the pipe would otherwise never report its end.
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // atoi stops at the line break: "8080\n" gives 8080. Empty or non-numeric text gives 0, which
    // counts as a failed start.
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    if (port_ == 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the mock authorization server did not start");
    }
}

OAuthMock::~OAuthMock()
{
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string OAuthMock::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

oauth::Endpoints OAuthMock::Endpoints() const
{
    return oauth::Endpoints{Url("/authorize"), Url("/token"), Url("/device"), "mail", "127.0.0.1", {}};
}

std::string OAuthMock::Request(const std::string& method, const std::string& path, const std::string& body)
{
    const int fd = ConnectLoopback(port_);
    if (fd < 0)
        throw std::runtime_error("the mock authorization server does not answer");
    Peer peer(fd);
    // With HTTP/1.0 and no keep-alive the server closes the connection after its answer, and that
    // close marks where the answer ends.
    peer.Send(method + " " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string answer = peer.ReadToEnd();
    const std::size_t start = answer.find("\r\n\r\n");
    return start == std::string::npos ? "" : answer.substr(start + 4);
}

void OAuthMock::Control(const std::string& json)
{
    Request("POST", "/control", json);
}

std::string OAuthMock::Log()
{
    return Request("GET", "/log", "");
}

int OAuthMock::Posts()
{
    const std::string log = Log();
    int forms = 0;
    // Forms are counted by their grant_type field; searching from at + 1 moves past the match just
    // counted.
    for (std::size_t at = log.find("grant_type"); at != std::string::npos; at = log.find("grant_type", at + 1))
        ++forms;
    return forms;
}

std::string DovecotOAuthConfig(const OAuthMock& mock, const std::string& folder, const std::string& mechanisms)
{
    const std::string settings = folder + "/dovecot-oauth2.conf.ext";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // returned config names it.
    std::ofstream(settings) << "introspection_mode = auth\n"
                            << "introspection_url = " << mock.Url("/introspect") << "\n"
                            << "username_attribute = email\nactive_attribute = active\nactive_value = true\n";
    return "auth_mechanisms = " + mechanisms + "\nauth_verbose = yes\n" +
           "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + settings + "\n}\n";
}

} // namespace testing_support
