/*
 * Runs test scripts against real loopback sockets, with a time limit on the waits so that a stuck
 * script ends. ScriptedServer's thread accepts a connection, wraps it in a Peer that owns the
 * descriptor, and hands it to the session function, either on the same thread or on a new one.
 * Peer's reads share one buffer for bytes received beyond what was asked for, so they can be mixed
 * freely. Latch lets the test's thread pace a script. The other helpers provide ports that never
 * answer or refuse, and plain client connections.
 */
#include "tests/support/ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace testing_support {

namespace {

// Limits a single wait, not a whole script: a read that takes several receives starts the time
// anew for each.
constexpr int kStepLimitMs = 10000;

int Listen(int backlog, std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    // The bind was to port 0, which makes the system choose; only getsockname tells which port it
    // chose.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// True also at the end of the stream or on a socket error, which the following recv then reports.
// False on a timeout or when poll itself fails.
bool WaitReadable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Bounds a blocking connect, send and receive on the socket (the TLS peer
// receives on it directly).
void LimitBlocking(int fd)
{
    const timeval limit{kStepLimitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

} // namespace

void Latch::Release(int steps)
{
    {
        std::lock_guard lock(mutex_);
        count_ += steps;
    }
    // All waiters are woken, since they may be waiting for different counts.
    opened_.notify_all();
}

// Waiting uses nothing up, as the count only grows: after Release(2), Wait(1) and Wait(2) both
// return at once, however often they are called, and Wait(3) blocks.
bool Latch::Wait(int count)
{
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, std::chrono::milliseconds(kStepLimitMs), [&] { return count_ >= count; });
}

int Latch::Count() const
{
    std::lock_guard lock(mutex_);
    return count_;
}

// fd may be -1, as from a failed ConnectLoopback. Sends then do nothing, and reads come back empty
// after the step limit, because poll skips a negative descriptor.
Peer::Peer(int fd) : fd_(fd)
{
    if (fd_ >= 0)
        LimitBlocking(fd_);
}

Peer::~Peer()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void Peer::Send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error return where SIGPIPE would end the test process; the rest is then
        // dropped silently.
        const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Bytes after the LF stay in pending_: if "a\r\nb" arrives, this call returns "a\r\n" and the next
// one starts with "b". An unfinished line at a close or timeout gives an empty result but stays
// there for ReadToEnd.
std::string Peer::ReadLine()
{
    for (;;) {
        const auto lf = pending_.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending_.substr(0, lf + 1);
            pending_.erase(0, lf + 1);
            return line;
        }
        if (!WaitReadable(fd_, kStepLimitMs))
            return {};
        char buffer[4096];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return {};
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string Peer::ReadToEnd()
{
    std::string all = std::move(pending_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    pending_.clear();
    while (WaitReadable(fd_, kStepLimitMs)) {
        char buffer[4096];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
}

std::string Peer::ReadBytes(std::size_t count)
{
    std::string all = pending_.substr(0, count);
    pending_.erase(0, all.size());
    std::vector<char> buffer(64 * 1024);
    while (all.size() < count && WaitReadable(fd_, kStepLimitMs)) {
        // Asking for no more than is missing means nothing has to be put back: for a count of 10
        // with 4 bytes pending, at most 6 are received.
        const auto n = ::recv(fd_, buffer.data(), std::min(buffer.size(), count - all.size()), 0);
        if (n <= 0)
            break;
        all.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return all;
}

void Peer::Sleep(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Peer::NoDelay()
{
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Peer::Reset()
{
    // Lingering switched on with a time of zero makes close discard unsent data and send a RST.
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Close();
}

void Peer::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Keeps the destructor from closing the number again, which another thread's socket may have
    // by then.
    fd_ = -1;
}

// The socket listens before the thread starts, so a client can connect as soon as the constructor
// returns. The session must not let an exception out: on these threads it would end the process.
ScriptedServer::ScriptedServer(Session session, Clients clients) : session_(std::move(session))
{
    listener_ = Listen(SOMAXCONN, port_);
    thread_ = std::thread([this, clients] {
        while (!stop_) {
            if (!WaitReadable(listener_, kStepLimitMs))
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++sessions_;
            if (clients == Clients::Concurrent) {
                sessionThreads_.emplace_back([this, fd] {
                    Peer peer(fd);
                    session_(peer);
                });
            } else {
                // The next client waits in the accept queue until this script returns.
                Peer peer(fd);
                session_(peer);
            }
        }
    });
}

ScriptedServer::~ScriptedServer()
{
    // Set before the shutdown, so that the woken loop finds it and ends.
    stop_ = true;
    // Wakes the accept loop's poll at once (Linux ends a listener's waits on
    // shutdown).
    ::shutdown(listener_, SHUT_RDWR);
    // The accept thread goes first, as it is the one that adds to sessionThreads_. Running scripts
    // are waited for, not cut short.
    thread_.join();
    for (auto& session : sessionThreads_)
        session.join();
    ::close(listener_);
}

SilentListener::SilentListener()
{
    // On Linux a backlog of 0 still queues one connection, so the four fillers are more than
    // enough. They are non-blocking because those left without an answer would hang in connect.
    listener_ = Listen(0, port_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    // Fill the accept queue; the kernel then drops further SYNs.
    for (int& filler : fillers_) {
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // The queue is full once a filler's connection is in it, and the
    // listener reads as readable then.
    WaitReadable(listener_, kStepLimitMs);
}

SilentListener::~SilentListener()
{
    for (int filler : fillers_)
        ::close(filler);
    ::close(listener_);
}

std::uint16_t ClosedPort()
{
    std::uint16_t port = 0;
    const int fd = Listen(1, port);
    ::close(fd);
    return port;
}

} // namespace testing_support

namespace testing_support {

int ConnectLoopback(std::uint16_t port, const char* from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Has to come before connect, which the send timeout also bounds on Linux.
    LimitBlocking(fd);
    if (from) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return fd;
    ::close(fd);
    return -1;
}

} // namespace testing_support
