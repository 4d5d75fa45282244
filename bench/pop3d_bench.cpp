// nostrel-pop3d under load, beside Debian's Dovecot serving the same
// Maildirs in the same run. A load generator of its own (epoll, several
// threads, so that it is never the slower side) runs POP3 sessions:
//   crowd       - 1,000 clients of one mailbox at once: one holds it, every
//                 other one must hear that it is in use; none refused,
//                 dropped or answered wrongly
//   sequential  - one session after another: connect, USER, PASS, STAT,
//                 RETR of a 100 KB message, QUIT
//   in flight   - the same sessions over 1,000 mailboxes, 100 and 1,000 of
//                 them running at once
//   cost        - server CPU per session and memory per idle logged-in
//                 session (proportional set size of all its processes)
//   idle        - 5,000 connections from 500 loopback addresses that
//                 never log in: their memory, how soon a new client is
//                 greeted and served meanwhile, and what is left once they
//                 have gone
//   guessing    - 100 connections of one address sending wrong passwords
//                 for 10 s: refusals answered per second, and how soon the
//                 right password from another address gets in meanwhile
//   storm       - 5,000 sessions of one mailbox, 1,000 in flight: each is
//                 let in or told the mailbox is in use, and a holder quits
//                 at once
// Dovecot runs with service_count = 0 for its login and mail processes,
// enough of them for 1,000 sessions, and mail_max_userip_connections = 1
// for the one-mailbox instance (which gives the one-session answers) and
// raised for the many-mailbox one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/Dovecot.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::Dovecot;
using testing_support::MailUser;

namespace {

constexpr int kMailboxes = 1000;
constexpr int kCrowd = 1000;
constexpr int kIdle = 5000;
constexpr int kIdleAddresses = 500;
constexpr int kGuessers = 100;
constexpr int kGuessSeconds = 10;
constexpr int kStorm = 5000;
constexpr int kStormInFlight = 1000;

// ---------------------------------------------------------------- servers

// CPU seconds and proportional set size (KiB) of a process and all its
// descendants.
struct Usage {
    double cpu = 0;
    long pssKiB = 0;
};

Usage TreeUsage(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, double> cpu;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 2));
        const std::vector<std::string> f{std::istream_iterator<std::string>(fields),
                                         std::istream_iterator<std::string>()};
        if (f.size() < 13)
            continue;
        const pid_t pid = std::stoi(name);
        parent[pid] = std::stoi(f[1]);
        cpu[pid] = (std::stod(f[11]) + std::stod(f[12])) / tick;
    }
    Usage usage;
    for (const auto& [pid, ppid] : parent) {
        pid_t up = pid;
        while (up != root && up > 1 && parent.count(up))
            up = parent[up];
        if (up != root)
            continue;
        usage.cpu += cpu[pid];
        std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(smaps, line);) {
            if (line.rfind("Pss:", 0) == 0)
                usage.pssKiB += std::stol(line.substr(4));
        }
    }
    return usage;
}

