// Bulk transfer benchmarks, each beside a plain POSIX loop measured in the
// same run against the same kind of loopback peer:
//   capture  - CaptureFile of 1 GiB against a recv/write loop
//   send     - SendFile of a 1 GiB file against sendfile(2)
//   wait     - CPU time of CaptureFile and SendFile waiting on a silent peer
#include <QCoreApplication>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "net/socket/Powersock.h"
#include "tests/support/ScriptedServer.h"

using testing_support::Latch;
using testing_support::Peer;
using testing_support::ScriptedServer;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Both ends rely on this one size: Source sends it, Sink counts up to it, BenchSend's file has it
// and MiBps divides by it. Keep it a multiple of 1 MiB, since Source and BenchSend write whole
// blocks of that size and would otherwise overshoot it, which OursCapture would report as a wrong
// size.
constexpr std::int64_t kBytes = 1LL << 30;
// Odd, so that Median picks a true middle run; BenchSend derives 2 * 3 - 1 = 5 from it, odd again.
constexpr int kRuns = 3;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Counts the calling thread only, so work done on any other thread of the process stays out of
// BenchWait's figures.
double ThreadCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    // User and system time together. The microseconds of the two may add up to more than a second,
    // which the sum in doubles carries over: 0.7 s and 0.6 s give 1.3 s.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sorts its own copy, so the caller's runs keep their order. There must be at least one value; of
// an even count the upper middle one is returned.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// For a run that moved kBytes, which is 1024 MiB: 0.5 s gives 2048 MiB/s.
double MiBps(double seconds)
{
    return static_cast<double>(kBytes) / (1024.0 * 1024.0) / seconds;
}

// Returns the client already connected, so callers that start their clock afterwards leave
// connection set-up out of the time.
std::unique_ptr<TPowersock> Client(std::uint16_t port, int timeOut)
{
    auto c = std::make_unique<TPowersock>(nullptr);
    c->Host = "127.0.0.1";
    c->Port = port;
    c->TimeOut = timeOut;
    c->Connect();
    return c;
}

// Sends kBytes and closes.
void Source(Peer& p)
{
    const std::string block(1 << 20, 'x');
    for (std::int64_t sent = 0; sent < kBytes; sent += static_cast<std::int64_t>(block.size()))
        p.Send(block);
    p.Close();
}

double OursCapture(const std::string& path)
{
    ScriptedServer server(Source);
    auto c = Client(server.Port(), 10000);
    // The peer may already have queued some data by now; BaselineCapture starts its clock at the
    // same point, so both get the same head start.
    const auto start = Clock::now();
    c->CaptureFile(path);
    const double seconds = Seconds(Clock::now() - start);
    // A capture cut short would pass for a fast one, so the size is checked, after the clock has
    // been read.
    if (fs::file_size(path) != static_cast<std::uintmax_t>(kBytes))
        std::printf("capture: WRONG SIZE %ju\n", static_cast<std::uintmax_t>(fs::file_size(path)));
    return seconds;
}

double BaselineCapture(const std::string& path)
{
    ScriptedServer server(Source);
    const int in = testing_support::ConnectLoopback(server.Port());
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buffer(64 * 1024);
    const auto start = Clock::now();
    for (;;) {
        const auto n = ::recv(in, buffer.data(), buffer.size(), 0);
        // Zero is the peer's close after its last block, the normal end of the loop; a negative
        // result is an error and ends it too.
        if (n <= 0)
            break;
        if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n)
            break;
    }
    const double seconds = Seconds(Clock::now() - start);
    ::close(out);
    ::close(in);
    return seconds;
}

