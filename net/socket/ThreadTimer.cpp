/*
 * Turns the WM_TIMER messages of a private window into OnTimer calls. The setters store their
 * value and go through UpdateTimer, the one place that starts the platform timer; its messages
 * then reach Wndproc, which runs Timer under Guarded. A single timer id, 1, is used throughout.
 */
#include "net/socket/ThreadTimer.h"

#include <algorithm>
#include <cstdint>

#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "platform/Wait.h"

TThreadTimer::TThreadTimer(TComponent* owner)
    : TComponent(owner), timerWindow_(std::make_unique<TMessageWindow>([this](TMessage& m) { Wndproc(m); }))
{}

TThreadTimer::~TThreadTimer()
{
    MarkDestroying();
    enabled_ = false;
    timerWindow_->KillTimer(1);
}

void TThreadTimer::SetInterval(std::uint32_t milliseconds)
{
    if (milliseconds == interval_)
        return;
    interval_ = milliseconds;
    UpdateTimer();
}

void TThreadTimer::SetEnabled(bool on)
{
    if (on == enabled_)
        return;
    enabled_ = on;
    UpdateTimer();
}

void TThreadTimer::SetOnTimer(TNotifyEvent handler)
{
    onTimer_ = std::move(handler);
    UpdateTimer();
}

void TThreadTimer::Timer()
{
    if (onTimer_)
        onTimer_(this);
}

void TThreadTimer::UpdateTimer()
{
    // Killed first in every case, so a new interval or handler restarts the period, and a timer
    // that may not run is simply left stopped.
    timerWindow_->KillTimer(1);
    if (interval_ == 0 || !enabled_ || !onTimer_)
        return;
    // A plain thread gets its event dispatcher at its first wait; a timer
    // set before that would be refused.
    platform::EnsureEventDispatcher();
    if (!timerWindow_->SetTimer(1, static_cast<int>(std::min<std::uint32_t>(interval_, INT32_MAX))))
        throw Exception("No Timer");
}

void TThreadTimer::Wndproc(TMessage& message)
{
    if (message.Msg == WM_TIMER)
        Guarded([this] { Timer(); });
}