// nostrel-pop3d as a child process, serving a users file.
class OurServer {
public:
    OurServer(const std::string& binary, const std::string& usersFile)
    {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // It goes when the bench goes, however the bench ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(out[1], 1);
            ::close(out[0]);
            // Every client of the load comes from 127.0.0.1: no cap per address.
            ::execl(binary.c_str(), binary.c_str(), "--port", "0", "--max-per-address", "1000000", "--users",
                    usersFile.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        if (line.rfind("listening ", 0) != 0)
            throw std::runtime_error("nostrel-pop3d did not start: " + line);
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
    ~OurServer()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

struct Target {
    const char* name;
    std::uint16_t port;
    pid_t pid;
};

// ---------------------------------------------------------------- load

// A connection to 127.0.0.1:port, from the loopback address `from` (host
// order) when given.
int Connect(std::uint16_t port, std::uint32_t from = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(from);
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void SendAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// One client connection: a list of commands, each answered by one line or
// (RETR) by a multi-line reply. What happens to each reply is up to the
// scenario.
struct Client {
    int fd = -1;
    int step = 0; // 0: greeting, then one per command
    std::string in;
    std::size_t multiBytes = 0;
    bool multi = false;
    bool waitingToQuit = false;
    int user = 0;
};

struct Totals {
    std::atomic<int> sessions{0};
    std::atomic<int> errors{0};
    std::atomic<int> reported{0};
    const char* server = "";
    // Tells the first few failures on stderr, so that a count has a reason.
    void Fail(const std::string& why)
    {
        ++errors;
        if (reported++ < 3)
            std::fprintf(stderr, "  %s: failed session: %s\n", server, why.c_str());
    }
};

// Runs total sessions, inFlight at once, over `threads` generator threads.
// Session k of slot s logs in as user(s, k).
double RunSessions(std::uint16_t port, int inFlight, int total, int threads,
                   const std::function<int(int slot, int round)>& user, std::size_t expectedRetr, Totals& totals)
{
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const int ep = ::epoll_create1(EPOLL_CLOEXEC);
            std::vector<Client> clients;
            std::vector<int> rounds;
            std::vector<int> slots;
            for (int s = t; s < inFlight; s += threads)
                slots.push_back(s);
            clients.resize(slots.size());
            rounds.assign(slots.size(), 0);
            const int myTotal = total / threads + (t < total % threads ? 1 : 0);
            int started = 0, finished = 0;
            auto open = [&](std::size_t i) {
                Client& c = clients[i];
                c = Client{};
                c.user = user(slots[i], rounds[i]++);
                c.fd = Connect(port);
                epoll_event ev{EPOLLIN, {.u64 = i}};
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
                ++started;
            };
            for (std::size_t i = 0; i < clients.size() && started < myTotal; ++i)
                open(i);
            std::vector<char> buffer(256 * 1024);
            epoll_event events[256];
            while (finished < myTotal) {
                const int n = ::epoll_wait(ep, events, 256, 10000);
                if (n <= 0) {
                    totals.Fail(std::to_string(myTotal - finished) + " sessions got no answer for 10 s");
                    totals.errors += myTotal - finished - 1;
                    break;
                }
                for (int e = 0; e < n; ++e) {
                    const std::size_t i = events[e].data.u64;
                    Client& c = clients[i];
                    const auto got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
                    bool over = got <= 0;
                    if (!over) {
                        if (c.multi) {
                            c.multiBytes += static_cast<std::size_t>(got);
                            c.in.append(buffer.data(), static_cast<std::size_t>(got));
                            if (c.in.size() > 5)
                                c.in.erase(0, c.in.size() - 5);
                            if (c.in == "\r\n.\r\n") {
                                if (c.multiBytes != expectedRetr)
                                    totals.Fail("RETR gave " + std::to_string(c.multiBytes) + " bytes");
                                c.multi = false;
                                c.in.clear();
                                ++c.step;
                                SendAll(c.fd, "QUIT\r\n");
                            }
                            continue;
                        }
                        c.in.append(buffer.data(), static_cast<std::size_t>(got));
                        const auto lf = c.in.find('\n');
                        if (lf == std::string::npos)
                            continue;
                        const std::string line = c.in.substr(0, lf + 1);
                        c.in.erase(0, lf + 1);
                        if (line[0] != '+') {
                            totals.Fail("step " + std::to_string(c.step) + ": " + line.substr(0, line.size() - 2));
                            over = true;
                        } else {
                            const std::string name = "user" + std::to_string(c.user);
                            switch (c.step++) {
                            case 0:
                                SendAll(c.fd, "USER " + name + "\r\n");
                                break;
                            case 1:
                                SendAll(c.fd, "PASS pw" + std::to_string(c.user) + "\r\n");
                                break;
                            case 2:
                                SendAll(c.fd, "STAT\r\n");
                                break;
                            case 3:
                                SendAll(c.fd, "RETR 1\r\n");
                                break;
                            case 4: {
                                // The reply line of RETR; the message follows.
                                c.multi = true;
                                c.multiBytes = 0;
                                const std::string rest = c.in;
                                c.in.clear();
                                c.multiBytes = rest.size();
                                c.in = rest.size() > 5 ? rest.substr(rest.size() - 5) : rest;
                                if (c.in == "\r\n.\r\n") {
                                    c.multi = false;
                                    c.in.clear();
                                    ++c.step;
                                    SendAll(c.fd, "QUIT\r\n");
                                }
                                break;
                            }
                            default: // QUIT answered
                                ++totals.sessions;
                                over = true;
                                break;
                            }
                        }
                    }
                    if (over) {
                        if (got <= 0 && c.step <= 5)
                            totals.Fail("closed at step " + std::to_string(c.step));
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                        ::close(c.fd);
                        c.fd = -1;
                        ++finished;
                        if (started < myTotal)
                            open(i);
                    }
                }
            }
            for (auto& c : clients) {
                if (c.fd >= 0)
                    ::close(c.fd);
            }
            ::close(ep);
        });
    }
    for (auto& w : workers)
        w.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct CrowdResult {
    int held = 0, inUse = 0, wrong = 0, dropped = 0;
    double seconds = 0;
};

// kCrowd clients of one mailbox at once: greeting, USER, PASS; the one
// that gets the mailbox keeps it until every other has had its answer.
CrowdResult Crowd(std::uint16_t port, const std::string& user, const std::string& password)
{
    CrowdResult result;
    const auto start = Clock::now();
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> clients(kCrowd);
    for (int i = 0; i < kCrowd; ++i) {
        clients[static_cast<std::size_t>(i)].fd = Connect(port);
        epoll_event ev{EPOLLIN, {.u64 = static_cast<std::uint64_t>(i)}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[static_cast<std::size_t>(i)].fd, &ev);
    }
    int open = kCrowd, answered = 0;
    int holder = -1;
    char buffer[4096];
    epoll_event events[256];
    auto finish = [&](Client& c) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        --open;
    };
    while (open > 0) {
        const int n = ::epoll_wait(ep, events, 256, 20000);
        if (n <= 0)
            break;
        for (int e = 0; e < n; ++e) {
            Client& c = clients[events[e].data.u64];
            const auto got = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                if (c.step < 3)
                    ++result.dropped;
                finish(c);
                continue;
            }
            c.in.append(buffer, static_cast<std::size_t>(got));
            for (auto lf = c.in.find('\n'); lf != std::string::npos && c.fd >= 0; lf = c.in.find('\n')) {
                const std::string line = c.in.substr(0, lf + 1);
                c.in.erase(0, lf + 1);
                switch (c.step++) {
                case 0:
                    SendAll(c.fd, "USER " + user + "\r\n");
                    break;
                case 1:
                    SendAll(c.fd, "PASS " + password + "\r\n");
                    break;
                case 2:
                    ++answered;
                    if (line.rfind("+OK", 0) == 0) {
                        ++result.held;
                        holder = static_cast<int>(&c - clients.data());
                    } else if (line.find("IN-USE") != std::string::npos ||
                               line.find("Maximum number of connections") != std::string::npos) {
                        ++result.inUse;
                        SendAll(c.fd, "QUIT\r\n");
                    } else {
                        ++result.wrong;
                        SendAll(c.fd, "QUIT\r\n");
                    }
                    if (answered == kCrowd && holder >= 0)
                        SendAll(clients[static_cast<std::size_t>(holder)].fd, "QUIT\r\n");
                    break;
                default:
                    finish(c);
                    break;
                }
            }
        }
    }
    for (auto& c : clients) {
        if (c.fd >= 0) {
            if (c.step < 3)
                ++result.dropped;
            ::close(c.fd);
        }
    }
    ::close(ep);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

// Memory of n idle, logged-in sessions (one mailbox each), per session.
double IdleKiBPerSession(const Target& target, int n)
{
    const long before = TreeUsage(target.pid).pssKiB;
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int fd = Connect(target.port);
        const int blocking = ::fcntl(fd, F_GETFL) & ~O_NONBLOCK;
        ::fcntl(fd, F_SETFL, blocking);
        fds.push_back(fd);
    }
    auto line = [&](int fd) {
        std::string text;
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
            text += c;
        return text;
    };
    for (int i = 0; i < n; ++i) {
        line(fds[static_cast<std::size_t>(i)]);
        SendAll(fds[static_cast<std::size_t>(i)], "USER user" + std::to_string(i) + "\r\n");
        line(fds[static_cast<std::size_t>(i)]);
        SendAll(fds[static_cast<std::size_t>(i)], "PASS pw" + std::to_string(i) + "\r\n");
        line(fds[static_cast<std::size_t>(i)]);
    }
    const long after = TreeUsage(target.pid).pssKiB;
    for (int fd : fds) {
        SendAll(fd, "QUIT\r\n");
        ::close(fd);
    }
    return static_cast<double>(after - before) / n;
}

