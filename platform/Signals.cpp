/*
 * Receives the stop signals as readable data on a descriptor, which a Qt notifier turns into
 * handler calls on the constructing thread's event loop.
 */
#include "platform/Signals.h"

#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <system_error>

#include "platform/Wait.h"

namespace platform {

namespace {

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

TStopSignals::TStopSignals(std::function<void(int)> handler) : handler_(std::move(handler))
{
    // Blocked before the descriptor exists, so a signal arriving in between stays pending instead
    // of ending the process.
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "signalfd");
    EnsureEventDispatcher();
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        signalfd_siginfo info{};
        // Several signals may be waiting; the non-blocking read fails once they are drained, which
        // ends the loop.
        while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (handler_)
                handler_(static_cast<int>(info.ssi_signo));
        }
    });
}

TStopSignals::~TStopSignals()
{
    // The notifier goes first, as it watches the descriptor closed next.
    notifier_.reset();
    ::close(fd_);
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace platform
