#include "platform/Wait.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

namespace platform {

void WaitUntil(const std::function<bool()>& done)
{
    if (done())
        return;
    // Constructing a loop gives a plain thread its event dispatcher.
    QEventLoop loop;
    while (!done())
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void EnsureEventDispatcher()
{
    if (!QAbstractEventDispatcher::instance())
        QEventLoop makesOne; // the dispatcher stays with the thread
}

void ProcessPendingEvents()
{
    QEventLoop loop;
    loop.processEvents(QEventLoop::AllEvents);
}

void WakeThread(QThread* thread)
{
    if (!thread)
        return;
    if (auto* dispatcher = QAbstractEventDispatcher::instance(thread))
        dispatcher->wakeUp();
}

} // namespace platform