// One line from a blocking socket, waiting up to limitMs; empty on a close
// or when the time is up.
std::string ReadLineWithin(int fd, int limitMs)
{
    std::string text;
    const auto until = Clock::now() + std::chrono::milliseconds(limitMs);
    pollfd p{fd, POLLIN, 0};
    while (Clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0)
            continue;
        char c;
        if (::recv(fd, &c, 1, 0) != 1)
            return "";
        text += c;
        if (c == '\n')
            return text;
    }
    return "";
}

int ConnectBlocking(std::uint16_t port, std::uint32_t from = 0)
{
    const int fd = Connect(port, from);
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 5000);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A whole session on a connection just made: greeting, USER, PASS, STAT,
// QUIT; the milliseconds to the greeting and to the end, or -1 when one
// answer did not come within 10 s or was not positive.
std::pair<double, double> TimedSession(std::uint16_t port, std::uint32_t from, const std::string& user,
                                       const std::string& password)
{
    const auto start = Clock::now();
    const auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    const int fd = ConnectBlocking(port, from);
    std::pair<double, double> result{-1, -1};
    if (ReadLineWithin(fd, 10000).rfind("+OK", 0) == 0) {
        result.first = ms();
        bool ok = true;
        for (const std::string& command :
             {"USER " + user, "PASS " + password, std::string("STAT"), std::string("QUIT")}) {
            SendAll(fd, command + "\r\n");
            ok = ok && ReadLineWithin(fd, 10000).rfind("+OK", 0) == 0;
        }
        if (ok)
            result.second = ms();
    }
    ::close(fd);
    return result;
}

