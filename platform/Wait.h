#pragma once
// Waiting without cost: a wait blocks in the calling thread's event loop
// until an event arrives (a posted message, a socket, a timer, user input),
// runs what arrived, and tests its condition again. It never spins and never
// sleeps for a fixed time.
//
// Whoever changes a waited-for condition from outside the waiting thread's
// events (another thread setting a flag) must call WakeThread for it, or
// the waiter only sees the change at its next event.
#include <functional>

class QThread;

namespace platform {

// Runs the calling thread's events until done() is true. Works on the main
// thread, on a QThread and on a plain std::thread (an event dispatcher is
// made for it on first use).
void WaitUntil(const std::function<bool()>& done);

// Gives the calling thread an event dispatcher if it has none yet, so that
// timers and posted events made before its first wait work.
void EnsureEventDispatcher();

// Runs the pending events of the calling thread once, without blocking.
void ProcessPendingEvents();

// Wakes a thread blocked in WaitUntil so that it tests its condition again.
// Safe from any thread; a thread that is not waiting just sees one
// spurious wake-up.
void WakeThread(QThread* thread);

} // namespace platform
