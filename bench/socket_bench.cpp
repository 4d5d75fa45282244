// Socket component benchmarks, each beside a plain POSIX baseline measured
// in the same run against the same loopback peer:
//   readln   - lines per second of ReadLn against a recv-and-split loop
//   wait     - CPU time spent by a ReadLn waiting for a silent peer
//   connect  - connect plus greeting against a blocking client
#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/socket/Powersock.h"
#include "tests/support/ScriptedServer.h"

using testing_support::Peer;
using testing_support::ScriptedServer;
using Clock = std::chrono::steady_clock;

namespace {

// Must stay a multiple of 800, the number of lines LineSource puts in one chunk. 1,000,000 / 800
// gives exactly 1250 sends; with a remainder the last chunk would overshoot and both readers would
// report a wrong count.
constexpr int kLines = 1'000'000;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Adds user and system time of the calling thread only, so work done on other threads is not
// counted. Only the difference between two calls on the same thread is meaningful.
double ThreadCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int BlockingConnect(std::uint16_t port)
{
    return testing_support::ConnectLoopback(port);
}

void LineSource(Peer& p)
{
    // 79 characters plus the line feed make 80 bytes, the figure OursReadLn checks its byte total
    // against. Batching 800 lines gives 64,000 bytes per send.
    std::string line(79, 'x');
    line += '\n';
    std::string chunk;
    for (int i = 0; i < 800; ++i)
        chunk += line;
    for (int sent = 0; sent < kLines; sent += 800)
        p.Send(chunk);
    // Closing ends the stream, which is what lets the baseline's recv loop finish.
    p.Close();
}

double OursReadLn()
{
    ScriptedServer server(LineSource);
    TPowersock c(nullptr);
    c.Host = "127.0.0.1";
    c.Port = server.Port();
    c.TimeOut = 5000;
    c.Connect();
    // The clock starts after connecting, so only reading is timed here and in the baseline.
    const auto start = Clock::now();
    long count = 0;
    std::size_t bytes = 0;
    for (;;) {
        const std::string line = c.ReadLn();
        // The source sends no blank lines, so an empty result is taken as the end of the data.
        if (line.empty())
            break;
        bytes += line.size();
        ++count;
    }
    const double seconds = Seconds(Clock::now() - start);
    // Expecting 80 bytes per line means the line feed has to be part of what ReadLn returns. A
    // mismatch is printed, but the time is still returned and enters the median.
    if (count != kLines || bytes != 80u * kLines)
        std::printf("readln: WRONG COUNT %ld lines %zu bytes\n", count, bytes);
    return seconds;
}

double BaselineReadLn()
{
    ScriptedServer server(LineSource);
    const int fd = BlockingConnect(server.Port());
    const auto start = Clock::now();
    std::vector<char> buffer(64 * 1024);
    std::string pending;
    long count = 0;
    for (;;) {
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Zero is an orderly close and a negative value an error; both end the loop, and the count
        // check below exposes a stream cut short.
        if (n <= 0)
            break;
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        std::size_t from = 0;
        while (const void* lf = std::memchr(pending.data() + from, '\n', pending.size() - from)) {
            const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - pending.data()) + 1;
            // Copies each line into its own string, so the baseline also pays for producing a
            // string per line.
            const std::string line = pending.substr(from, end - from);
            count += line.empty() ? 0 : 1;
            from = end;
        }
        // Drops the consumed lines once per recv and keeps an unfinished tail for the next one.
        // With "ab\ncd" pending, from ends at 3 and "cd" stays.
        pending.erase(0, from);
    }
    const double seconds = Seconds(Clock::now() - start);
    ::close(fd);
    if (count != kLines)
        std::printf("readln baseline: WRONG COUNT %ld\n", count);
    return seconds;
}

