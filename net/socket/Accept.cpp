// TPowersock::Accept: the accepting step of a listening component.
#include "net/socket/Powersock.h"

#include "platform/Wait.h"

namespace sock = platform::sock;

sock::SOCKET TPowersock::Accept()
{
    StatusMessage(4, "Accepting");
    // Blocks in the event loop: the accept notification (or a cancel) wakes it.
    platform::WaitUntil([this] { return FAsyncDone || FCancelRequested; });
    if (FCancelRequested)
        throw ESockError("Accepting Canceled", TSockErrorKind::Cancelled);
    // Each accept waits for a notification of its own.
    FAsyncDone = false;
    if (!FLastEventOk)
        throw ESockError("Error creating Data Connection");
    const sock::SOCKET accepted = sock::Accept(socketHandle_);
    if (accepted == sock::INVALID_SOCKET)
        RaiseSocketError(sock::WSAGetLastError());
    std::uint16_t port = 0;
    sock::PeerAddress(accepted, remoteIp_, port);
    remoteAddress_.address = remoteIp_.V4();
    remoteAddress_.port = static_cast<std::uint16_t>((port >> 8) | (port << 8));
    return accepted;
}
