/*
 * The setters store their value and leave it to Update to start or stop the Qt timer, so setting
 * either one on a running timer begins its period afresh.
 */
#include "platform/Timer.h"

#include "platform/Application.h"

TTimer::TTimer(TComponent* owner) : TComponent(owner)
{
    // Qt's default coarse timer may be off by 5 percent, 50 ms at 1000.
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        if (OnTimer)
            Guarded([this] { OnTimer(this); });
    });
    Update();
}

TTimer::~TTimer()
{
    MarkDestroying();
    timer_.stop();
}

void TTimer::SetEnabled(bool on)
{
    enabled_ = on;
    Update();
}

void TTimer::SetInterval(int milliseconds)
{
    interval_ = milliseconds;
    Update();
}

void TTimer::Update()
{
    // A zero or negative period would make QTimer fire on every loop pass.
    if (enabled_ && interval_ > 0)
        timer_.start(interval_);
    else
        timer_.stop();
}
