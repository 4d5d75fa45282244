/*
 * Runs the calling thread's Qt event dispatcher, made on demand, either blocking until a condition
 * holds or for one pass; WakeThread instead reaches another thread's dispatcher.
 */
#include "platform/Wait.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QThread>

namespace platform {

void WaitUntil(const std::function<bool()>& done)
{
    // A condition that already holds returns before a dispatcher is made or an event runs.
    if (done())
        return;
    EnsureEventDispatcher();
    auto* dispatcher = QAbstractEventDispatcher::instance();
    while (!done())
        dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void EnsureEventDispatcher()
{
    if (!QAbstractEventDispatcher::instance())
        QEventLoop makesOne; // the dispatcher stays with the thread
}

void ProcessPendingEvents()
{
    EnsureEventDispatcher();
    QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
}

void WakeThread(QThread* thread)
{
    if (!thread)
        return;
    // Without a dispatcher the thread has no wait to interrupt.
    if (auto* dispatcher = QAbstractEventDispatcher::instance(thread))
        dispatcher->wakeUp();
}

} // namespace platform
