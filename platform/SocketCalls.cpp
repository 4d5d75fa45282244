// The socket calls: the service's start-up, making, connecting, listening,
// accepting, sending and receiving on non-blocking POSIX TCP sockets. Every
// send is made with MSG_NOSIGNAL (sendfile holds SIGPIPE back), so a closed
// peer never raises SIGPIPE.
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/SocketDetail.h"
#include "platform/Wait.h"

namespace platform::sock {

using namespace detail;

namespace {

// Guards startups, the number of WSAStartup calls not yet matched by WSACleanup.
std::mutex serviceLock;
int startups = 0;

// The socket address of an address and port (host order); its length.
socklen_t ToSockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& out)
{
    // Clearing the whole storage also zeroes the fields not set below, such as the IPv6 scope and
    // flow label.
    out = {};
    if (address.family == IpAddress::Family::V6) {
        auto& to = reinterpret_cast<sockaddr_in6&>(out);
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        std::memcpy(&to.sin6_addr, address.bytes.data(), 16);
        return sizeof to;
    }
    auto& to = reinterpret_cast<sockaddr_in&>(out);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address.V4();
    return sizeof to;
}

// The reverse of ToSockaddr, with the port back in host order. A family other than the two leaves
// a default address and port 0.
void FromSockaddr(const sockaddr_storage& in, IpAddress& address, std::uint16_t& port)
{
    address = {};
    port = 0;
    if (in.ss_family == AF_INET6) {
        const auto& from = reinterpret_cast<const sockaddr_in6&>(in);
        address.family = IpAddress::Family::V6;
        std::memcpy(address.bytes.data(), &from.sin6_addr, 16);
        port = ntohs(from.sin6_port);
    } else if (in.ss_family == AF_INET) {
        const auto& from = reinterpret_cast<const sockaddr_in&>(in);
        address = IpAddress::FromV4(from.sin_addr.s_addr);
        port = ntohs(from.sin_port);
    }
}

} // namespace

IpAddress IpAddress::FromV4(std::uint32_t networkOrder)
{
    IpAddress address;
    address.family = Family::V4;
    std::memcpy(address.bytes.data(), &networkOrder, 4);
    return address;
}

// Gives 0 for an address that is not IPv4. Accept, LocalAddress and the IPv4 form of PeerAddress
// pass that 0 on for an IPv6 socket, while the port is still right.
std::uint32_t IpAddress::V4() const
{
    std::uint32_t networkOrder = 0;
    if (family == Family::V4)
        std::memcpy(&networkOrder, bytes.data(), 4);
    return networkOrder;
}

std::optional<IpAddress> ParseAddress(const std::string& text)
{
    // IPv4 is tried first. inet_addr answers a text it cannot read with 0xFFFFFFFF, so that value
    // leads on to the IPv6 attempt.
    const std::uint32_t quad = InetAddr(text);
    if (quad != 0xFFFFFFFFu)
        return IpAddress::FromV4(quad);
    // Brackets are dropped only as a pair around something: "[::1]" has 5 characters, and the 3
    // from position 1 give "::1".
    const bool bracketed = text.size() > 2 && text.front() == '[' && text.back() == ']';
    const std::string literal = bracketed ? text.substr(1, text.size() - 2) : text;
    IpAddress address;
    address.family = IpAddress::Family::V6;
    if (literal.find(':') == std::string::npos || ::inet_pton(AF_INET6, literal.c_str(), address.bytes.data()) != 1)
        return std::nullopt;
    return address;
}

// IPv6 text comes without brackets. An address without a family, or one that inet_ntop refuses,
// gives an empty string.
std::string AddressText(const IpAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const int family = address.family == IpAddress::Family::V6 ? AF_INET6 : AF_INET;
    if (address.family == IpAddress::Family::None ||
        !::inet_ntop(family, address.bytes.data(), text, static_cast<socklen_t>(sizeof text)))
        return {};
    return text;
}

int WSAStartup(std::uint16_t version, WSAData& data)
{
    std::lock_guard lock(serviceLock);
    ++startups;
    data.wVersion = version == 0x0101 ? version : 0x0101;
    data.wHighVersion = 0x0101;
    data.szDescription =
        "Nostrel socket service: POSIX TCP sockets (IPv4 and IPv6), readiness through the Qt event loop";
    data.szSystemStatus = "Running";
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // The soft descriptor limit of the process stands for the socket maximum. It can be wider than
    // 32 bits, or unlimited, and is then capped at 0xFFFFFFFF.
    data.iMaxSockets = files.rlim_cur > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(files.rlim_cur);
    data.iMaxUdpDg = 0; // the service offers no datagram sockets
    return 0;
}

// Only the count goes down; open sockets are not touched. A call without a matching start-up fails
// and leaves the count at 0.
int WSACleanup()
{
    std::lock_guard lock(serviceLock);
    if (startups == 0)
        return Fail(WSANOTINITIALISED);
    --startups;
    return 0;
}