// Counts what arrives; opens `all` once kBytes have come.
ScriptedServer::Session Sink(Latch& all)
{
    // The session holds a reference to the latch, so callers declare the latch before the server:
    // it is then destroyed after it.
    return [&all](Peer& p) {
        std::vector<char> buffer(1 << 20);
        std::int64_t got = 0;
        while (got < kBytes) {
            const auto n = ::recv(p.fd(), buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            got += n;
        }
        // Also reached when the connection ends early, so that a benchmark waiting on the latch
        // does not hang.
        all.Release();
        p.ReadToEnd();
    };
}

double OursSend(const std::string& path)
{
    Latch all;
    ScriptedServer server(Sink(all));
    auto c = Client(server.Port(), 10000);
    const auto start = Clock::now();
    c->SendFile(path);
    // A finished send only means that the kernel has taken the bytes; the time runs until the peer
    // has received them all.
    all.Wait();
    return Seconds(Clock::now() - start);
}

double BaselineSend(const std::string& path)
{
    Latch all;
    ScriptedServer server(Sink(all));
    const int out = testing_support::ConnectLoopback(server.Port());
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto start = Clock::now();
    off_t offset = 0;
    while (offset < kBytes) {
        // The call may send less than asked and moves offset on by what it sent, so the loop
        // resumes there. Zero means the file ended early and would otherwise repeat forever.
        if (::sendfile(out, in, &offset, static_cast<std::size_t>(kBytes - offset)) <= 0)
            break;
    }
    all.Wait();
    const double seconds = Seconds(Clock::now() - start);
    ::close(in);
    ::close(out);
    return seconds;
}

// The second yardstick for SendFile: the same transfer with each byte copied through a 64 KiB
// user-space buffer, which sendfile(2) avoids.
double LoopSend(const std::string& path)
{
    Latch all;
    ScriptedServer server(Sink(all));
    const int out = testing_support::ConnectLoopback(server.Port());
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(64 * 1024);
    const auto start = Clock::now();
    for (;;) {
        const auto n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        // A send may take only part of the buffer: if 40000 of 65536 bytes go, the next call sends
        // the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
            const auto sent = ::send(out, buffer.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            done += sent;
        }
    }
    all.Wait();
    const double seconds = Seconds(Clock::now() - start);
    ::close(in);
    ::close(out);
    return seconds;
}

void BenchCapture(const fs::path& dir)
{
    std::vector<double> ours, baseline;
    // The two take turns, so a drift in the machine's speed affects both alike.
    for (int i = 0; i < kRuns; ++i) {
        // Truncating the last run's gigabyte is no part of either run.
        fs::remove(dir / "ours");
        ours.push_back(OursCapture((dir / "ours").string()));
        fs::remove(dir / "baseline");
        baseline.push_back(BaselineCapture((dir / "baseline").string()));
    }
    const double o = Median(ours), b = Median(baseline);
    // The ratio is one of speeds, hence the baseline's time over ours: 0.40 s against our 0.50 s
    // gives 0.80.
    std::printf(
        "capture   ours %6.0f MiB/s   recv/write loop %6.0f MiB/s   ratio %.2f (goal >= 0.80; 1 GiB, medians of %d)\n",
        MiBps(o), MiBps(b), b / o, kRuns);
    fs::remove(dir / "ours");
    fs::remove(dir / "baseline");
}

void BenchSend(const fs::path& dir)
{
    const std::string path = (dir / "source").string();
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string block(1 << 20, 's');
        for (std::int64_t written = 0; written < kBytes; written += static_cast<std::int64_t>(block.size())) {
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                break;
        }
        ::close(fd);
    }
    // Sending writes no file: more runs for a steadier median.
    constexpr int kSendRuns = 2 * kRuns - 1;
    std::vector<double> ours, baseline, loop;
    for (int i = 0; i < kSendRuns; ++i) {
        ours.push_back(OursSend(path));
        baseline.push_back(BaselineSend(path));
        loop.push_back(LoopSend(path));
    }
    const double o = Median(ours), b = Median(baseline), l = Median(loop);
    std::printf(
        "send      ours %6.0f MiB/s   sendfile(2)     %6.0f MiB/s   ratio %.2f   read/send loop %6.0f MiB/s   "
        "ratio %.2f (goal >= 0.80; 1 GiB, medians of %d)\n",
        MiBps(o), MiBps(b), b / o, MiBps(l), l / o, kSendRuns);
    fs::remove(path);
}

void BenchWait(const fs::path& dir)
{
    Latch done;
    // The session neither reads, sends nor closes until the latch opens, so the client has nothing
    // to do but wait.
    ScriptedServer silent([&](Peer&) { done.Wait(); });
    auto c = Client(silent.Port(), 2000);
    double cpu = ThreadCpuSeconds();
    auto start = Clock::now();
    // The abort is the expected end, brought on by the 2000 ms time-out; the figures are taken
    // after it.
    try {
        c->CaptureFile((dir / "silent").string());
    } catch (const EAbortError&) {
    }
    const double captureWall = Seconds(Clock::now() - start);
    const double captureCpu = ThreadCpuSeconds() - cpu;

    // A peer that reads nothing: the send fills the socket's queues, then
    // waits until a cancel two seconds later (the CPU includes the filling).
    const std::string path = (dir / "big").string();
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Sets the length to 64 MiB without writing any data. The file must be larger than the
        // socket's queues can hold, or the send would finish without waiting.
        if (::ftruncate(fd, 64 << 20) != 0)
            std::printf("wait: cannot make the file\n");
        ::close(fd);
    }
    auto d = Client(silent.Port(), 0);
    // The timer fires only from an event loop on this thread, so it relies on SendFile processing
    // events while it waits.
    QTimer::singleShot(2000, [&] { d->Cancel(); });
    start = Clock::now();
    cpu = ThreadCpuSeconds();
    try {
        d->SendFile(path);
    } catch (const EAbortError&) {
    }
    const double sendWall = Seconds(Clock::now() - start);
    const double sendCpu = ThreadCpuSeconds() - cpu;
    done.Release();

    const int fd = testing_support::ConnectLoopback(silent.Port());
    const double baseBefore = ThreadCpuSeconds();
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 2000);
    const double baseline = ThreadCpuSeconds() - baseBefore;
    ::close(fd);
    // Each percentage is CPU time over wall time: 4 ms over 2 s is 0.2%.
    std::printf(
        "wait      CaptureFile %.1f ms CPU over %.2f s (%.3f%%)   SendFile %.1f ms CPU over %.2f s (%.3f%%)   "
        "baseline poll() %.1f ms CPU   (goal < 1%%)\n",
        captureCpu * 1000, captureWall, 100 * captureCpu / captureWall, sendCpu * 1000, sendWall,
        100 * sendCpu / sendWall, baseline * 1000);
    fs::remove(path);
}

} // namespace

int main(int argc, char** argv)
{
    // Must exist before BenchWait, whose timer needs Qt's event handling.
    QCoreApplication app(argc, argv);
    // Names the one benchmark to run; without it all three run, and an unknown name runs none.
    const std::string only = argc > 1 ? argv[1] : "";
    // The process id keeps two runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("nostrel-transfer-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    if (only.empty() || only == "capture")
        BenchCapture(dir);
    if (only.empty() || only == "send")
        BenchSend(dir);
    if (only.empty() || only == "wait")
        BenchWait(dir);
    // Also clears what a benchmark leaves behind: BenchWait itself removes only its "big" file,
    // not the capture.
    fs::remove_all(dir);
    return 0;
}
