// nostrel-pop3: one POP3 mailbox from the command line, for a look into it
// without a mail program and for scripts. The account is read from
// Config.ini or Config.cod the way the window reads it.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/accounts/Configuration.h"
#include "app/poll/AccountSecurity.h"
#include "app/terminal/Terminal.h"
#include "net/mime/Header.h"
#include "net/pop3/Pop3.h"
#include "platform/Convert.h"

namespace {

constexpr const char* kTool = "nostrel-pop3";

// The write end of the pipe that tells the event loop of a signal.
int interruptPipe = -1;

const char* kUsage =
    "usage: nostrel-pop3 [--folder DIR] [--account NN] [--json] COMMAND\n"
    "\n"
    "Commands:\n"
    "  count                        number of messages and their size (STAT)\n"
    "  list                         each message's number and size\n"
    "  uidl                         each message's number and unique id\n"
    "  summary N                    the header of message N and its size\n"
    "  retr N [--save DIR] [--delete]\n"
    "                               message N: its body text on standard output,\n"
    "                               its attachments saved in DIR (default: the\n"
    "                               current folder) under names no file there has;\n"
    "                               --delete deletes it once it is saved\n"
    "  dele N...                    deletes the messages; if one cannot be deleted,\n"
    "                               none is\n"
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

struct Options {
    std::string folder;
    int account = 1;
    bool json = false;
    std::string command;
    std::vector<std::int32_t> numbers;
    std::string saveDir = ".";
    bool deleteAfter = false;
};

int UsageError(const std::string& text)
{
    std::fprintf(stderr, "%s: %s (see --help)\n", kTool, text.c_str());
    return 2;
}

int ConfigError(const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", kTool, terminal::Printable(text).c_str());
    return 2;
}

// A failure of the server or the operation: one line, its text escaped.
int Failed(const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", kTool, terminal::Printable(text).c_str());
    return 1;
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

std::string Trimmed(std::string_view text)
{
    return std::string(mime::Trimmed(text));
}

// The header up to the blank line that ends it; at most the first count
// entries.
std::vector<std::string> HeaderLines(const TStringList& header, std::size_t count = SIZE_MAX)
{
    std::vector<std::string> lines;
    for (const auto& line : header.Lines()) {
        if (line.empty() || lines.size() == count)
            break;
        lines.push_back(line);
    }
    return lines;
}

// A field's value with its folded continuation lines joined.
std::string FieldValue(const std::vector<std::string>& header, std::string_view name)
{
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string& line = header[i];
        const auto colon = line.find(':');
        if (colon != name.size() || mime::Lower(line.substr(0, colon)) != mime::Lower(name))
            continue;
        std::string value = Trimmed(std::string_view(line).substr(colon + 1));
        for (std::size_t j = i + 1; j < header.size() && (header[j].starts_with(' ') || header[j].starts_with('\t'));
             ++j)
            value += " " + Trimmed(header[j]);
        return value;
    }
    return {};
}

std::string JsonList(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? "," : "") + terminal::JsonString(items[i]);
    return out + "]";
}

class Command {
public:
    Command(TNMPOP3& pop, const Options& options) : pop_(pop), o_(options) {}

    void Count()
    {
        if (o_.json)
            std::printf("{\"count\":%d,\"bytes\":%llu}\n", pop_.MessageCount(),
                        static_cast<unsigned long long>(pop_.MailboxSize()));
        else
            std::printf("%d message%s, %llu bytes\n", pop_.MessageCount(), pop_.MessageCount() == 1 ? "" : "s",
                        static_cast<unsigned long long>(pop_.MailboxSize()));
    }

    void List()
    {
        std::string json = "[";
        pop_.OnList = [&](std::int32_t msg, std::int32_t size) {
            if (o_.json)
                json += (json.size() > 1 ? "," : "") + std::string("{\"msg\":") + std::to_string(msg) +
                        ",\"size\":" + std::to_string(size) + "}";
            else
                std::printf("%d %d\n", msg, size);
        };
        pop_.List();
        if (o_.json)
            std::printf("%s]\n", json.c_str());
    }

    void Uidl()
    {
        std::string json = "[";
        pop_.UniqueIDList([&](std::int32_t msg, const std::string& uid) {
            if (o_.json)
                json += (json.size() > 1 ? "," : "") + std::string("{\"msg\":") + std::to_string(msg) +
                        ",\"uid\":" + terminal::JsonString(uid) + "}";
            else
                std::printf("%d %s\n", msg, terminal::Printable(uid).c_str());
        });
        if (o_.json)
            std::printf("%s]\n", json.c_str());
    }