std::uint32_t IdleAddress(int i)
{
    // 127.1.0.1 and on, kIdle / kIdleAddresses connections each.
    const int address = i % kIdleAddresses;
    return (127u << 24) | (1u << 16) | (static_cast<std::uint32_t>(address / 250) << 8) |
           static_cast<std::uint32_t>(address % 250 + 1);
}

struct IdleResult {
    int greeted = 0;
    double kibPerConnection = 0;
    double greetMs = -1, sessionMs = -1;
    long kibLeft = 0; // more than before they came, once they have gone
};

// kIdle connections that say nothing after the greeting; meanwhile a new
// client from 127.0.0.1 runs a whole session.
IdleResult Idle(const Target& target, const std::string& user, const std::string& password)
{
    IdleResult result;
    const long before = TreeUsage(target.pid).pssKiB;
    std::vector<int> fds;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < kIdle; ++i) {
        fds.push_back(Connect(target.port, IdleAddress(i)));
        epoll_event ev{EPOLLIN, {.u64 = static_cast<std::uint64_t>(i)}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fds.back(), &ev);
    }
    // Each greeting read (or a close), within 30 s in all.
    const auto until = Clock::now() + std::chrono::seconds(30);
    int heard = 0;
    epoll_event events[256];
    char buffer[512];
    while (heard < kIdle && Clock::now() < until) {
        const int n = ::epoll_wait(ep, events, 256, 1000);
        for (int e = 0; e < n; ++e) {
            const int fd = fds[events[e].data.u64];
            const auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got > 0 && buffer[0] == '+')
                ++result.greeted;
            ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            ++heard;
        }
    }
    ::close(ep);
    result.kibPerConnection = static_cast<double>(TreeUsage(target.pid).pssKiB - before) / kIdle;
    std::tie(result.greetMs, result.sessionMs) = TimedSession(target.port, 0, user, password);
    for (int fd : fds)
        ::close(fd);
    // Time to see them go and give back what they held.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    result.kibLeft = TreeUsage(target.pid).pssKiB - before;
    return result;
}

struct GuessResult {
    int refused = 0;
    int busiestSecond = 0;
    double rightMs = -1;
};

