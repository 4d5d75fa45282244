/*
 * Takes one account of a configuration file through an OAuth2 sign-in and hands the tokens over
 * for keeping. The checks run from the outside in: the file is found, its secret word read when it
 * is enciphered, the file loaded, and then the one account tested for what a sign-in needs. A
 * check that fails returns 2 before the sign-in starts. One AccountTokens object then serves both
 * the sign-in, through Net, and the storing, through Source; an exception from either returns 1.
 */
#include "app/tools/SignInCommand.h"

#include <cstdio>

#include "app/accounts/Configuration.h"
#include "app/oauth/AccountTokens.h"
#include "app/terminal/CommandLine.h"
#include "app/terminal/Terminal.h"

namespace tools {

namespace {

std::string Number(int n)
{
    // Padded to two digits, so account 3 is named "03" and the message below can spell its key as
    // Auth03.
    char text[8];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

} // namespace

int SignIn(const char* tool, const std::string& folder, int n, bool device)
{
    const auto file = accounts::Find(folder.empty() ? accounts::DefaultFolders() : std::vector<std::string>{folder});
    if (!file)
        return terminal::Complain(tool, "no Config.cod or Config.ini in " + (folder.empty() ? "." : folder), 2);
    std::string secretWord;
    if (file->enciphered) {
        // No answer and an empty answer both become "", so the one test below refuses either.
        secretWord = terminal::ReadSecret("Secret word: ").value_or("");
        if (secretWord.empty())
            return terminal::Complain(tool, "no secret word given for " + terminal::Printable(file->path), 2);
    }
    const accounts::Configuration config = accounts::Load(*file, secretWord);
    if (config.Stopped())
        return terminal::Complain(tool, terminal::Printable(file->path + ": " + accounts::ErrorText(*config.error)), 2);
    // n is used as the index as it comes: the caller must keep it in range, as Parse in
    // accounts_main.cpp does.
    const accounts::Account& account = config.accounts[static_cast<std::size_t>(n)];
    if (account.auth != accounts::Auth::OAuth2)
        return terminal::Complain(
            tool, "account " + Number(n) + " does not sign in with OAuth2 (Auth" + Number(n) + "=oauth2)", 2);
    if (!account.problem.empty())
        return terminal::Complain(tool, terminal::Printable(file->path + ": " + account.problem), 2);
    if (account.login.empty() || account.host.empty())
        return terminal::Complain(tool, "account " + Number(n) + " lacks a host or a login", 2);

    const oauth::AccountAuth auth = oauth::AuthFor(account, n);
    oauth::AccountTokens tokens;
    try {
        oauth::Tokens signedIn;
        if (device) {
            oauth::DeviceSignIn how;
            // Flushed because the sign-in goes on to wait for the user: into a pipe, standard
            // output would otherwise hold the code back in its buffer.
            how.show = [](const oauth::DeviceAuthorization& d) {
                std::printf("To sign in, open %s and enter the code %s\n",
                            terminal::Printable(d.verificationUri).c_str(), terminal::Printable(d.userCode).c_str());
                std::fflush(stdout);
            };
            signedIn = oauth::SignInWithDevice(tokens.Net(), auth.endpoints, auth.client, how);
        } else {
            oauth::BrowserSignIn how;
            how.showUrl = [](const std::string& url) {
                std::printf("Opening the browser to sign in. If it does not open, visit:\n%s\n",
                            terminal::Printable(url).c_str());
                std::fflush(stdout);
            };
            signedIn = oauth::SignInWithBrowser(tokens.Net(), auth.endpoints, auth.client, account.login, how);
        }
        // Kept inside the try, so tokens that cannot be stored also end in status 1 and the line
        // "Signed in" is not printed.
        tokens.Source().Keep(auth, signedIn);
    } catch (const std::exception& e) {
        return terminal::Complain(tool, terminal::Printable(e.what()), 1);
    }
    std::printf("Signed in: account %s, %s at %s\n", Number(n).c_str(), terminal::Printable(account.login).c_str(),
                terminal::Printable(account.host).c_str());
    return 0;
}

} // namespace tools
