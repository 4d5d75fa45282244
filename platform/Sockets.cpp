#include "platform/Sockets.h"

#include <QSocketNotifier>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Wait.h"

namespace platform::sock {

namespace {

thread_local int lastError = 0;
// Deliveries running on this thread: a notifier whose activation is on the
// stack must not be deleted there and then.
thread_local int activeDeliveries = 0;

int Fail(int wsaError)
{
    lastError = wsaError;
    return -1;
}

// One watched socket. Its notifiers live on the thread that registered it.
struct Watch {
    SOCKET s = INVALID_SOCKET;
    Registration id = 0;
    HWND window = 0;
    std::uint32_t msg = 0;
    std::uint16_t events = 0;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
    bool readArmed = true;   // a read notification may be posted
    bool acceptArmed = true; // an accept notification may be posted
    bool closePosted = false;
    bool listening = false;
    bool released = false;  // CloseSocket has let go of the socket
    bool connected = false; // a connection is (or was) established

    ~Watch()
    {
        if (activeDeliveries == 0)
            return;
        // A handler closed the socket from inside a notification: one of
        // these notifiers may be the one whose activation is running.
        for (auto* notifier : {readable.release(), writable.release()}) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }

    // Readiness is itself an event of the window's thread, so the
    // notification is handed to the window at once rather than queued
    // behind a second trip through the event loop. Outcomes known inside a
    // call (an immediate connect result) are queued, so they arrive only
    // when the caller waits, as any notification does.
    void Deliver(std::uint16_t event, int error) const
    {
        if (events & event)
            SendMessage(window, msg, static_cast<WPARAM>(id), MakeLParam(event, static_cast<std::uint16_t>(error)));
    }
    void Post(std::uint16_t event, int error) const
    {
        if (events & event)
            PostMessage(window, msg, static_cast<WPARAM>(id), MakeLParam(event, static_cast<std::uint16_t>(error)));
    }
};

std::mutex watchLock;
std::atomic<Registration> nextRegistration{1};
std::unordered_map<SOCKET, std::shared_ptr<Watch>>& Watches()
{
    static std::unordered_map<SOCKET, std::shared_ptr<Watch>> watches;
    return watches;
}

std::shared_ptr<Watch> Find(SOCKET s)
{
    std::lock_guard lock(watchLock);
    auto it = Watches().find(s);
    return it == Watches().end() ? nullptr : it->second;
}

int PendingError(SOCKET s)
{
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// The socket became readable: tell data, a closed peer or a pending
// connection apart and deliver what is due. The notifier stays on while
// what it told is being dealt with (the usual case: the reader takes the
// bytes at once) and goes off only when it has nothing new to tell, until
// the next Recv or Accept turns it on again; level-triggered readiness
// would otherwise fire again and again.
void OnReadable(Watch& w)
{
    if (w.listening) {
        if (w.acceptArmed) {
            w.acceptArmed = false;
            w.Deliver(FD_ACCEPT, 0);
        } else {
            w.readable->setEnabled(false);
        }
        return;
    }
    // Readable with a read notification due: tell it without asking how
    // much is queued. If it was only the peer's close, the reader's Recv
    // sees that, and the close notification follows at the next activation.
    // After the close only bytes still queued are worth telling.
    int queued = 1;
    if (w.closePosted)
        ::ioctl(w.s, FIONREAD, &queued);
    if (w.readArmed && queued > 0) {
        w.readArmed = false;
        w.Deliver(FD_READ, 0);
        return;
    }
    if (!w.closePosted) {
        pollfd probe{w.s, POLLRDHUP, 0};
        ::poll(&probe, 1, 0);
        if (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            w.closePosted = true;
            w.Deliver(FD_CLOSE, ErrorFromErrno(PendingError(w.s)));
            return;
        }
    }
    w.readable->setEnabled(false);
}

void OnConnectDone(Watch& w)
{
    w.writable->setEnabled(false);
    const int error = ErrorFromErrno(PendingError(w.s));
    if (error == 0) {
        w.connected = true;
        w.readable->setEnabled(true);
    }
    w.Deliver(FD_CONNECT, error);
}

bool IsConnected(SOCKET s)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// A socket whose connection is still being made answers EAGAIN to send and
// recv; to the caller it is simply not connected.
bool StillConnecting(SOCKET s, int error, const Watch* watch)
{
    if (error != EAGAIN && error != EWOULDBLOCK)
        return false;
    if (watch)
        return !watch->listening && !watch->connected;
    return !IsConnected(s);
}

bool StillConnecting(SOCKET s, int error)
{
    if (error != EAGAIN && error != EWOULDBLOCK)
        return false;
    return StillConnecting(s, error, Find(s).get());
}

std::mutex serviceLock;
int startups = 0;

Resolver& CurrentResolver()
{
    static Resolver resolver;
    return resolver;
}
std::mutex resolverLock;
std::mutex lookupLock;
std::unordered_map<std::uintptr_t, std::uint32_t>& LookupResults()
{
    static std::unordered_map<std::uintptr_t, std::uint32_t> results;
    return results;
}
std::atomic<std::uintptr_t> nextLookup{1};

std::optional<std::uint32_t> SystemResolve(const std::string& name, int& error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        switch (rc) {
        case EAI_AGAIN:
            error = WSATRY_AGAIN;
            break;
        case EAI_FAIL:
            error = WSANO_RECOVERY;
            break;
        case EAI_NODATA:
            error = WSANO_DATA;
            break;
        default:
            error = WSAHOST_NOT_FOUND;
            break;
        }
        return std::nullopt;
    }
    const auto address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return address;
}

} // namespace

int ErrorFromErrno(int error)
{
    switch (error) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAEBADF;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    case EWOULDBLOCK:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEWOULDBLOCK; // a started connect is the normal answer
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
        return WSAECONNRESET;
    case EPIPE:
        return WSAENOTCONN; // a send with no connection (never made, or closed)
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETOOMANYREFS:
        return WSAETOOMANYREFS;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ELOOP:
        return WSAELOOP;
    case ENAMETOOLONG:
        return WSAENAMETOOLONG;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    case ENOTEMPTY:
        return WSAENOTEMPTY;
    case EDQUOT:
        return WSAEDQUOT;
    case ESTALE:
        return WSAESTALE;
    case EREMOTE:
        return WSAEREMOTE;
    default:
        return WSAEINVAL;
    }
}

