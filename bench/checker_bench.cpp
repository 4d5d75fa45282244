// Mail checker benchmarks, each beside a baseline measured in the same run:
//   poll        - one poll of ten accounts on a local Dovecot, against the
//                 same ten sessions run by Python's poplib
//   responsive  - the longest gap between ticks of a 10 ms timer, and the
//                 CPU time, while a poll waits 5 s for a server that never
//                 answers, against the same timer in an idle event loop
#include <QApplication>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/FMail.h"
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

std::string Account(int n, int port, const std::string& user, const std::string& password)
{
    char num[3];
    std::snprintf(num, sizeof num, "%02d", n);
    return std::string("Host") + num + "=127.0.0.1\nPort" + num + "=" + std::to_string(port) + "\nLogin" + num + "=" +
           user + "\nPassword" + num + "=" + password + "\n";
}

void BenchPoll(const std::string& scriptDir)
{
    constexpr int kRounds = 100;
    constexpr int kBlock = 10;
    std::vector<testing_support::MailUser> users;
    for (int i = 0; i < 10; ++i)
        users.push_back({"user" + std::to_string(i), "pw" + std::to_string(i), 10 * i});
    Dovecot server(users);
    std::string ini = "Timer00=0\n";
    std::string accounts;
    for (int i = 0; i < 10; ++i) {
        ini += Account(i + 1, server.Port(), users[static_cast<std::size_t>(i)].name, users[static_cast<std::size_t>(i)].password);
        accounts += " " + users[static_cast<std::size_t>(i)].name + ":" + users[static_cast<std::size_t>(i)].password;
    }
    TFMailEnvironment env;
    const std::string folder = Folder(ini);
    env.folders = {folder};
    env.trayAvailable = [] { return false; };
    TFMail form(env);
    form.LoadConfiguration();
    form.ApplyAccounts();
    // Blocks of polls alternate between the two clients, so that both see
    // the same server and machine; the medians are compared.
    std::vector<double> ours, baseline;
    int baselineTotal = 0;
    for (int block = 0; block < kRounds / kBlock; ++block) {
        for (int i = 0; i < kBlock; ++i) {
            const auto start = Clock::now();
            form.TimTimer(&form);
            ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        const std::string command = "python3 '" + scriptDir + "/poplib_poll.py' " + std::to_string(server.Port()) +
                                    " " + std::to_string(kBlock) + accounts;
        FILE* pipe = ::popen(command.c_str(), "r");
        double median = 0;
        if (!pipe || std::fscanf(pipe, "%lf %d", &median, &baselineTotal) != 2)
            std::printf("poll: the poplib baseline did not run\n");
        if (pipe)
            ::pclose(pipe);
        baseline.push_back(median);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(baseline.begin(), baseline.end());
    if (form.Kod.MailTotal != 450 || baselineTotal != 450)
        std::printf("poll: WRONG TOTAL ours %lld baseline %d\n", static_cast<long long>(form.Kod.MailTotal), baselineTotal);
    const double o = ours[ours.size() / 2], b = baseline[baseline.size() / 2];
    std::printf("poll      ours %7.0f us   poplib %7.0f us   ratio %.2f (goal <= 1.00; medians of %d polls of 10 accounts)\n",
                o, b, o / b, kRounds);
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
    TFMailEnvironment env;
    const std::string folder = Folder("Timer00=0\n" + Account(1, silent.Port(), "a", "b"));
    env.folders = {folder};
    env.trayAvailable = [] { return false; };
    TFMail form(env);
    form.LoadConfiguration();
    form.ApplyAccounts();
    const auto start = Clock::now();
    const auto [gap, cpu] = TickGaps([&] { form.TimTimer(&form); });
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const auto [idleGap, idleCpu] = TickGaps([] {
        bool done = false;
        QTimer::singleShot(5000, [&] { done = true; });
        platform::WaitUntil([&] { return done; });
    });
    std::printf("responsive ours: longest tick gap %.1f ms, CPU %.1f ms over %.2f s (%.2f%%)   idle loop: gap %.1f ms, "
                "CPU %.1f ms   (goal: gap < 50 ms, CPU < 2%%)\n",
                gap, cpu * 1000, wall, 100 * cpu / wall, idleGap, idleCpu * 1000);
    std::filesystem::remove_all(folder);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const std::string scriptDir = argc > 1 ? argv[1] : "bench";
    const std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "poll")
        BenchPoll(scriptDir);
    if (only.empty() || only == "responsive")
        BenchResponsive();
    return 0;
}
