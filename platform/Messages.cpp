#include "platform/Messages.h"

#include "platform/Wait.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimerEvent>

#include <atomic>
#include <mutex>

// Qt's event queue orders a post before its delivery with locks that the
// thread sanitizer cannot see (Qt is not built with it); the event is
// handed over explicitly for it. Posts into one thread's queue are ordered
// by that same invisible lock, so each of ours is made under postLock.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define NOSTREL_HANDOVER_POST(address) __tsan_release(address)
#define NOSTREL_HANDOVER_TAKE(address) __tsan_acquire(address)
#else
#define NOSTREL_HANDOVER_POST(address)
#define NOSTREL_HANDOVER_TAKE(address)
#endif

namespace {

const QEvent::Type kPostedMessage = static_cast<QEvent::Type>(QEvent::registerEventType());

class PostedMessageEvent : public QEvent {
public:
    explicit PostedMessageEvent(const TMessage& m) : QEvent(kPostedMessage), message(m) {}
    TMessage message;
};

// Handles are looked up under one lock so that a post from another thread
// never reaches a window that is being destroyed.
std::mutex registryLock;
// Held around every post of ours into a Qt event queue, taken after
// registryLock. It is what orders the posts for the thread sanitizer; Qt
// orders them anyway.
std::mutex postLock;
std::unordered_map<HWND, TMessageWindow*>& Registry()
{
    static std::unordered_map<HWND, TMessageWindow*> windows;
    return windows;
}
std::atomic<HWND> nextHandle{1};

} // namespace

TMessageWindow::TMessageWindow(Handler handler) : handler_(std::move(handler)), handle_(nextHandle++)
{
    platform::EnsureEventDispatcher();
    std::lock_guard lock(registryLock);
    Registry()[handle_] = this;
}

TMessageWindow::~TMessageWindow()
{
    std::lock_guard lock(registryLock);
    Registry().erase(handle_);
    // Qt drops the events still queued for this object when it is destroyed.
}

bool TMessageWindow::SetTimer(WPARAM id, int milliseconds)
{
    KillTimer(id);
    if (milliseconds <= 0)
        return true;
    const int timer = startTimer(milliseconds, Qt::PreciseTimer);
    if (timer == 0)
        return false;
    timers_[id] = timer;
    return true;
}

void TMessageWindow::KillTimer(WPARAM id)
{
    auto it = timers_.find(id);
    if (it == timers_.end())
        return;
    killTimer(it->second);
    timers_.erase(it);
}

bool TMessageWindow::event(QEvent* e)
{
    NOSTREL_HANDOVER_TAKE(e);
    if (e->type() != kPostedMessage)
        return QObject::event(e);
    Dispatch(static_cast<PostedMessageEvent*>(e)->message);
    return true;
}

void TMessageWindow::Dispatch(TMessage& message)
{
    if (handler_)
        handler_(message);
}

void TMessageWindow::timerEvent(QTimerEvent* e)
{
    for (const auto& [id, qtId] : timers_) {
        if (qtId == e->timerId()) {
            TMessage message{WM_TIMER, id, 0, 0};
            if (handler_)
                handler_(message);
            return;
        }
    }
}

namespace platform {

bool PostMessage(HWND window, std::uint32_t msg, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard lock(registryLock);
    auto it = Registry().find(window);
    if (it == Registry().end())
        return false;
    auto* event = new PostedMessageEvent(TMessage{msg, wParam, lParam, 0});
    NOSTREL_HANDOVER_POST(event);
    std::lock_guard posting(postLock);
    QCoreApplication::postEvent(it->second, event);
    return true;
}

void DeleteLater(QObject* object)
{
    std::lock_guard posting(postLock);
    object->deleteLater();
}

LRESULT SendMessage(HWND window, std::uint32_t msg, WPARAM wParam, LPARAM lParam)
{
    TMessageWindow* target = nullptr;
    {
        std::lock_guard lock(registryLock);
        auto it = Registry().find(window);
        if (it == Registry().end())
            return 0;
        target = it->second;
    }
    Q_ASSERT(target->thread() == QThread::currentThread());
    TMessage message{msg, wParam, lParam, 0};
    target->Dispatch(message);
    return message.Result;
}

} // namespace platform