int WSAGetLastError()
{
    return lastError;
}
void WSASetLastError(int error)
{
    lastError = error;
}

int WSAStartup(std::uint16_t version, WSAData& data)
{
    std::lock_guard lock(serviceLock);
    ++startups;
    data.wVersion = version == 0x0101 ? version : 0x0101;
    data.wHighVersion = 0x0101;
    data.szDescription = "Nostrel socket service: POSIX TCP/IPv4 sockets, readiness through the Qt event loop";
    data.szSystemStatus = "Running";
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    data.iMaxSockets = files.rlim_cur > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(files.rlim_cur);
    data.iMaxUdpDg = 0; // the service offers no datagram sockets
    return 0;
}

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

SOCKET Socket()
{
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0)
        Fail(ErrorFromErrno(errno));
    return s < 0 ? INVALID_SOCKET : s;
}

int SetLingerReset(SOCKET s)
{
    const linger reset{1, 0};
    return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0 ? 0 : Fail(ErrorFromErrno(errno));
}

int SetGracefulClose(SOCKET s)
{
    const linger graceful{0, 0};
    return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &graceful, sizeof graceful) == 0 ? 0 : Fail(ErrorFromErrno(errno));
}

int SetNoDelay(SOCKET s)
{
    const int on = 1;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : Fail(ErrorFromErrno(errno));
}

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

