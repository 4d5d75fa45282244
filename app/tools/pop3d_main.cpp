// nostrel-pop3d: a small POP3 server on one Maildir or on many.
//   nostrel-pop3d [OPTIONS] --user NAME --password-file FILE MAILDIR
//   nostrel-pop3d [OPTIONS] --users FILE
// Serves 127.0.0.1 unless --bind says otherwise (0.0.0.0: every IPv4
// interface; an IPv6 address such as ::1), port 110 unless --port says
// otherwise (0: any free port). When it is ready it prints "listening
// ADDR:PORT" ("[::1]:PORT"). SIGTERM, SIGINT or SIGHUP stops it: no more
// connections, every session ended (deleting nothing where QUIT was not
// reached), exit status 0. Exit status 2 on bad usage or a Maildir that is
// not there, 1 when it cannot start. It raises its descriptor limit to the
// hard limit, so that idle connections cannot use up what others need;
// --max-sessions defaults to what that limit allows.
#include <QCoreApplication>
#include <QTimer>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/terminal/CommandLine.h"
#include "app/terminal/Terminal.h"
#include "net/pop3d/Accounts.h"
#include "net/pop3d/Pop3dServer.h"
#include "platform/Signals.h"

namespace {

constexpr const char* kTool = "nostrel-pop3d";

const char* kUsage =
    "usage: nostrel-pop3d [OPTIONS] --user NAME --password-file FILE MAILDIR\n"
    "       nostrel-pop3d [OPTIONS] --users FILE\n"
    "Serves the Maildir (cur/ and new/) of one user, or of each name:password:maildir line\n"
    "of FILE, over POP3. Options: --bind ADDR (127.0.0.1; an IPv6 address such as ::1),\n"
    "--port N (110), --timeout SEC (600, idle), --login-timeout SEC (30), --max-per-address N\n"
    "(10), --max-sessions N (what the descriptor limit allows).\n"
    "Password and users files must not be readable by others.\n";

// What one session may hold open: its socket, its event loop's, its
// mailbox lock, cur/ and new/, a message, with room to spare.
constexpr long kDescriptorsPerSession = 8;
// Kept for the listener, the program and the standard streams.
constexpr long kReservedDescriptors = 64;

struct Options {
    std::string bind = "127.0.0.1";
    long port = 110;
    long timeout = 600;
    long loginTimeout = 30;
    long maxPerAddress = 10;
    long maxSessions = 0; // 0: what the descriptors allow
    std::string user;
    std::string passwordFile;
    std::string usersFile;
    std::string maildir;
};

// An action that keeps a whole number from low to high, or refuses with problem.
terminal::OptionAction Whole(long& target, long low, long high, const char* problem)
{
    return [&target, low, high, problem](const std::string& text) -> std::optional<std::string> {
        long value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high)
            return problem;
        target = value;
        return std::nullopt;
    };
}

// Either one user's Maildir or the users file, never both.
std::optional<std::string> CheckServed(const Options& options, const std::vector<std::string>& maildirs)
{
    if (!options.usersFile.empty()) {
        if (!options.user.empty() || !options.passwordFile.empty() || !maildirs.empty())
            return "--users serves the users file alone; no --user, --password-file or MAILDIR with it";
        return std::nullopt;
    }
    if (options.user.empty() || options.passwordFile.empty() || maildirs.size() != 1)
        return "give --user NAME --password-file FILE MAILDIR, or --users FILE";
    return std::nullopt;
}

// Fills options from the command line; an error text on bad usage.
std::optional<std::string> Parse(terminal::Arguments args, Options& options)
{
    using enum terminal::Takes;
    const terminal::Option table[] = {
        {"--bind", Value, terminal::Stores(options.bind)},
        {"--user", Value, terminal::Stores(options.user)},
        {"--password-file", Value, terminal::Stores(options.passwordFile)},
        {"--users", Value, terminal::Stores(options.usersFile)},
        {"--port", Value, Whole(options.port, 0, 65535, "--port takes a number from 0 to 65535")},
        {"--timeout", Value, Whole(options.timeout, 1, 86400, "--timeout takes a number of seconds from 1 to 86400")},
        {"--login-timeout", Value,
         Whole(options.loginTimeout, 1, 86400, "--login-timeout takes a number of seconds from 1 to 86400")},
        {"--max-per-address", Value,
         Whole(options.maxPerAddress, 1, 1'000'000, "--max-per-address takes a number from 1 to 1000000")},
        {"--max-sessions", Value,
         Whole(options.maxSessions, 1, 1'000'000, "--max-sessions takes a number from 1 to 1000000")},
    };
    std::vector<std::string> maildirs;
    if (auto problem = terminal::ParseArguments(args, table, [&](const std::string& word) {
            maildirs.push_back(word);
            return std::nullopt;
        }))
        return problem;
    if (auto problem = CheckServed(options, maildirs))
        return problem;
    if (options.usersFile.empty())
        options.maildir = maildirs[0];
    return std::nullopt;
}

