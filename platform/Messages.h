#pragma once
// Message windows on the Qt event loop: an invisible object that receives
// numbered messages posted to its handle from any thread, and window timers
// that arrive as WM_TIMER messages. A message is always handled on the thread
// that created the window, when that thread pumps its event loop.
#include <QObject>

#include <cstdint>
#include <functional>
#include <unordered_map>

using HWND = std::uintptr_t; // 0 is no window; handles are never reused
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

constexpr std::uint32_t WM_TIMER = 0x0113;
constexpr std::uint32_t WM_SYSCOMMAND = 0x0112;
constexpr std::uint32_t WM_USER = 0x0400;
constexpr WPARAM SC_MINIMIZE = 0xF020;

struct TMessage {
    std::uint32_t Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

constexpr std::uint16_t LoWord(LPARAM v)
{
    return static_cast<std::uint16_t>(static_cast<std::uintptr_t>(v) & 0xFFFF);
}
constexpr std::uint16_t HiWord(LPARAM v)
{
    return static_cast<std::uint16_t>((static_cast<std::uintptr_t>(v) >> 16) & 0xFFFF);
}
constexpr LPARAM MakeLParam(std::uint16_t lo, std::uint16_t hi)
{
    return static_cast<LPARAM>((static_cast<std::uint32_t>(hi) << 16) | lo);
}

class TMessageWindow : public QObject {
public:
    using Handler = std::function<void(TMessage&)>;

    // The handler sees every message and timer tick of this window. It must
    // not destroy the window from inside itself.
    explicit TMessageWindow(Handler handler);
    ~TMessageWindow() override;

    HWND Handle() const { return handle_; }

    // Window timers: (re)starts timer id with the given period; a period of
    // 0 or below stops it. Ticks arrive as WM_TIMER with WParam = id. False
    // when the platform refuses the timer (called off the window's thread).
    bool SetTimer(WPARAM id, int milliseconds);
    void KillTimer(WPARAM id);

    // Hands a message to the handler at once (the window's own thread).
    void Dispatch(TMessage& message);

protected:
    bool event(QEvent* e) override;
    void timerEvent(QTimerEvent* e) override;

private:
    Handler handler_;
    HWND handle_;
    std::unordered_map<WPARAM, int> timers_; // id -> Qt timer id
};

namespace platform {

// Queues a message for a window from any thread and wakes its thread.
// Returns false when no window has this handle (any more).
bool PostMessage(HWND window, std::uint32_t msg, WPARAM wParam, LPARAM lParam);

// Delivers a message at once; only on the window's own thread.
LRESULT SendMessage(HWND window, std::uint32_t msg, WPARAM wParam, LPARAM lParam);

// QObject::deleteLater for the platform's own objects: like PostMessage it
// posts into a thread's event queue, which other threads post into too.
void DeleteLater(QObject* object);

} // namespace platform