Registration AsyncSelect(SOCKET s, HWND window, std::uint32_t msg, std::uint16_t events)
{
    if (s < 0) {
        Fail(WSAENOTSOCK);
        return 0;
    }
    std::lock_guard lock(watchLock);
    if (auto it = Watches().find(s); it != Watches().end()) {
        it->second->released = true;
        Watches().erase(it);
    }
    if (events == 0)
        return 0;
    auto w = std::make_shared<Watch>();
    w->s = s;
    w->id = nextRegistration++;
    w->window = window;
    w->msg = msg;
    w->events = events;
    int accepting = 0;
    socklen_t length = sizeof accepting;
    ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length);
    w->listening = accepting != 0;
    // Made off, then given the socket: a notifier is switched on only when
    // there is something to watch for.
    w->readable = std::make_unique<QSocketNotifier>(QSocketNotifier::Read);
    w->readable->setSocket(s);
    w->writable = std::make_unique<QSocketNotifier>(QSocketNotifier::Write);
    w->writable->setSocket(s);
    // An unconnected socket reads as hung up; watch reads only once there
    // is a connection or a listener.
    w->connected = !w->listening && IsConnected(s);
    if (w->listening || w->connected)
        w->readable->setEnabled(true);
    // The handlers hold the watch for the length of a delivery, which may
    // close the socket.
    std::weak_ptr<Watch> weak = w;
    auto deliver = [weak](void (*handler)(Watch&)) {
        ++activeDeliveries;
        if (auto held = weak.lock(); held && !held->released)
            handler(*held);
        --activeDeliveries;
    };
    QObject::connect(w->readable.get(), &QSocketNotifier::activated, [deliver] { deliver(OnReadable); });
    QObject::connect(w->writable.get(), &QSocketNotifier::activated, [deliver] { deliver(OnConnectDone); });
    const Registration id = w->id;
    Watches()[s] = std::move(w);
    return id;
}

int CloseSocket(SOCKET s)
{
    std::shared_ptr<Watch> watch;
    {
        std::lock_guard lock(watchLock);
        auto it = Watches().find(s);
        if (it != Watches().end()) {
            watch = std::move(it->second);
            watch->released = true;
            Watches().erase(it);
        }
    }
    watch.reset(); // notifiers go before the descriptor
    return ::close(s) == 0 ? 0 : Fail(ErrorFromErrno(errno));
}

int Connect(SOCKET s, std::uint32_t address, std::uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    const int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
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
        watch->writable->setEnabled(true);
        break;
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ECONNRESET:
        // The outcome of the attempt, even when known at once, is told by
        // the connect notification.
        watch->Post(FD_CONNECT, ErrorFromErrno(error));
        break;
    default:
        return Fail(ErrorFromErrno(error));
    }
    return Fail(WSAEWOULDBLOCK);
}

int Listen(SOCKET s, std::uint32_t address, std::uint16_t port, int backlog)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = address;
    // Without it a restarted server cannot bind while the connections of
    // the one before wait out their TIME_WAIT; a second live listener on the
    // same port is still refused.
    const int reuse = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // The system caps a larger backlog at its own maximum (somaxconn).
    if (backlog == kMaxBacklog)
        backlog = INT_MAX;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(s, backlog) != 0)
        return Fail(ErrorFromErrno(errno));
    if (auto watch = Find(s)) {
        // Registered before it listened: from now on it tells connections.
        watch->listening = true;
        watch->acceptArmed = true;
        watch->readable->setEnabled(true);
    }
    return 0;
}

SOCKET Accept(SOCKET listener, std::uint32_t* peerAddress, std::uint16_t* peerPort)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const SOCKET s = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int error = s < 0 ? errno : 0;
    if (auto watch = Find(listener); watch && watch->listening) {
        watch->acceptArmed = true;
        watch->readable->setEnabled(true);
    }
    if (s < 0) {
        Fail(ErrorFromErrno(error));
        return INVALID_SOCKET;
    }
    if (peerAddress)
        *peerAddress = peer.sin_addr.s_addr;
    if (peerPort)
        *peerPort = ntohs(peer.sin_port);
    return s;
}

