// TLS benchmarks, each beside a baseline measured in the same run:
//   poll   - ten accounts over implicit TLS on a local Dovecot, sharing
//            their sessions as the poller's accounts do: a first poll (one
//            full handshake, whose session the next nine accounts resume)
//            and a next poll (every session resumed), against the same ten
//            sessions run by Python's poplib.POP3_SSL
//   idle   - CPU time while a session waits 3 s for a TLS server that has
//            completed the handshake and then says nothing, against the
//            same wait on a silent plaintext server
#include <QApplication>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/pop3/Pop3.h"
#include "tests/support/Certificates.h"
#include "tests/support/Dovecot.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TlsPeer.h"

using Clock = std::chrono::steady_clock;
using testing_support::Dovecot;
using testing_support::Peer;
using testing_support::ScriptedServer;
using testing_support::TestCertificates;

namespace {

double ProcessCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Accounts {
    std::vector<std::unique_ptr<TNMPOP3>> clients;
    int Poll()
    {
        int total = 0;
        for (auto& pop : clients) {
            pop->Connect();
            total += pop->MessageCount();
            pop->Disconnect();
        }
        return total;
    }
};

Accounts MakeAccounts(const std::vector<testing_support::MailUser>& users, std::uint16_t port)
{
    Accounts accounts;
    for (const auto& user : users) {
        auto pop = std::make_unique<TNMPOP3>(nullptr);
        if (!accounts.clients.empty())
            pop->ShareTlsSessions(*accounts.clients.front());
        pop->Host = "127.0.0.1";
        pop->Port = port;
        pop->TimeOut = 5000;
        pop->UserID = user.name;
        pop->Password = user.password;
        pop->Security = TSecurity::Tls;
        accounts.clients.push_back(std::move(pop));
    }
    return accounts;
}

void BenchPoll(const std::string& scriptDir)
{
    constexpr int kBlocks = 10;
    constexpr int kBlock = 5;
    const auto& certs = TestCertificates::Get();
    std::vector<testing_support::MailUser> users;
    std::string logins;
    for (int i = 0; i < 10; ++i) {
        users.push_back({"user" + std::to_string(i), "pw" + std::to_string(i), 10 * i});
        logins += " " + users.back().name + ":" + users.back().password;
    }
    Dovecot server(users, "", &certs.good);
    std::vector<double> first, resumed, baseline;
    double firstCpu = 0, resumedCpu = 0, baselineCpu = 0;
    int firstTotal = 0, resumedTotal = 0, baselineTotal = 0;
    bool allResumed = true;
    bool firstShared = true;
    // Blocks alternate between the clients, so that both see the same
    // server and machine; the medians are compared.
    for (int block = 0; block < kBlocks; ++block) {
        for (int i = 0; i < kBlock; ++i) {
            Accounts accounts = MakeAccounts(users, server.TlsPort());
            auto start = Clock::now();
            double cpu = ProcessCpuSeconds();
            firstTotal = accounts.Poll();
            first.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            firstCpu += ProcessCpuSeconds() - cpu;
            for (std::size_t n = 0; n < accounts.clients.size(); ++n)
                firstShared = firstShared && accounts.clients[n]->SessionResumed() == (n > 0);
            start = Clock::now();
            cpu = ProcessCpuSeconds();
            resumedTotal = accounts.Poll();
            resumed.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            resumedCpu += ProcessCpuSeconds() - cpu;
            for (const auto& pop : accounts.clients)
                allResumed = allResumed && pop->SessionResumed();
        }
        const std::string command = "/usr/bin/python3 '" + scriptDir + "/poplib_ssl_poll.py' '" + certs.caFile + "' " +
                                    std::to_string(server.TlsPort()) + " " + std::to_string(kBlock) + logins;
        FILE* pipe = ::popen(command.c_str(), "r");
        double median = 0, cpu = 0;
        if (!pipe || std::fscanf(pipe, "%lf %d %lf", &median, &baselineTotal, &cpu) != 3)
            std::printf("tls poll: the poplib baseline did not run\n");
        baselineCpu += cpu / 1e6 * kBlock;
        if (pipe)
            ::pclose(pipe);
        baseline.push_back(median);
    }
    if (firstTotal != 450 || resumedTotal != 450 || baselineTotal != 450)
        std::printf("tls poll: WRONG TOTAL ours %d/%d baseline %d\n", firstTotal, resumedTotal, baselineTotal);
    if (!allResumed)
        std::printf("tls poll: NOT EVERY NEXT SESSION RESUMED\n");
    if (!firstShared)
        std::printf("tls poll: THE FIRST POLL DID NOT RESUME THE FIRST ACCOUNT'S SESSION\n");
    const double f = Median(first), r = Median(resumed), b = Median(baseline);
    constexpr double kPolls = kBlocks * kBlock;
    std::printf(
        "tls poll  first: ours %7.0f us  next (resumed): ours %7.0f us   poplib.POP3_SSL %7.0f us   "
        "ratios %.2f / %.2f (goal <= 0.80; medians of %.0f polls of 10 accounts)\n",
        f, r, b, f / b, r / b, kPolls);
    std::printf("          client CPU per poll: ours %.1f ms first, %.1f ms resumed   poplib.POP3_SSL %.1f ms\n",
                firstCpu * 1000 / kPolls, resumedCpu * 1000 / kPolls, baselineCpu * 1000 / kPolls);
}

// CPU seconds and wall seconds of one session that waits for a silent server.
std::pair<double, double> Wait(std::uint16_t port, TSecurity security, std::int32_t timeOut = 3000)
{
    TNMPOP3 pop(nullptr);
    pop.Host = "127.0.0.1";
    pop.Port = port;
    pop.TimeOut = timeOut;
    pop.UserID = "a";
    pop.Password = "b";
    pop.Security = security;
    const double cpu = ProcessCpuSeconds();
    const auto start = Clock::now();
    try {
        pop.Connect();
    } catch (const std::exception&) {
        // The time-out is what is measured.
    }
    return {ProcessCpuSeconds() - cpu, std::chrono::duration<double>(Clock::now() - start).count()};
}

void BenchIdle()
{
    const auto& certs = TestCertificates::Get();
    ScriptedServer silentTls([&](Peer& p) {
        testing_support::TlsPeer tls(p, certs.good);
        if (tls.Accept())
            tls.ReadToEnd();
    });
    ScriptedServer silentPlain([](Peer& p) { p.ReadToEnd(); });
    // Both waits then include one connection and, over TLS, one handshake
    // with a context already made.
    Wait(silentTls.Port(), TSecurity::Tls, 200);
    const auto [tlsCpu, tlsWall] = Wait(silentTls.Port(), TSecurity::Tls);
    const auto [plainCpu, plainWall] = Wait(silentPlain.Port(), TSecurity::None);
    std::printf(
        "tls idle  ours over TLS: CPU %.1f ms over %.2f s (%.2f%%)   plaintext: CPU %.1f ms over %.2f s "
        "(%.2f%%)   (goal: as low as plaintext)\n",
        tlsCpu * 1000, tlsWall, 100 * tlsCpu / tlsWall, plainCpu * 1000, plainWall, 100 * plainCpu / plainWall);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    TestCertificates::Get(); // trusts the test CA before the first TLS session
    const std::string scriptDir = argc > 1 ? argv[1] : "bench";
    const std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "poll")
        BenchPoll(scriptDir);
    if (only.empty() || only == "idle")
        BenchIdle();
    return 0;
}
