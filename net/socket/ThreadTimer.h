#pragma once
// TThreadTimer: a timer on a hidden window of its own, on the thread that
// made it. While Enabled, with a non-zero Interval and an OnTimer handler,
// OnTimer fires every Interval ms on that thread. An exception from the
// handler goes to the application's standard report.
//
// The setters act only on a change; each one that (re)starts the platform
// timer raises Exception "No Timer" when the platform refuses it (as it
// does for a timer started from a thread other than the timer's own).
#include <cstdint>
#include <memory>

#include "platform/Component.h"
#include "platform/Messages.h"

class TThreadTimer : public TComponent {
public:
    explicit TThreadTimer(TComponent* owner);
    ~TThreadTimer() override;

    std::uint32_t Interval() const { return interval_; }
    void SetInterval(std::uint32_t milliseconds);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool on);
    void SetOnTimer(TNotifyEvent handler);

protected:
    virtual void Timer();

private:
    void UpdateTimer();
    void Wndproc(TMessage& message);

    std::uint32_t interval_ = 1000;
    bool enabled_ = true;
    TNotifyEvent onTimer_;
    std::unique_ptr<TMessageWindow> timerWindow_;
};