int LocalAddress(SOCKET s, std::uint32_t& address, std::uint16_t& port)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return Fail(ErrorFromErrno(errno));
    address = local.sin_addr.s_addr;
    port = ntohs(local.sin_port);
    return 0;
}

bool PeerAddress(SOCKET s, std::uint32_t& address, std::uint16_t& port)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return Fail(ErrorFromErrno(errno)) == 0;
    address = peer.sin_addr.s_addr;
    port = ntohs(peer.sin_port);
    return true;
}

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
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    off_t at = static_cast<off_t>(offset);
    const auto n = ::sendfile(s, fd, &at, length);
    const int error = n < 0 ? errno : 0;
    if (error == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
        const timespec none{0, 0};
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

long Recv(SOCKET s, void* data, std::size_t length, bool peek)
{
    const auto n = ::recv(s, data, length, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    const int error = n < 0 ? errno : 0;
    const auto watch = Find(s);
    if (watch && !peek && !watch->listening) {
        watch->readArmed = true;
        if (watch->connected)
            watch->readable->setEnabled(true);
    }
    if (n >= 0)
        return n;
    if (StillConnecting(s, error, watch.get()))
        return Fail(WSAENOTCONN);
    return Fail(ErrorFromErrno(error));
}

void WaitWritable(SOCKET s, const std::function<bool()>& stop)
{
    pollfd probe{s, POLLOUT, 0};
    if (::poll(&probe, 1, 0) > 0 || stop())
        return;
    bool ready = false;
    QSocketNotifier notifier(s, QSocketNotifier::Write);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        ready = true;
        notifier.setEnabled(false);
    });
    WaitUntil([&] { return ready || stop(); });
}

std::uint32_t InetAddr(const std::string& text)
{
    return ::inet_addr(text.c_str());
}

std::string HostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::optional<std::uint32_t> Resolve(const std::string& name)
{
    Resolver resolver;
    {
        std::lock_guard lock(resolverLock);
        resolver = CurrentResolver() ? CurrentResolver() : Resolver(SystemResolve);
    }
    int error = 0;
    const auto address = resolver(name, error);
    if (!address)
        Fail(error ? error : WSAHOST_NOT_FOUND);
    return address;
}

void SetResolver(Resolver resolver)
{
    std::lock_guard lock(resolverLock);
    CurrentResolver() = std::move(resolver);
}

std::uintptr_t AsyncGetHostByName(HWND window, std::uint32_t msg, const std::string& name)
{
    Resolver resolver;
    {
        std::lock_guard lock(resolverLock);
        resolver = CurrentResolver() ? CurrentResolver() : Resolver(SystemResolve);
    }
    const std::uintptr_t request = nextLookup++;
    try {
        // A lookup cannot be withdrawn once started; the thread finishes on
        // its own and its answer is dropped when nobody takes it.
        std::thread([=] {
            int error = 0;
            const auto address = resolver(name, error);
            if (address) {
                std::lock_guard lock(lookupLock);
                LookupResults()[request] = *address;
            }
            const auto code = static_cast<std::uint16_t>(address ? 0 : (error ? error : WSAHOST_NOT_FOUND));
            if (!PostMessage(window, msg, request, MakeLParam(4, code))) {
                std::lock_guard lock(lookupLock);
                LookupResults().erase(request);
            }
        }).detach();
    } catch (const std::system_error&) {
        Fail(WSAENOBUFS);
        return 0;
    }
    return request;
}

std::optional<std::uint32_t> TakeLookupResult(std::uintptr_t request)
{
    std::lock_guard lock(lookupLock);
    auto it = LookupResults().find(request);
    if (it == LookupResults().end())
        return std::nullopt;
    const auto address = it->second;
    LookupResults().erase(it);
    return address;
}

} // namespace platform::sock