    void Summary(std::int32_t msg)
    {
        pop_.GetSummary(msg);
        const TSummary& s = pop_.MessageSummary();
        // The summary's last entry is the reply's "." (a header without a
        // blank line after it would show it as a header line).
        const auto header = HeaderLines(s.Header, static_cast<std::size_t>(std::max(s.Header.Count() - 1, 0)));
        if (o_.json) {
            std::printf("{\"msg\":%d,\"from\":%s,\"subject\":%s,\"message_id\":%s,\"bytes\":%d,\"header\":%s}\n", msg,
                        terminal::JsonString(Trimmed(s.From)).c_str(), terminal::JsonString(Trimmed(s.Subject)).c_str(),
                        terminal::JsonString(Trimmed(s.MessageId)).c_str(), s.Bytes, JsonList(header).c_str());
            return;
        }
        for (const auto& line : header)
            std::printf("%s\n", terminal::Printable(line).c_str());
        std::printf("\n%d bytes\n", s.Bytes);
    }

    void Retrieve(std::int32_t msg)
    {
        pop_.Parse = true;
        pop_.DeleteTempFiles = true;
        pop_.KeepRawLines = false;
        pop_.DeleteOnRead = o_.deleteAfter;
        pop_.SetAttachFilePath(o_.saveDir);
        pop_.GetMailMessage(msg);
        const TMailMessage& m = pop_.RetrievedMessage();
        const auto header = HeaderLines(m.Header);
        // Notices of saved files start with a line break of their own; the
        // attachments list tells of them.
        std::vector<std::string> body;
        for (const auto& line : m.BodyText.Lines()) {
            if (!line.starts_with("\r\n"))
                body.push_back(line);
        }
        const std::string folder = pop_.AttachFilePath();
        std::vector<std::string> attachments = m.AttachmentFiles.Lines();
        // A single-part text body in Base64 is decoded through a file; it is
        // the body, shown above, not an attachment to leave behind.
        const std::string type = mime::Lower(FieldValue(header, "Content-Type"));
        if (attachments.size() == 1 && type.find("multipart") == std::string::npos &&
            (type.empty() || type.starts_with("text/")) && type.find("name=") == std::string::npos &&
            mime::Lower(FieldValue(header, "Content-Disposition")).find("attachment") == std::string::npos) {
            ::unlink((folder + attachments[0]).c_str());
            attachments.clear();
        }
        if (o_.json) {
            std::string files;
            for (const auto& name : attachments) {
                struct stat info {};
                const std::string path = folder + name;
                const long long bytes = ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
                files += (files.empty() ? "" : ",") + std::string("{\"name\":") + terminal::JsonString(name) +
                         ",\"path\":" + terminal::JsonString(path) + ",\"bytes\":" + std::to_string(bytes) + "}";
            }
            std::printf(
                "{\"msg\":%d,\"from\":%s,\"subject\":%s,\"message_id\":%s,\"content_type\":%s,"
                "\"body\":%s,\"attachments\":[%s]}\n",
                msg, terminal::JsonString(Trimmed(m.From)).c_str(), terminal::JsonString(Trimmed(m.Subject)).c_str(),
                terminal::JsonString(Trimmed(m.MessageId)).c_str(),
                terminal::JsonString(FieldValue(header, "Content-Type")).c_str(), JsonList(body).c_str(),
                files.c_str());
            return;
        }
        std::printf("From: %s\nSubject: %s\n\n", terminal::Printable(Trimmed(m.From)).c_str(),
                    terminal::Printable(Trimmed(m.Subject)).c_str());
        for (const auto& line : body)
            std::printf("%s\n", terminal::Printable(line).c_str());
        for (const auto& name : attachments)
            std::printf("saved %s\n", terminal::Printable(folder + name).c_str());
    }

    // QUIT deletes a message marked by --delete: when its text could not be
    // written out (a full disk, a closed pipe), it is unmarked first, so the
    // text is not lost; the output error then fails the run.
    void KeepUnlessWritten()
    {
        if (o_.deleteAfter && terminal::OutputFailed())
            pop_.Reset();
    }

    void Delete()
    {
        try {
            for (const auto n : o_.numbers)
                pop_.DeleteMailMessage(n);
        } catch (...) {
            // All or none: what was marked is unmarked before the session ends.
            try {
                pop_.Reset();
            } catch (...) {
            }
            throw;
        }
        std::string list;
        for (const auto n : o_.numbers)
            list += (list.empty() ? "" : o_.json ? "," : " ") + std::to_string(n);
        if (o_.json)
            std::printf("{\"deleted\":[%s]}\n", list.c_str());
        else
            std::printf("deleted %s\n", list.c_str());
    }

private:
    TNMPOP3& pop_;
    const Options& o_;
};