// kGuessers connections from 127.0.0.2 send wrong passwords for
// kGuessSeconds, each as soon as the last one is answered, and connect
// again when closed; halfway, the right password comes from 127.0.0.3.
GuessResult Guessing(std::uint16_t port, const std::string& user, const std::string& password)
{
    constexpr std::uint32_t kGuesser = (127u << 24) | 2u;
    constexpr std::uint32_t kRight = (127u << 24) | 3u;
    GuessResult result;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(kGuessSeconds);
    std::map<long, int> perSecond;
    std::thread right([&] {
        std::this_thread::sleep_for(std::chrono::seconds(kGuessSeconds / 2));
        const auto [greeted, done] = TimedSession(port, kRight, user, password);
        result.rightMs = done < 0 ? -1 : done - greeted;
    });
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> clients(kGuessers);
    auto open = [&](std::size_t i) {
        clients[i] = Client{};
        clients[i].fd = Connect(port, kGuesser);
        epoll_event ev{EPOLLIN, {.u64 = i}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
    };
    for (std::size_t i = 0; i < clients.size(); ++i)
        open(i);
    char buffer[4096];
    epoll_event events[256];
    while (Clock::now() < until) {
        const int n = ::epoll_wait(ep, events, 256, 100);
        for (int e = 0; e < n; ++e) {
            const std::size_t i = events[e].data.u64;
            Client& c = clients[i];
            const auto got = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                ::close(c.fd);
                c.fd = -1;
                if (Clock::now() < until)
                    open(i);
                continue;
            }
            c.in.append(buffer, static_cast<std::size_t>(got));
            for (auto lf = c.in.find('\n'); lf != std::string::npos; lf = c.in.find('\n')) {
                const std::string line = c.in.substr(0, lf + 1);
                c.in.erase(0, lf + 1);
                if (c.step == 2 && line[0] == '-' && Clock::now() < until) {
                    ++result.refused;
                    ++perSecond[std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()];
                }
                // Greeting, then USER and a wrong PASS over and over.
                c.step = c.step == 1 ? 2 : 1;
                SendAll(c.fd, c.step == 1 ? "USER " + user + "\r\n" : "PASS wrong" + std::to_string(i) + "\r\n");
            }
        }
    }
    for (auto& c : clients) {
        if (c.fd >= 0)
            ::close(c.fd);
    }
    ::close(ep);
    right.join();
    for (const auto& [second, count] : perSecond)
        result.busiestSecond = std::max(result.busiestSecond, count);
    return result;
}

struct StormResult {
    std::atomic<int> held{0}, inUse{0}, wrong{0}, dropped{0};
    double seconds = 0;
};

// kStorm sessions of one mailbox, kStormInFlight at once over four
// generator threads: greeting, USER, PASS, and QUIT whatever PASS said.
void Storm(std::uint16_t port, const std::string& user, const std::string& password, StormResult& result)
{
    constexpr int kThreads = 4;
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            const int ep = ::epoll_create1(EPOLL_CLOEXEC);
            std::vector<Client> clients(kStormInFlight / kThreads);
            const int myTotal = kStorm / kThreads;
            int started = 0, finished = 0;
            auto open = [&](std::size_t i) {
                clients[i] = Client{};
                clients[i].fd = Connect(port);
                epoll_event ev{EPOLLIN, {.u64 = i}};
                ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
                ++started;
            };
            for (std::size_t i = 0; i < clients.size(); ++i)
                open(i);
            char buffer[4096];
            epoll_event events[256];
            while (finished < myTotal) {
                const int n = ::epoll_wait(ep, events, 256, 10000);
                if (n <= 0) {
                    result.dropped += myTotal - finished;
                    break;
                }
                for (int e = 0; e < n; ++e) {
                    const std::size_t i = events[e].data.u64;
                    Client& c = clients[i];
                    const auto got = ::recv(c.fd, buffer, sizeof buffer, 0);
                    bool over = got <= 0;
                    if (over && c.step < 3)
                        ++result.dropped;
                    if (!over)
                        c.in.append(buffer, static_cast<std::size_t>(got));
                    for (auto lf = c.in.find('\n'); !over && lf != std::string::npos; lf = c.in.find('\n')) {
                        const std::string line = c.in.substr(0, lf + 1);
                        c.in.erase(0, lf + 1);
                        switch (c.step++) {
                        case 0:
                            SendAll(c.fd, "USER " + user + "\r\n");
                            break;
                        case 1:
                            SendAll(c.fd, "PASS " + password + "\r\n");
                            break;
                        case 2:
                            if (line.rfind("+OK", 0) == 0)
                                ++result.held;
                            else if (line.find("[IN-USE]") != std::string::npos)
                                ++result.inUse;
                            else
                                ++result.wrong;
                            SendAll(c.fd, "QUIT\r\n");
                            break;
                        default:
                            over = true;
                            break;
                        }
                    }
                    if (over) {
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                        ::close(c.fd);
                        c.fd = -1;
                        ++finished;
                        if (started < myTotal)
                            open(i);
                    }
                }
            }
            for (auto& c : clients) {
                if (c.fd >= 0)
                    ::close(c.fd);
            }
            ::close(ep);
        });
    }
    for (auto& w : workers)
        w.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Sessions per second (median of rounds) and server CPU per session (µs).
