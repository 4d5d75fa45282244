#pragma once
// The tests' waits in the event loop: each one has a deadline, so that a
// behaviour that never comes fails the test in seconds instead of hanging
// it. A Qt timer wakes the wait at the deadline: nothing spins or sleeps.
#include <chrono>
#include <functional>

namespace testing_support {

// Long enough for anything a test waits for on a loaded machine under a
// sanitizer, short enough that a broken behaviour fails soon.
constexpr std::chrono::milliseconds kWaitLimit{std::chrono::seconds(20)};

// Runs the calling thread's events until done() holds; false when the
// deadline passed first. Works on any thread with or without an event loop
// of its own (see platform::WaitUntil).
[[nodiscard]] bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = kWaitLimit);

// Runs the calling thread's events for a while, for a test that shows that
// something does not happen.
void RunEventsFor(std::chrono::milliseconds duration);

} // namespace testing_support
