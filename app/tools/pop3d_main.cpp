// nostrel-pop3d: a small POP3 server on one Maildir or on many.
//   nostrel-pop3d [--bind ADDR] [--port N] [--timeout SEC]
//                 --user NAME --password-file FILE MAILDIR
//   nostrel-pop3d [--bind ADDR] [--port N] [--timeout SEC] --users FILE
// Serves 127.0.0.1 unless --bind says otherwise (0.0.0.0: every interface),
// port 110 unless --port says otherwise (0: any free port). When it is ready
// it prints "listening ADDR:PORT". SIGTERM or SIGINT stops it: no more
// connections, every session ended (deleting nothing where QUIT was not
// reached), exit status 0. Exit status 2 on bad usage, 1 when it cannot
// start.
#include <QCoreApplication>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/pop3d/Accounts.h"
#include "net/pop3d/Pop3dServer.h"
#include "platform/Signals.h"

namespace {

const char* kUsage =
    "usage: nostrel-pop3d [--bind ADDR] [--port N] [--timeout SEC] --user NAME --password-file FILE MAILDIR\n"
    "       nostrel-pop3d [--bind ADDR] [--port N] [--timeout SEC] --users FILE\n"
    "Serves the Maildir (cur/ and new/) of one user, or of each name:password:maildir line\n"
    "of FILE, over POP3. Defaults: --bind 127.0.0.1, --port 110, --timeout 600.\n"
    "Password and users files must not be readable by others.\n";

struct Options {
    std::string bind = "127.0.0.1";
    long port = 110;
    long timeout = 600;
    std::string user;
    std::string passwordFile;
    std::string usersFile;
    std::string maildir;
};

int BadUsage(const std::string& text)
{
    std::fprintf(stderr, "nostrel-pop3d: %s\n%s", text.c_str(), kUsage);
    return 2;
}

std::optional<long> Whole(const std::string& text, long low, long high)
{
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// Fills options from the command line; an error text on bad usage.
std::optional<std::string> Parse(int argc, char* argv[], Options& options)
{
    std::vector<std::string> loose;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) -> bool {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--bind" || arg == "--user" || arg == "--password-file" || arg == "--users" || arg == "--port" ||
            arg == "--timeout") {
            if (!value(text))
                return arg + " needs a value";
        }
        if (arg == "--bind")
            options.bind = text;
        else if (arg == "--user")
            options.user = text;
        else if (arg == "--password-file")
            options.passwordFile = text;
        else if (arg == "--users")
            options.usersFile = text;
        else if (arg == "--port") {
            const auto port = Whole(text, 0, 65535);
            if (!port)
                return "--port takes a number from 0 to 65535";
            options.port = *port;
        } else if (arg == "--timeout") {
            const auto timeout = Whole(text, 1, 86400);
            if (!timeout)
                return "--timeout takes a number of seconds from 1 to 86400";
            options.timeout = *timeout;
        } else if (arg.size() > 1 && arg[0] == '-')
            return "unknown option " + arg;
        else
            loose.push_back(arg);
    }
    if (!options.usersFile.empty()) {
        if (!options.user.empty() || !options.passwordFile.empty() || !loose.empty())
            return "--users serves the users file alone; no --user, --password-file or MAILDIR with it";
        return std::nullopt;
    }
    if (options.user.empty() || options.passwordFile.empty() || loose.size() != 1)
        return "give --user NAME --password-file FILE MAILDIR, or --users FILE";
    options.maildir = loose[0];
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return std::fputs(kUsage, stdout), 0;
        if (arg == "--version")
            return std::printf("nostrel-pop3d %s\n", NOSTREL_VERSION), 0;
    }
    Options options;
    if (const auto error = Parse(argc, argv, options))
        return BadUsage(*error);

    std::shared_ptr<const pop3d::Accounts> accounts;
    try {
        accounts = std::make_shared<const pop3d::Accounts>(
            options.usersFile.empty() ? pop3d::Accounts::One(options.user, options.passwordFile, options.maildir)
                                      : pop3d::Accounts::FromUsersFile(options.usersFile));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nostrel-pop3d: %s\n", e.what());
        return 1;
    }

    // Every session has a thread and an event loop of its own: Qt's plain
    // POSIX event loop costs each less to make and run than the GLib one.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    // Before any serving thread starts, so that none of them takes the signals.
    platform::TStopSignals stop([](int) { QCoreApplication::quit(); });

    auto server = std::make_unique<TPop3dServer>(nullptr);
    server->BindAddress = options.bind;
    server->Port = static_cast<std::int32_t>(options.port);
    server->Accounts = accounts;
    server->IdleTimeout = std::chrono::seconds(options.timeout);
    try {
        server->Loaded();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nostrel-pop3d: cannot listen on %s:%ld: %s\n", options.bind.c_str(), options.port,
                     e.what());
        return 1;
    }
    std::printf("listening %s:%u\n", options.bind.c_str(), static_cast<unsigned>(server->LocalPort()));
    std::fflush(stdout);
    app.exec();
    // Stops accepting, ends every session and waits for its thread.
    server.reset();
    return 0;
}