struct Rate {
    double perSecond = 0;
    double cpuMicros = 0;
    int errors = 0;
};

Rate MeasureRate(const Target& target, int inFlight, int total, int rounds, const std::function<int(int, int)>& user,
                 std::size_t expectedRetr)
{
    std::vector<double> rates, cpu;
    Rate rate;
    const int threads = std::clamp(inFlight / 10, 1, 8);
    for (int r = 0; r < rounds; ++r) {
        Totals totals;
        totals.server = target.name;
        const double cpuBefore = TreeUsage(target.pid).cpu;
        const double seconds = RunSessions(target.port, inFlight, total, threads, user, expectedRetr, totals);
        const double cpuAfter = TreeUsage(target.pid).cpu;
        rates.push_back(totals.sessions / seconds);
        cpu.push_back((cpuAfter - cpuBefore) * 1e6 / std::max(1, totals.sessions.load()));
        rate.errors += totals.errors;
    }
    rate.perSecond = Median(rates);
    rate.cpuMicros = Median(cpu);
    return rate;
}

std::string Message100K()
{
    std::string text = "From: load@example.org\r\nTo: user@example.org\r\nSubject: a 100 KB message\r\n\r\n";
    for (int i = 0; text.size() < 100 * 1024; ++i)
        text += (i % 10 == 0 ? ".line " : "line ") + std::to_string(i) + " " + std::string(60, 'x') + "\r\n";
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: pop3d_bench NOSTREL-POP3D [idle|guessing|storm|load]\n");
        return 2;
    }
    const std::string binary = argv[1];
    // One part alone when named.
    const auto part = [&](const char* name) { return argc < 3 || std::string(argv[2]) == name; };
    ::signal(SIGPIPE, SIG_IGN);
    // Thousands of idle connections on both sides of each: as many
    // descriptors as may be had (the servers started below inherit them).
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    for (const rlim_t want : {rlim_t{65536}, limit.rlim_max}) {
        const rlimit raised{std::max(limit.rlim_cur, want), std::max(limit.rlim_max, want)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            break;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::string conf =
        "default_process_limit = 3000\ndefault_client_limit = 6000\n"
        "service pop3-login {\n  process_min_avail = 4\n  process_limit = 64\n  client_limit = 2000\n}\n"
        "service pop3 {\n  process_limit = 1200\n  process_min_avail = 16\n}\n"
        "service anvil {\n  client_limit = 6000\n}\nservice auth {\n  client_limit = 6000\n}\n";
    Dovecot one({{"user0", "pw0", 0}}, conf + "protocol pop3 {\n  mail_max_userip_connections = 1\n}\n");
    std::vector<MailUser> users;
    for (int i = 0; i < kMailboxes; ++i)
        users.push_back({"user" + std::to_string(i), "pw" + std::to_string(i), 0});
    Dovecot many(users, conf + "protocol pop3 {\n  mail_max_userip_connections = 10000\n}\n");

    // The same 100 KB message in every mailbox, as one file linked into each.
    const std::string message = Message100K();
    const std::string master = many.Folder() + "/message";
    std::ofstream(master, std::ios::binary) << message;
    const bool root = ::geteuid() == 0;
    if (root)
        ::chown(master.c_str(), 65534, 65534);
    const std::string name = "/new/1700000000.M1P1.bench";
    fs::create_hard_link(master, one.Maildir("user0") + name);
    for (int i = 0; i < kMailboxes; ++i)
        fs::create_hard_link(master, many.Maildir("user" + std::to_string(i)) + name);

    // Our server reads the same Maildirs: the one-mailbox user as "solo".
    const std::string usersFile = many.Folder() + "/nostrel-users";
    {
        std::ofstream out(usersFile);
        out << "solo:pw0:" << one.Maildir("user0") << "\n";
        for (int i = 0; i < kMailboxes; ++i)
            out << "user" << i << ":pw" << i << ":" << many.Maildir("user" + std::to_string(i)) << "\n";
    }
    fs::permissions(usersFile, fs::perms::owner_read | fs::perms::owner_write);
    OurServer ours(binary, usersFile);

    // The bytes of RETR after its reply line: the message with its leading
    // dots doubled, then the terminator.
    std::size_t retrBytes = message.size() + 3 + (message[0] == '.' ? 1 : 0);
    for (std::size_t i = 0; i + 1 < message.size(); ++i) {
        if (message[i] == '\n' && message[i + 1] == '.')
            ++retrBytes;
    }

    const Target oursMany{"nostrel-pop3d", ours.Port(), ours.Pid()};
    const Target dovecotOne{"dovecot", one.Port(), one.Pid()};
    const Target dovecotMany{"dovecot", many.Port(), many.Pid()};

    std::printf("%-44s %18s %18s %8s\n", "", "nostrel-pop3d", "dovecot", "ratio");
    if (part("idle")) {
        const IdleResult a = Idle(oursMany, "user1", "pw1");
        const IdleResult b = Idle(dovecotMany, "user1", "pw1");
        std::printf("5,000 idle connections from 500 addresses:\n");
        std::printf("  %-42s %18d %18d\n", "greeted", a.greeted, b.greeted);
        std::printf("  %-42s %15.1fKiB %15.1fKiB  (goal <= 64 KiB)\n", "memory per idle connection", a.kibPerConnection,
                    b.kibPerConnection);
        std::printf("  %-42s %16.1fms %16.1fms  (goal <= 1 s)\n", "a new client greeted in", a.greetMs, b.greetMs);
        std::printf("  %-42s %16.1fms %16.1fms\n", "and served in", a.sessionMs, b.sessionMs);
        std::printf("  %-42s %15ldKiB %15ldKiB\n", "memory left once they have gone", a.kibLeft, b.kibLeft);
    }
    if (part("guessing")) {
        const GuessResult a = Guessing(ours.Port(), "user2", "pw2");
        const GuessResult b = Guessing(many.Port(), "user2", "pw2");
        std::printf("100 connections of one address guessing for 10 s:\n");
        std::printf("  %-42s %16.1f/s %16.1f/s  (goal <= 10/s)\n", "refused PASS answered", a.refused / 10.0,
                    b.refused / 10.0);
        std::printf("  %-42s %16d/s %16d/s\n", "in the busiest second", a.busiestSecond, b.busiestSecond);
        std::printf("  %-42s %16.1fms %16.1fms\n", "right password from another address", a.rightMs, b.rightMs);
    }
    if (part("storm")) {
        // The median of three rounds each, taken in turns, after one round
        // each that warms them up (Dovecot starts its processes).
        std::vector<double> ours3, theirs3;
        StormResult a, b;
        for (int round = -1; round < 3; ++round) {
            StormResult x, y;
            Storm(ours.Port(), "solo", "pw0", x);
            Storm(one.Port(), "user0", "pw0", y);
            if (round < 0)
                continue;
            ours3.push_back(kStorm / x.seconds);
            theirs3.push_back(kStorm / y.seconds);
            for (auto [from, to] : {std::pair{&x, &a}, std::pair{&y, &b}}) {
                to->held += from->held;
                to->inUse += from->inUse;
                to->wrong += from->wrong;
                to->dropped += from->dropped;
            }
        }
        std::printf("5,000 sessions of one mailbox, 1,000 in flight (three rounds):\n");
        std::printf("  %-42s %18d %18d\n", "let in", a.held.load(), b.held.load());
        std::printf("  %-42s %18d %18d\n", "told it is in use", a.inUse.load(), b.inUse.load());
        std::printf("  %-42s %18d %18d\n", "answered wrongly", a.wrong.load(), b.wrong.load());
        std::printf("  %-42s %18d %18d\n", "dropped", a.dropped.load(), b.dropped.load());
        const double ra = Median(ours3), rb = Median(theirs3);
        std::printf("  %-42s %14.0f/s %14.0f/s %7.2fx  (goal >= 1x)\n", "sessions", ra, rb, ra / rb);
    }
    if (!part("load"))
        return 0;

    // Warm both up (Dovecot builds its indexes on first access).
    for (const Target* t : {&dovecotMany, &oursMany}) {
        Totals warm;
        RunSessions(
            t->port, 50, kMailboxes, 2, [](int s, int r) { return (s + 50 * r) % kMailboxes; }, retrBytes, warm);
    }
    {
        Totals warm;
        RunSessions(
            dovecotOne.port, 1, 20, 1, [](int, int) { return 0; }, retrBytes, warm);
    }
    // Before the loads below: Dovecot keeps the processes they make, which
    // would hide what an idle session costs it.
    const double oursIdle = IdleKiBPerSession(oursMany, 200);
    const double dovecotIdle = IdleKiBPerSession(dovecotMany, 200);
    {
        const CrowdResult a = Crowd(ours.Port(), "solo", "pw0");
        const CrowdResult b = Crowd(one.Port(), "user0", "pw0");
        std::printf("1,000 clients of one mailbox at once:\n");
        std::printf("  %-42s %18d %18d\n", "held the mailbox", a.held, b.held);
        std::printf("  %-42s %18d %18d\n", "told it is in use", a.inUse, b.inUse);
        std::printf("  %-42s %18d %18d\n", "answered wrongly", a.wrong, b.wrong);
        std::printf("  %-42s %18d %18d\n", "refused or dropped", a.dropped, b.dropped);
        std::printf("  %-42s %17.2fs %17.2fs\n", "all answered in", a.seconds, b.seconds);
    }
    auto row = [](const char* what, const Rate& a, const Rate& b, const char* goal) {
        std::printf("%-44s %14.0f/s %14.0f/s %7.2fx  (goal %s)\n", what, a.perSecond, b.perSecond,
                    a.perSecond / b.perSecond, goal);
        if (a.errors || b.errors)
            std::printf("  %-42s %18d %18d\n", "failed sessions", a.errors, b.errors);
        return std::pair{a.cpuMicros, b.cpuMicros};
    };
    const auto solo = [](int, int) { return 0; };
    {
        // The load generator logs in as userN: ours serves user0's copy of
        // the message in the many-mailbox folders, Dovecot the one-mailbox
        // instance (the same file, linked).
        const Rate a = MeasureRate(oursMany, 1, 1500, 3, solo, retrBytes);
        const Rate b = MeasureRate(dovecotOne, 1, 1500, 3, solo, retrBytes);
        row("one session after another (RETR 100 KB)", a, b, ">= 1.5x");
    }
    std::pair<double, double> cpu;
    for (int inFlight : {100, 1000}) {
        const auto spread = [inFlight](int slot, int round) { return (slot + inFlight * round) % kMailboxes; };
        const Rate a = MeasureRate(oursMany, inFlight, 6000, 3, spread, retrBytes);
        const Rate b = MeasureRate(dovecotMany, inFlight, 6000, 3, spread, retrBytes);
        const std::string what = "1,000 mailboxes, " + std::to_string(inFlight) + " sessions in flight";
        cpu = row(what.c_str(), a, b, ">= 2x");
    }
    std::printf("%-44s %16.0fus %16.0fus\n", "server CPU per session (1,000 in flight)", cpu.first, cpu.second);
    std::printf("%-44s %15.0fKiB %15.0fKiB\n", "memory per idle logged-in session (200)", oursIdle, dovecotIdle);
    return 0;
}