// Parses the arguments; a usage error's text when they do not fit.
std::optional<std::string> Parse(int argc, char* argv[], Options& o)
{
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--json") {
            o.json = true;
        } else if (arg == "--delete") {
            o.deleteAfter = true;
        } else if (arg == "--folder" || arg == "--save" || arg == "--account") {
            const auto v = value();
            if (!v || v->empty())
                return arg + " needs a value";
            if (arg == "--folder")
                o.folder = *v;
            else if (arg == "--save")
                o.saveDir = *v;
            else if (v->size() > 2 || !MessageNumber(*v) || *MessageNumber(*v) > kAccountCount)
                return "the account is a number from 01 to 10";
            else
                o.account = *MessageNumber(*v);
        } else if (arg.starts_with("-")) {
            return "unknown option " + arg;
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty())
        return std::string("no command given");
    o.command = words[0];
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto n = MessageNumber(words[i]);
        if (!n)
            return "'" + words[i] + "' is not a message number";
        o.numbers.push_back(*n);
    }
    const bool none = o.command == "count" || o.command == "list" || o.command == "uidl";
    const bool one = o.command == "summary" || o.command == "retr";
    if (!none && !one && o.command != "dele")
        return "unknown command " + o.command;
    if ((none && !o.numbers.empty()) || (one && o.numbers.size() != 1) || (o.command == "dele" && o.numbers.empty()))
        return o.command + (none  ? " takes no message number"
                            : one ? " takes one message number"
                                  : " needs message numbers");
    if ((o.saveDir != "." || o.deleteAfter) && o.command != "retr")
        return std::string("--save and --delete go with retr");
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[])
{
    // A closed output pipe is an error to report, not a silent death.
    ::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return std::fputs(kUsage, stdout), terminal::FinishOutput(kTool, 0);
        if (arg == "--version")
            return std::printf("%s %s\n", kTool, NOSTREL_VERSION), terminal::FinishOutput(kTool, 0);
    }
    Options options;
    if (const auto problem = Parse(argc, argv, options))
        return UsageError(*problem);

    const auto file =
        accounts::Find(options.folder.empty() ? accounts::DefaultFolders() : std::vector<std::string>{options.folder});
    if (!file)
        return ConfigError("no Config.cod or Config.ini in " + (options.folder.empty() ? "." : options.folder));
    std::string secretWord;
    if (file->enciphered) {
        secretWord = terminal::ReadSecret("Secret word: ").value_or("");
        if (secretWord.empty())
            return ConfigError("no secret word given for " + file->path);
    }
    const accounts::Configuration config = accounts::Load(*file, secretWord);
    if (config.Stopped())
        return ConfigError(file->path + ": " + accounts::ErrorText(*config.error));
    const accounts::Account& account = config.accounts[static_cast<std::size_t>(options.account)];
    char number[3];
    std::snprintf(number, sizeof number, "%02d", options.account);
    if (!account.problem.empty())
        return ConfigError(file->path + ": " + account.problem);
    if (!account.enabled)
        return ConfigError("account " + std::string(number) + " in " + file->path +
                           " lacks a host, port, login or password");

    QCoreApplication qt(argc, argv);
    TNMPOP3 pop(nullptr);
    // Ctrl-C or a kill ends the running command through the client, so a
    // retrieval cut short leaves no file behind: the signal only writes to a
    // pipe, whose notifier aborts the client inside its wait.
    int pipeFds[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> interrupt;
    bool interrupted = false;
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
        interruptPipe = pipeFds[1];
        struct sigaction action {};
        action.sa_handler = [](int) {
            const char byte = 1;
            [[maybe_unused]] const auto n = ::write(interruptPipe, &byte, 1);
        };
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            ::sigaction(signal, &action, nullptr);
        interrupt = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
        QObject::connect(interrupt.get(), &QSocketNotifier::activated, [&] {
            interrupted = true;
            interrupt->setEnabled(false);
            pop.Abort();
        });
    }
    pop.Host = account.host;
    pop.Port = account.port;
    pop.UserID = account.login;
    pop.Password = account.password;
    accounts::ApplySecurity(account, pop);
    // Bounds each wait for the server, not the whole transfer.
    pop.TimeOut = 30000;
    int status = 0;
    try {
        pop.Connect();
        Command command(pop, options);
        if (options.command == "count")
            command.Count();
        else if (options.command == "list")
            command.List();
        else if (options.command == "uidl")
            command.Uidl();
        else if (options.command == "summary")
            command.Summary(options.numbers[0]);
        else if (options.command == "retr") {
            command.Retrieve(options.numbers[0]);
            command.KeepUnlessWritten();
        } else
            command.Delete();
        pop.Disconnect();
    } catch (const EAuthenticationFailed& e) {
        status = Failed(e.ServerReply.empty() ? e.Message() : e.Message() + ": " + e.ServerReply);
    } catch (const std::exception& e) {
        status = Failed(interrupted ? std::string("interrupted") : e.what());
        try {
            pop.Disconnect();
        } catch (...) {
        }
    }
    return terminal::FinishOutput(kTool, status);
}