// The one user or the users file; throws when a file cannot be read or is
// readable by others.
std::shared_ptr<const pop3d::Accounts> LoadAccounts(const Options& options)
{
    return std::make_shared<const pop3d::Accounts>(
        options.usersFile.empty() ? pop3d::Accounts::One(options.user, options.passwordFile, options.maildir)
                                  : pop3d::Accounts::FromUsersFile(options.usersFile));
}

// Raises the soft descriptor limit to the hard one; the sessions that
// limit leaves room for.
long RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    const long descriptors = limit.rlim_cur == RLIM_INFINITY ? 1'000'000 : static_cast<long>(limit.rlim_cur);
    return std::max(1L, (descriptors - std::min(kReservedDescriptors, descriptors / 4)) / kDescriptorsPerSession);
}

// One line on standard error; lines from several sessions never mix.
void Notice(std::string_view line)
{
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::fprintf(stderr, "%s: %.*s\n", kTool, static_cast<int>(line.size()), line.data());
}

std::unique_ptr<TPop3dServer> MakeServer(const Options& options, std::shared_ptr<const pop3d::Accounts> accounts)
{
    const long allowed = RaiseDescriptorLimit();
    pop3d::Guard::Limits limits;
    limits.maxSessions = static_cast<std::size_t>(options.maxSessions > 0 ? options.maxSessions : allowed);
    limits.maxPerAddress = static_cast<std::size_t>(options.maxPerAddress);
    auto server = std::make_unique<TPop3dServer>(nullptr);
    server->BindAddress = options.bind;
    server->Port = static_cast<std::int32_t>(options.port);
    server->Accounts = std::move(accounts);
    server->IdleTimeout = std::chrono::seconds(options.timeout);
    server->LoginTimeout = std::chrono::seconds(options.loginTimeout);
    server->Guard = std::make_shared<pop3d::Guard>(limits);
    server->OnNotice = Notice;
    return server;
}

// Serves until a stop signal; the exit status.
int Serve(int& argc, char* argv[], const Options& options, std::shared_ptr<const pop3d::Accounts> accounts)
{
    // Every session has a thread and an event loop of its own: Qt's plain
    // POSIX event loop costs each less to make and run than the GLib one.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // One arena for every serving thread, so that what ended sessions
    // freed can be handed back to the system (below): memory in the arenas
    // of other threads stays with the process.
    ::mallopt(M_ARENA_MAX, 1);
    QCoreApplication app(argc, argv);
    // Before any serving thread starts, so that none of them takes the signals.
    platform::TStopSignals stop([](int) { QCoreApplication::quit(); });
    auto server = MakeServer(options, std::move(accounts));
    const bool ipv6 = options.bind.find(':') != std::string::npos && options.bind.front() != '[';
    const std::string address = ipv6 ? "[" + options.bind + "]" : options.bind;
    try {
        server->Loaded();
    } catch (const std::exception& e) {
        const auto* socketError = dynamic_cast<const ESockError*>(&e);
        if (socketError && socketError->ErrorNo() == platform::sock::WSAEADDRINUSE)
            return terminal::Complain(kTool,
                                      "port " + std::to_string(options.port) + " on " + options.bind + " is in use (" +
                                          e.what() + "); give another with --port",
                                      1);
        return terminal::Complain(
            kTool, "cannot listen on " + address + ":" + std::to_string(options.port) + ": " + e.what(), 1);
    }
    std::printf("listening %s:%u\n", address.c_str(), static_cast<unsigned>(server->LocalPort()));
    std::fflush(stdout);
    // Once sessions have ended, what they freed goes back to the system, so
    // a burst of idle connections leaves nothing behind. The most sessions
    // since the last look is counted at each accept (on this thread).
    std::size_t most = 0;
    server->OnClientContact = [&](TComponent*) { most = std::max(most, server->ServingCount()); };
    QTimer trim;
    trim.callOnTimeout([&] {
        const std::size_t now = server->ServingCount();
        if (now < most)
            ::malloc_trim(0);
        most = now;
    });
    trim.start(std::chrono::seconds(5));
    app.exec();
    // Stops accepting, ends every session and waits for its thread.
    server.reset();
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const terminal::Arguments args = terminal::ArgumentsOf(argc, argv);
    if (terminal::PrintHelpOrVersion(kTool, kUsage, args))
        return terminal::FinishOutput(kTool, 0);
    Options options;
    if (const auto error = Parse(args, options))
        return terminal::Complain(kTool, *error, 2, kUsage);
    std::shared_ptr<const pop3d::Accounts> accounts;
    try {
        accounts = LoadAccounts(options);
    } catch (const std::exception& e) {
        return terminal::Complain(kTool, e.what(), 1);
    }
    // A mistyped folder would serve an empty mailbox, and a client would
    // report no mail where there is some.
    for (const std::string& maildir : accounts->Maildirs()) {
        std::error_code error;
        if (!std::filesystem::is_directory(maildir, error))
            return terminal::Complain(kTool, "the Maildir " + maildir + " is not a folder that exists", 2);
    }
    return Serve(argc, argv, options, std::move(accounts));
}
