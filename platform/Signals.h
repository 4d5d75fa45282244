#pragma once
// The stop signals, SIGTERM, SIGINT and SIGHUP, as an event of the
// thread that asks for them: the handler runs in that thread's event loop,
// never inside a signal handler, so it may do anything.
//
// Construct it before any other thread starts: the signals are blocked in
// the constructing thread and every thread started after it, and read from
// a signalfd, so no thread is interrupted by them.
#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform {

class TStopSignals {
public:
    explicit TStopSignals(std::function<void(int signal)> handler);
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

private:
    int fd_ = -1;
    std::function<void(int)> handler_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace platform