int StartupCount()
{
    std::lock_guard lock(serviceLock);
    return startups;
}

// Sockets are non-blocking from the start, so calls on them return at once, and are closed on exec
// so that child programs do not inherit them. A family other than V6 makes an IPv4 socket.
SOCKET Socket(IpAddress::Family family)
{
    const int domain = family == IpAddress::Family::V6 ? AF_INET6 : AF_INET;
    const SOCKET s = ::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0)
        Fail(ErrorFromErrno(errno));
    return s < 0 ? INVALID_SOCKET : s;
}

// Linger on with a time of 0: closing then drops unsent data and resets the connection instead of
// ending it in the normal way.
int SetLingerReset(SOCKET s)
{
    const linger reset{1, 0};
    return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0 ? 0 : Fail(ErrorFromErrno(errno));
}

// Linger off, which also undoes SetLingerReset: close returns at once and the system still tries
// to deliver the data already queued.
int SetGracefulClose(SOCKET s)
{
    const linger graceful{0, 0};
    return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &graceful, sizeof graceful) == 0 ? 0 : Fail(ErrorFromErrno(errno));
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged.
int SetNoDelay(SOCKET s)
{
    const int on = 1;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : Fail(ErrorFromErrno(errno));
}

// Finds out by trying: it duplicates s until count copies exist or the system refuses, then closes
// them all. The answer holds only for that moment, as another thread may open descriptors right
// after.
bool HaveSpareDescriptors(SOCKET s, int count)
{
    std::vector<int> probes;
    for (int i = 0; i < count; ++i) {
        const int probe = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
        if (probe < 0)
            break;
        probes.push_back(probe);
    }
    for (const int probe : probes)
        ::close(probe);
    return static_cast<int>(probes.size()) == count;
}

int CloseSocket(SOCKET s)
{
    Release(s).reset(); // notifiers go before the descriptor
    return ::close(s) == 0 ? 0 : Fail(ErrorFromErrno(errno));
}

int Connect(SOCKET s, std::uint32_t address, std::uint16_t port)
{
    return Connect(s, IpAddress::FromV4(address), port);
}

// With a watch on the socket, the outcome comes as an FD_CONNECT notification and this call ends
// in WSAEWOULDBLOCK, even if the connection stood at once. Without a watch, the result of connect
// is returned directly.
int Connect(SOCKET s, const IpAddress& address, std::uint16_t port)
{
    sockaddr_storage to{};
    const socklen_t length = ToSockaddr(address, port, to);
    const int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&to), length);
    // Saved before Find and the other calls below, which may change errno.
    const int error = rc == 0 ? 0 : errno;
    auto watch = Find(s);
    if (!watch)
        return rc == 0 ? 0 : Fail(ErrorFromErrno(error));
    switch (error) {
    case 0:
        watch->connected = true;
        watch->Post(FD_CONNECT, 0);
        watch->readable->setEnabled(true);
        break;
    case EINPROGRESS:
        // A non-blocking connect that finishes, well or badly, makes the socket writable, so this
        // notifier tells the end of the attempt.
        watch->writable->setEnabled(true);
        break;
    case ECONNREFUSED:
    case ENETUNREACH:
    case EADDRNOTAVAIL: // an IPv6 address where this host has none to send from
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ECONNRESET:
        // The outcome of the attempt, even when known at once, is told by
        // the connect notification.
        watch->Post(FD_CONNECT, ErrorFromErrno(error));
        break;
    default:
        // Other errors mean the attempt never began; they are returned here and no notification is
        // posted.
        return Fail(ErrorFromErrno(error));
    }
    return Fail(WSAEWOULDBLOCK);
}

int Listen(SOCKET s, std::uint32_t address, std::uint16_t port, int backlog)
{
    return Listen(s, IpAddress::FromV4(address), port, backlog);
}

int Listen(SOCKET s, const IpAddress& address, std::uint16_t port, int backlog)
{
    sockaddr_storage at{};
    const socklen_t length = ToSockaddr(address, port, at);
    // Without it a restarted server cannot bind while the connections of
    // the one before wait out their TIME_WAIT; a second live listener on the
    // same port is still refused.
    const int reuse = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // The system caps a larger backlog at its own maximum (somaxconn).
    if (backlog == kMaxBacklog)
        backlog = INT_MAX;
    // A failed bind skips listen, so errno belongs to whichever call failed.
    if (::bind(s, reinterpret_cast<const sockaddr*>(&at), length) != 0 || ::listen(s, backlog) != 0)
        return Fail(ErrorFromErrno(errno));
    if (auto watch = Find(s)) {
        // Registered before it listened: from now on it tells connections.
        watch->listening = true;
        watch->acceptArmed = true;
        watch->readable->setEnabled(true);
    }
    return 0;
}

