#pragma once
// What the parts of the socket service share: the last-error slot, the
// watch that turns a socket's readiness into notifications, and the
// connection tests. Not for use outside platform/.
#include <QSocketNotifier>

#include <memory>

#include "platform/Messages.h"
#include "platform/Sockets.h"

namespace platform::sock::detail {

// Sets this thread's last error and answers -1, the value of a failed call.
int Fail(int wsaError);

// One watched socket. Its notifiers live on the thread that registered it.
struct Watch {
    SOCKET s = INVALID_SOCKET;
    Registration id = 0;
    HWND window = 0;
    std::uint32_t msg = 0;
    std::uint16_t events = 0;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
    bool readArmed = true;   // a read notification may be posted
    bool acceptArmed = true; // an accept notification may be posted
    bool closePosted = false;
    bool listening = false;
    bool released = false;  // CloseSocket has let go of the socket
    bool connected = false; // a connection is (or was) established

    ~Watch();

    // Readiness is itself an event of the window's thread, so the
    // notification is handed to the window at once rather than queued
    // behind a second trip through the event loop. Outcomes known inside a
    // call (an immediate connect result) are queued, so they arrive only
    // when the caller waits, as any notification does.
    void Deliver(std::uint16_t event, int error) const
    {
        if (events & event)
            SendMessage(window, msg, static_cast<WPARAM>(id), MakeLParam(event, static_cast<std::uint16_t>(error)));
    }
    void Post(std::uint16_t event, int error) const
    {
        if (events & event)
            PostMessage(window, msg, static_cast<WPARAM>(id), MakeLParam(event, static_cast<std::uint16_t>(error)));
    }
};

// The watch of a socket, if it is registered.
std::shared_ptr<Watch> Find(SOCKET s);

// Takes the socket's watch out of the registry (CloseSocket).
std::shared_ptr<Watch> Release(SOCKET s);

bool IsConnected(SOCKET s);

// A socket whose connection is still being made answers EAGAIN to send and
// recv; to the caller it is simply not connected.
bool StillConnecting(SOCKET s, int error, const Watch* watch);
bool StillConnecting(SOCKET s, int error);

} // namespace platform::sock::detail
