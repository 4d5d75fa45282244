// Mail checker benchmarks, each beside a baseline measured in the same run:
//   poll        - one poll of ten accounts on a local Dovecot, against the
//                 same ten sessions run by Python's poplib
//   check       - nostrel --check of those ten accounts as a whole process,
//                 against a whole Python process running them with poplib,
//                 a libcurl C client doing the same, and the same check in a
//                 program that also loads the window's libraries
//   responsive  - the longest gap between ticks of a 10 ms timer, and the
//                 CPU time, while a poll waits 5 s for a server that never
//                 answers, against the same timer in an idle event loop
#include <QCoreApplication>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/poll/Poller.h"
#include "platform/StringList.h"
#include "platform/Wait.h"
#include "tests/support/Dovecot.h"
#include "tests/support/ScriptedServer.h"

using Clock = std::chrono::steady_clock;
using testing_support::Dovecot;
using testing_support::Peer;
using testing_support::ScriptedServer;

namespace {

double ProcessCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string Folder(const std::string& ini)
{
    const auto dir = std::filesystem::temp_directory_path() / ("nostrel-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Config.ini") << ini;
    return dir.string();
}

// A plaintext account: the same dialogue as the baselines' (an account
// without a Security line would ask CAPA first, for STLS).
std::string Account(int n, int port, const std::string& user, const std::string& password)
{
    char num[3];
    std::snprintf(num, sizeof num, "%02d", n);
    return std::string("Host") + num + "=127.0.0.1\nPort" + num + "=" + std::to_string(port) + "\nLogin" + num + "=" +
           user + "\nPassword" + num + "=" + password + "\nSecurity" + num + "=none\n";
}

constexpr const char* kPython = "/usr/bin/python3"; // Debian's, never a shim on PATH

struct TenAccounts {
    std::vector<testing_support::MailUser> users;
    std::string ini = "Timer00=0\n";
    std::vector<std::string> pairs; // user:password
    TenAccounts()
    {
        for (int i = 0; i < 10; ++i)
            users.push_back({"user" + std::to_string(i), "pw" + std::to_string(i), 10 * i});
    }
    void For(int port)
    {
        for (int i = 0; i < 10; ++i) {
            const auto& u = users[static_cast<std::size_t>(i)];
            ini += Account(i + 1, port, u.name, u.password);
            pairs.push_back(u.name + ":" + u.password);
        }
    }
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BenchPoll(const std::string& scriptDir)
{
    constexpr int kRounds = 100;
    constexpr int kBlock = 10;
    TenAccounts ten;
    Dovecot server(ten.users);
    ten.For(server.Port());
    std::string accounts;
    for (const auto& pair : ten.pairs)
        accounts += " " + pair;
    TPoller poller(nullptr);
    poller.ApplyAccounts(accounts::ParseLines(platform::SplitLines(ten.ini)));
    // Blocks of polls alternate between the two clients, so that both see
    // the same server and machine; the medians are compared.
    std::vector<double> ours, baseline;
    int baselineTotal = 0;
    for (int block = 0; block < kRounds / kBlock; ++block) {
        for (int i = 0; i < kBlock; ++i) {
            const auto start = Clock::now();
            poller.Poll();
            ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        const std::string command = std::string(kPython) + " '" + scriptDir + "/poplib_poll.py' " +
                                    std::to_string(server.Port()) + " " + std::to_string(kBlock) + accounts;
        FILE* pipe = ::popen(command.c_str(), "r");
        double median = 0;
        if (!pipe || std::fscanf(pipe, "%lf %d", &median, &baselineTotal) != 2)
            std::printf("poll: the poplib baseline did not run\n");
        if (pipe)
            ::pclose(pipe);
        baseline.push_back(median);
    }
    if (poller.MailTotal() != 450 || baselineTotal != 450)
        std::printf("poll: WRONG TOTAL ours %lld baseline %d\n", static_cast<long long>(poller.MailTotal()),
                    baselineTotal);
    const double o = Median(ours), b = Median(baseline);
    std::printf(
        "poll      ours %7.0f us   poplib %7.0f us   ratio %.2f (goal <= 1.00; medians of %d polls of 10 accounts)\n",
        o, b, o / b, kRounds);
}

// Wall time of one whole process, started in folder with its output
// thrown away; negative when it did not exit with status expected.
double RunProcess(const std::vector<std::string>& argv, const std::string& folder, int expected = 0)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(folder.c_str()) != 0)
            ::_exit(127);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == expected ? ms : -1;
}

void BenchCheck(const std::string& scriptDir)
{
    constexpr int kBlocks = 10;
    constexpr int kBlock = 5;
    TenAccounts ten;
    Dovecot server(ten.users);
    ten.For(server.Port());
    const std::string folder = Folder(ten.ini);
    std::vector<std::string> ours{NOSTREL_BINARY, "--check"};
    const std::string script = std::filesystem::absolute(scriptDir + "/poplib_poll.py").string();
    std::vector<std::string> poplib{kPython, script, std::to_string(server.Port()), "1"};
    std::vector<std::string> curl{CURL_CHECK, std::to_string(server.Port())};
    std::vector<std::string> windowLibs{CHECK_WINDOW_LIBS};
    for (const auto& pair : ten.pairs) {
        poplib.push_back(pair);
        curl.push_back(pair);
    }
    std::vector<double> o, p, c, q;
    bool failed = false;
    auto run = [&](const std::vector<std::string>& argv, std::vector<double>& into) {
        for (int i = 0; i < kBlock; ++i) {
            const double ms = RunProcess(argv, folder);
            failed = failed || ms < 0;
            into.push_back(ms);
        }
    };
    for (int block = 0; block < kBlocks; ++block) {
        run(ours, o);
        run(poplib, p);
        run(curl, c);
        run(windowLibs, q);
    }
    if (failed)
        std::printf("check: A PROCESS FAILED\n");
    const double mo = Median(o), mp = Median(p), mc = Median(c), mq = Median(q);
    std::printf(
        "check     ours %6.1f ms   poplib %6.1f ms   libcurl %6.1f ms   with the window's libraries %6.1f ms\n"
        "          ours/poplib %.2f (goal <= 0.60)   libcurl/poplib %.2f   window's libraries/poplib %.2f"
        "   (medians of %d whole processes, 10 accounts each)\n",
        mo, mp, mc, mq, mo / mp, mc / mp, mq / mp, kBlocks * kBlock);
    std::filesystem::remove_all(folder);
}

// Longest gap between ticks of a 10 ms timer and CPU seconds while fn runs.
std::pair<double, double> TickGaps(const std::function<void()>& fn)
{
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    auto last = Clock::now();
    double longest = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    });
    ticker.start(10);
    const double cpu = ProcessCpuSeconds();
    last = Clock::now();
    fn();
    return {longest, ProcessCpuSeconds() - cpu};
}

