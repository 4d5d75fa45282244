#pragma once
// A timer component: while enabled, OnTimer runs every Interval ms on the
// thread that owns the timer. An interval of 0 never fires. An exception
// that escapes OnTimer goes to the application's standard report.
#include <QTimer>

#include "platform/Component.h"

class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* owner);
    ~TTimer() override;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool on);
    int Interval() const { return interval_; }
    void SetInterval(int milliseconds);

    TNotifyEvent OnTimer;

private:
    void Update();
    QTimer timer_;
    bool enabled_ = true;
    int interval_ = 1000;
};
