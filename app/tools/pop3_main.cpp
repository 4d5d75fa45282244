// nostrel-pop3: one POP3 mailbox from the command line, for a look into it
// without a mail program and for scripts. The account is read from
// Config.ini or Config.cod the way the window reads it.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/accounts/Configuration.h"
#include "app/keyring/Keyring.h"
#include "app/oauth/AccountTokens.h"
#include "app/poll/AccountSecurity.h"
#include "app/poll/FailureText.h"
#include "app/terminal/CommandLine.h"
#include "app/terminal/Terminal.h"
#include "app/tools/Pop3Commands.h"
#include "net/pop3/Pop3.h"
#include "platform/Convert.h"

namespace {

constexpr const char* kTool = "nostrel-pop3";

// The usage text: the commands come from their table.
std::string Usage()
{
    return "usage: nostrel-pop3 [--folder DIR] [--account NN] [--json] COMMAND\n"
           "\n" +
           pop3tool::CommandsUsage() +
           "\n"
           "Options:\n"
           "  --folder DIR   where Config.cod or Config.ini is (default: the current\n"
           "                 folder, then ~/.config/nostrel)\n"
           "  --account NN   the account, 01 to 10 (default 01)\n"
           "  --json         print JSON instead of text\n"
           "  --help, --version\n"
           "\n"
           "The secret word of Config.cod is asked on the terminal. Exit status: 0 on\n"
           "success, 1 when the server or the operation failed, 2 for usage and\n"
           "configuration errors.\n";
}

using pop3tool::Options;

int UsageError(const std::string& text)
{
    return terminal::Complain(kTool, text + " (see --help)", 2);
}

int ConfigError(const std::string& text)
{
    return terminal::Complain(kTool, terminal::Printable(text), 2);
}

// A failure of the server or the operation: one line, its text escaped.
int Failed(const std::string& text)
{
    return terminal::Complain(kTool, terminal::Printable(text), 1);
}

std::optional<std::int32_t> MessageNumber(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const auto n = platform::TryStrToInt(text);
    if (!n || *n < 1)
        return std::nullopt;
    return n;
}

// The account's number: one or two digits, from 1 to 10.
std::optional<std::string> AccountNumber(const std::string& text, int& account)
{
    const auto n = MessageNumber(text);
    if (text.size() > 2 || !n || *n > kAccountCount)
        return "the account is a number from 01 to 10";
    account = *n;
    return std::nullopt;
}

std::optional<std::string> MessageNumbers(std::span<const std::string> words, std::vector<std::int32_t>& numbers)
{
    for (const auto& word : words) {
        const auto n = MessageNumber(word);
        if (!n)
            return "'" + word + "' is not a message number";
        numbers.push_back(*n);
    }
    return std::nullopt;
}

// The command is known, has the message numbers it takes, and is retr if
// --save or --delete is given.
std::optional<std::string> CheckCommand(const Options& o)
{
    const pop3tool::Command* command = pop3tool::FindCommand(o.command);
    if (!command)
        return "unknown command " + o.command;
    const std::size_t count = o.numbers.size();
    using enum pop3tool::Numbers;
    if (command->numbers == None && count != 0)
        return o.command + " takes no message number";
    if (command->numbers == One && count != 1)
        return o.command + " takes one message number";
    if (command->numbers == Some && count == 0)
        return o.command + " needs message numbers";
    if ((!o.saveDir.empty() || o.deleteAfter) && !command->saves)
        return std::string("--save and --delete go with retr");
    if (o.classic && !command->saves)
        return std::string("--classic goes with retr");
    struct stat info {};
    if (!o.saveDir.empty() && (::stat(o.saveDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
        return "the folder " + o.saveDir + " does not exist";
    return std::nullopt;
}

// Parses the arguments; a usage error's text when they do not fit.
std::optional<std::string> Parse(terminal::Arguments args, Options& o)
{
    using enum terminal::Takes;
    const terminal::Option table[] = {
        {"--json", Nothing, terminal::Sets(o.json, true)},
        {"--delete", Nothing, terminal::Sets(o.deleteAfter, true)},
        {"--folder", NonEmptyValue, terminal::Stores(o.folder)},
        {"--classic", Nothing, terminal::Sets(o.classic, true)},
        {"--save", NonEmptyValue, terminal::Stores(o.saveDir)},
        {"--account", NonEmptyValue, [&o](const std::string& value) { return AccountNumber(value, o.account); }},
    };
    std::vector<std::string> words;
    const auto word = [&words](const std::string& w) -> std::optional<std::string> {
        // A lone dash names no file here, nor a command: it is taken for an
        // option.
        if (w == "-")
            return "unknown option -";
        words.push_back(w);
        return std::nullopt;
    };
    if (auto problem = terminal::ParseArguments(args, table, word))
        return problem;
    if (words.empty())
        return std::string("no command given");
    o.command = words[0];
    if (auto problem = MessageNumbers(std::span(words).subspan(1), o.numbers))
        return problem;
    return CheckCommand(o);
}

// The file's secret word when it is Config.cod, asked on the terminal;
// empty when none was given.
std::string SecretWord(const accounts::ConfigFile& file)
{
    return file.enciphered ? terminal::ReadSecret("Secret word: ").value_or("") : std::string();
}

// Why the account cannot be used, if it cannot.
std::optional<std::string> Unusable(const accounts::Account& account, int number, const std::string& path)
{
    if (!account.problem.empty())
        return path + ": " + account.problem;
    if (!account.enabled) {
        char text[3];
        std::snprintf(text, sizeof text, "%02d", number);
        return "account " + std::string(text) + " in " + path + " lacks a host, port, login or password";
    }
    return std::nullopt;
}

// The account of the options from Config.cod or Config.ini, read as the
// window reads it; the text of the configuration error when there is none
// to use.
std::optional<std::string> LoadAccount(const Options& o, accounts::Account& account)
{
    const auto file =
        accounts::Find(o.folder.empty() ? accounts::DefaultFolders() : std::vector<std::string>{o.folder});
    if (!file)
        return "no Config.cod or Config.ini in " +
               (o.folder.empty() ? ". or " + accounts::UserConfigFolder() : o.folder) +
               "; add an account with: nostrel-accounts set 01 Host=HOST Port=PORT Login=LOGIN";
    const std::string secretWord = SecretWord(*file);
    if (file->enciphered && secretWord.empty())
        return "no secret word given for " + file->path;
    const accounts::Configuration config = accounts::Load(*file, secretWord);
    if (config.Stopped())
        return file->path + ": " + accounts::ErrorText(*config.error);
    account = config.accounts[static_cast<std::size_t>(o.account)];
    return Unusable(account, o.account, file->path);
}

// The write end of the pipe that tells the event loop of a signal.
int interruptPipe = -1;

// Ctrl-C or a kill ends the running command through the client, so a
// retrieval cut short leaves no file behind: the signal marks the stop for
// the output loops and writes to a pipe, whose notifier aborts the client
// inside its wait (a multi-line reply lets events run every few
// milliseconds, so lines that keep coming do not shut it out).
class InterruptWatch {
public:
    explicit InterruptWatch(TNMPOP3& pop);
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    bool Interrupted() const { return interrupted_; }

private:
    std::unique_ptr<QSocketNotifier> notifier_;
    bool interrupted_ = false;
};

InterruptWatch::InterruptWatch(TNMPOP3& pop)
{
    int pipeFds[2] = {-1, -1};
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    interruptPipe = pipeFds[1];
    struct sigaction action {};
    action.sa_handler = [](int) {
        pop3tool::RequestStop();
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(interruptPipe, &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    notifier_ = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this, &pop] {
        interrupted_ = true;
        notifier_->setEnabled(false);
        pop.Abort();
    });
}

void Configure(TNMPOP3& pop, const accounts::Account& account)
{
    pop.Host = account.host;
    pop.Port = account.port;
    pop.UserID = account.login;
    const bool oauth2 = account.auth == accounts::Auth::OAuth2;
    pop.Auth = oauth2 ? TAuthMethod::OAuth2 : TAuthMethod::Password;
    pop.Password = oauth2 ? std::string() : account.password;
    accounts::ApplySecurity(account, pop);
    // Bounds each wait for the server, not the whole transfer.
    pop.TimeOut = 30000;
}

// Logs in; an OAuth2 account with its token from the keyring, refreshed
// once when the server refuses it with [AUTH].
void Login(TNMPOP3& pop, const accounts::Account& account, int number)
{
    if (account.auth != accounts::Auth::OAuth2)
        return pop.Connect();
    oauth::AccountTokens tokens;
    pop.AccessToken = tokens.AccessToken(number, account, false);
    try {
        pop.Connect();
    } catch (const EAuthenticationFailed& e) {
        if (!pop3::TokenRefused(e.ServerReply))
            throw;
        pop.AccessToken = tokens.AccessToken(number, account, true);
        pop.Connect();
    }
}

// Connects, runs the command and ends the session; the exit status.
int Run(TNMPOP3& pop, const accounts::Account& account, const Options& options, const InterruptWatch& interrupt)
{
    try {
        Login(pop, account, options.account);
        pop3tool::FindCommand(options.command)->run(pop, options);
        pop.Disconnect();
    } catch (...) {
        const TPop3Failure reason = pop3::Classify(std::current_exception(), pop.Greeted());
        // A failure of our own (a file that cannot be written) is not the server's.
        const int status = Failed(interrupt.Interrupted() ? std::string("interrupted")
                                  : reason.kind == TPop3FailureKind::Other
                                      ? reason.systemText
                                      : failure::Line(reason, failure::PlaceOf(pop, options.account)));
        try {
            pop.Disconnect();
        } catch (...) {
        }
        return status;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    // A closed output pipe is an error to report, not a silent death.
    ::signal(SIGPIPE, SIG_IGN);
    terminal::KeepSecretsOutOfCoreDumps();
    const terminal::Arguments args = terminal::ArgumentsOf(argc, argv);
    if (terminal::PrintHelpOrVersion(kTool, Usage().c_str(), args))
        return terminal::FinishOutput(kTool, 0);
    Options options;
    if (const auto problem = Parse(args, options))
        return UsageError(*problem);
    accounts::Account account;
    if (const auto problem = LoadAccount(options, account))
        return ConfigError(*problem);
    QCoreApplication qt(argc, argv);
    if (account.keyring && account.auth != accounts::Auth::OAuth2) {
        try {
            account.password = keyring::Read(keyring::PasswordKey(account.login, account.host, account.port));
        } catch (const keyring::Failure& e) {
            return terminal::FinishOutput(kTool, Failed(std::string("the password from the keyring: ") + e.what()));
        }
    }
    TNMPOP3 pop(nullptr);
    const InterruptWatch interrupt(pop);
    Configure(pop, account);
    return terminal::FinishOutput(kTool, Run(pop, account, options, interrupt));
}