// The new socket does not take over the listener's flags on Linux, so non-blocking and
// close-on-exec are asked for again. Both peer pointers may be null.
SOCKET Accept(SOCKET listener, std::uint32_t* peerAddress, std::uint16_t* peerPort)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const SOCKET s = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int error = s < 0 ? errno : 0;
    // Re-armed whether or not a connection was taken: after a failed accept, too, the listener
    // must go on telling of new connections.
    if (auto watch = Find(listener); watch && watch->listening) {
        watch->acceptArmed = true;
        watch->readable->setEnabled(true);
    }
    if (s < 0) {
        Fail(ErrorFromErrno(error));
        return INVALID_SOCKET;
    }
    IpAddress address;
    std::uint16_t port = 0;
    FromSockaddr(peer, address, port);
    if (peerAddress)
        *peerAddress = address.V4();
    if (peerPort)
        *peerPort = port;
    return s;
}

// After listening on port 0, this tells the port the system chose.
int LocalAddress(SOCKET s, std::uint32_t& address, std::uint16_t& port)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return Fail(ErrorFromErrno(errno));
    IpAddress at;
    FromSockaddr(local, at, port);
    address = at.V4();
    return 0;
}

bool PeerAddress(SOCKET s, std::uint32_t& address, std::uint16_t& port)
{
    IpAddress peer;
    if (!PeerAddress(s, peer, port))
        return false;
    address = peer.V4();
    return true;
}

// Fails when the socket has no peer, for example before a connection stands; address and port are
// then left unchanged.
bool PeerAddress(SOCKET s, IpAddress& address, std::uint16_t& port)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return Fail(ErrorFromErrno(errno)) == 0;
    FromSockaddr(peer, address, port);
    return true;
}

// May take fewer bytes than asked, as the socket's buffer allows; the caller sends the rest later,
// starting at data plus the returned count.
long Send(SOCKET s, const void* data, std::size_t length)
{
    const auto n = ::send(s, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0)
        return n;
    const int error = errno;
    if (StillConnecting(s, error))
        return Fail(WSAENOTCONN);
    return Fail(ErrorFromErrno(error));
}

long SendFile(SOCKET s, int fd, std::int64_t& offset, std::size_t length)
{
    // sendfile takes no MSG_NOSIGNAL: SIGPIPE is held back for this thread
    // during the call, and one it raised is taken off again.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    // A SIGPIPE that was already pending belongs to someone else and must survive, so it is noted
    // before the call.
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    // sendfile reads from and advances this copy, leaving the file's own position alone. From
    // offset 1000, sending 500 bytes makes it 1500; on failure the caller's offset stays as it
    // was.
    off_t at = static_cast<off_t>(offset);
    const auto n = ::sendfile(s, fd, &at, length);
    const int error = n < 0 ? errno : 0;
    if (error == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
        const timespec none{0, 0};
        // The zero timeout takes the pending signal without waiting. It must be gone before the
        // old mask returns, or it would be delivered then.
        sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n >= 0) {
        offset = at;
        return n;
    }
    if (StillConnecting(s, error))
        return Fail(WSAENOTCONN);
    return Fail(ErrorFromErrno(error));
}

// Returns 0 when the peer has closed its side. Reading also re-arms the read notification; peeking
// does not, because it leaves the data in place, and a listener is re-armed by Accept instead.
long Recv(SOCKET s, void* data, std::size_t length, bool peek)
{
    const auto n = ::recv(s, data, length, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    const int error = n < 0 ? errno : 0;
    const auto watch = Find(s);
    if (watch && !peek && !watch->listening) {
        watch->readArmed = true;
        // Until the connection stands, only the armed mark is set; Connect enables the notifier
        // itself when it succeeds at once.
        if (watch->connected)
            watch->readable->setEnabled(true);
    }
    if (n >= 0)
        return n;
    if (StillConnecting(s, error, watch.get()))
        return Fail(WSAENOTCONN);
    return Fail(ErrorFromErrno(error));
}

// Returns when the socket is writable or stop() says so, without telling which. An error or
// hang-up also ends the first poll, so the caller learns the real state from its next send.
void WaitWritable(SOCKET s, const std::function<bool()>& stop)
{
    pollfd probe{s, POLLOUT, 0};
    if (::poll(&probe, 1, 0) > 0 || stop())
        return;
    bool ready = false;
    QSocketNotifier notifier(s, QSocketNotifier::Write);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        ready = true;
        // The socket stays writable, so an enabled notifier would fire again and again until the
        // wait ends.
        notifier.setEnabled(false);
    });
    WaitUntil([&] { return ready || stop(); });
}

// The result is in network order, as IpAddress::FromV4 expects; 0xFFFFFFFF marks a text that
// cannot be read.
std::uint32_t InetAddr(const std::string& text)
{
    return ::inet_addr(text.c_str());
}

std::string HostName()
{
    char name[256] = {};
    // One byte less than the buffer is offered, so the last one stays zero and ends the text in
    // any case.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace platform::sock