void BenchResponsive()
{
    ScriptedServer silent([](Peer& p) { p.Sleep(5500); });
    TPoller poller(nullptr);
    poller.ApplyAccounts(accounts::ParseLines({"Host01=127.0.0.1", "Port01=" + std::to_string(silent.Port()),
                                               "Login01=a", "Password01=b", "Security01=none"}));
    const auto start = Clock::now();
    const auto [gap, cpu] = TickGaps([&] { poller.Poll(); });
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const auto [idleGap, idleCpu] = TickGaps([] {
        bool done = false;
        QTimer::singleShot(5000, [&] { done = true; });
        platform::WaitUntil([&] { return done; });
    });
    std::printf(
        "responsive ours: longest tick gap %.1f ms, CPU %.1f ms over %.2f s (%.2f%%)   idle loop: gap %.1f ms, "
        "CPU %.1f ms   (goal: gap < 50 ms, CPU < 2%%)\n",
        gap, cpu * 1000, wall, 100 * cpu / wall, idleGap, idleCpu * 1000);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::string scriptDir = argc > 1 ? argv[1] : "bench";
    const std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "poll")
        BenchPoll(scriptDir);
    if (only.empty() || only == "check")
        BenchCheck(scriptDir);
    if (only.empty() || only == "responsive")
        BenchResponsive();
    return 0;
}