// Takes a copy, so the caller's order survives sorting. The vector must not be empty. For an even
// count it picks the upper middle value: 400 samples give index 200, 5 give index 2.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs alternate between the two readers; the medians are compared.
void BenchReadLn()
{
    std::vector<double> ours, baseline;
    for (int i = 0; i < 5; ++i) {
        ours.push_back(OursReadLn());
        baseline.push_back(BaselineReadLn());
    }
    const double o = Median(ours), b = Median(baseline);
    // The ratio is baseline time over our time, which equals our rate over the baseline rate, so
    // higher is better: 0.2 s against 0.1 s gives 0.50.
    std::printf(
        "readln    ours %9.0f lines/s   baseline %9.0f lines/s   ratio %.2f (goal >= 0.50; medians of 5 runs)\n",
        kLines / o, kLines / b, b / o);
}

void BenchWait()
{
    // The peer only reads and never sends, so ReadLn has nothing to return and the wait runs into
    // the timeout.
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    TPowersock c(nullptr);
    c.Host = "127.0.0.1";
    c.Port = server.Port();
    c.TimeOut = 2000;
    c.Connect();
    const double cpuBefore = ThreadCpuSeconds();
    const auto start = Clock::now();
    // The abort exception is the expected way out of this wait; catching it lets the measurement
    // continue.
    try {
        c.ReadLn();
    } catch (const EAbortError&) {
    }
    const double wall = Seconds(Clock::now() - start);
    const double ours = ThreadCpuSeconds() - cpuBefore;

    const int fd = BlockingConnect(server.Port());
    const double baseBefore = ThreadCpuSeconds();
    // Waits the same 2000 as c.TimeOut, in milliseconds, on a peer that is just as silent.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 2000);
    const double baseline = ThreadCpuSeconds() - baseBefore;
    ::close(fd);
    c.Disconnect();
    std::printf("wait      ours %.1f ms CPU over %.2f s (%.3f%%)   baseline poll() %.1f ms CPU   (goal < 1%%)\n",
                ours * 1000, wall, 100 * ours / wall, baseline * 1000);
}

// Rounds alternate between the two clients so that both see the same
// machine; the medians are compared.
void BenchConnect()
{
    constexpr int kRounds = 400;
    auto greeter = [](Peer& p) {
        p.Send("+OK ready\r\n");
        // Reading to the end keeps the peer from closing first, so the client is the side that
        // ends each connection.
        p.ReadToEnd();
    };
    ScriptedServer oursServer(greeter);
    ScriptedServer baseServer(greeter);
    TPowersock c(nullptr);
    c.Host = "127.0.0.1";
    c.Port = oursServer.Port();
    c.TimeOut = 5000;
    std::vector<double> ours, baseline;
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        c.Connect();
        c.ReadLn();
        // The same object is connected again in the next round, so it has to be disconnected here.
        // The teardown is inside the timed span, as is close() in the baseline.
        c.Disconnect();
        ours.push_back(Seconds(Clock::now() - start));

        start = Clock::now();
        const int fd = BlockingConnect(baseServer.Port());
        char buffer[256];
        std::string line;
        // TCP may deliver the greeting in pieces, so reading goes on until a line feed has
        // arrived.
        while (line.find('\n') == std::string::npos) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        baseline.push_back(Seconds(Clock::now() - start));
    }
    const double o = Median(ours), b = Median(baseline);
    // Here the ratio is our time over the baseline time, the reverse of the readln ratio, so lower
    // is better: 110 us against 100 us gives 1.10.
    std::printf("connect   ours %7.1f us   baseline %7.1f us   ratio %.2f (goal <= 1.10; medians of %d rounds)\n",
                o * 1e6, b * 1e6, o / b, kRounds);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Without an argument all three benchmarks run. A name that matches none of them runs nothing
    // and still returns 0.
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "readln")
        BenchReadLn();
    if (only.empty() || only == "wait")
        BenchWait();
    if (only.empty() || only == "connect")
        BenchConnect();
    return 0;
}
