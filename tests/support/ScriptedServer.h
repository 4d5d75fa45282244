#pragma once
// A small scripted TCP server on 127.0.0.1 for faults a real server won't
// produce. It listens on a port the system picks and runs the session
// script for each connection: one after the other on a thread of its own,
// or, with Clients::Concurrent, each on a thread of its own at once. Every
// blocking step gives up after a few seconds, so a broken test fails
// instead of hanging.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A latch a test releases to let its scripted peer go on: Release() opens
// it one step more, Wait(n) blocks until it has been opened n times in all
// (false when that takes more than a few seconds, so a broken test fails
// instead of hanging).
class Latch {
public:
    void Release(int steps = 1);
    bool Wait(int count = 1);
    int Count() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    int count_ = 0;
};

class Peer {
public:
    // Blocking calls on fd give up after a few seconds too (a send to a
    // side that reads nothing, a TLS peer's receive).
    explicit Peer(int fd);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Send(const std::string& bytes);
    // One line through its LF; empty when the client closed first.
    std::string ReadLine();
    // Everything until the client closes.
    std::string ReadToEnd();
    // count bytes, or fewer when the client closes first.
    std::string ReadBytes(std::size_t count);
    void Sleep(int milliseconds);
    // Sends every Send at once as a segment of its own (no Nagle).
    void NoDelay();
    // Closes with a reset instead of a graceful close.
    void Reset();
    void Close();
    int fd() const { return fd_; }

private:
    int fd_;
    std::string pending_;
};

class ScriptedServer {
public:
    using Session = std::function<void(Peer&)>;
    enum class Clients { OneAtATime, Concurrent };
    // A concurrent server's session runs on several threads at once: what
    // it shares must be safe for that.
    explicit ScriptedServer(Session session, Clients clients = Clients::OneAtATime);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t Port() const { return port_; }
    int Sessions() const { return sessions_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> sessions_{0};
    Session session_;
    std::thread thread_;
    std::vector<std::thread> sessionThreads_; // concurrent sessions, joined at the end
};

// A listening socket that accepts nobody and whose backlog is full, so a
// further connection attempt gets no answer at all (its SYN is dropped).
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    std::uint16_t Port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    int fillers_[4] = {-1, -1, -1, -1};
};

// A free port on 127.0.0.1 with nobody listening on it.
std::uint16_t ClosedPort();

// A blocking connection to 127.0.0.1:port, from the loopback address
// `from` when given (any of 127.0.0.0/8); -1 when refused or when no
// answer comes within a few seconds.
int ConnectLoopback(std::uint16_t port, const char* from = nullptr);

} // namespace testing_support
