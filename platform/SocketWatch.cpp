// Readiness watching: a registered socket's notifiers, and the rules by
// which its readiness becomes the notification message (one read
// notification until the next Recv, one connect notification per Connect,
// one close notification, one accept notification until the next Accept).
#include <QObject>

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/SocketDetail.h"

namespace platform::sock {

using namespace detail;

namespace {

// Deliveries running on this thread: a notifier whose activation is on the
// stack must not be deleted there and then.
thread_local int activeDeliveries = 0;

std::mutex watchLock;
std::atomic<Registration> nextRegistration{1};
std::unordered_map<SOCKET, std::shared_ptr<Watch>>& Watches()
{
    static std::unordered_map<SOCKET, std::shared_ptr<Watch>> watches;
    return watches;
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

} // namespace

namespace detail {

Watch::~Watch()
{
    if (activeDeliveries == 0)
        return;
    // A handler closed the socket from inside a notification: one of
    // these notifiers may be the one whose activation is running.
    for (auto* notifier : {readable.release(), writable.release()}) {
        notifier->setEnabled(false);
        DeleteLater(notifier);
    }
}

std::shared_ptr<Watch> Find(SOCKET s)
{
    std::lock_guard lock(watchLock);
    auto it = Watches().find(s);
    return it == Watches().end() ? nullptr : it->second;
}

std::shared_ptr<Watch> Release(SOCKET s)
{
    std::lock_guard lock(watchLock);
    auto it = Watches().find(s);
    if (it == Watches().end())
        return nullptr;
    auto watch = std::move(it->second);
    watch->released = true;
    Watches().erase(it);
    return watch;
}

bool IsConnected(SOCKET s)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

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

} // namespace detail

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

} // namespace platform::sock
