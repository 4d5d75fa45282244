/*
 * Bounds a wait in the event loop with a single-shot timer, whose flag ends the wait just as the
 * caller's condition does.
 */
#include "tests/support/Waiting.h"

#include <QTimer>

#include "platform/Wait.h"

namespace testing_support {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    // The timer needs the thread's event dispatcher before it starts.
    platform::EnsureEventDispatcher();
    bool late = false;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] { late = true; });
    timer.start(deadline);
    // late comes first: once the timer has fired, done() is not asked again and the result is
    // false.
    platform::WaitUntil([&] { return late || done(); });
    return !late;
}

void RunEventsFor(std::chrono::milliseconds duration)
{
    static_cast<void>(WaitFor([] { return false; }, duration));
}

} // namespace testing_support
