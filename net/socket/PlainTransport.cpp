/*
 * Makes one socket call per request and turns its return value into a Result. Negative returns go
 * through Failure, which separates "try again later" from real errors and passes on the direction
 * to wait for.
 */
#include "net/socket/Transport.h"

namespace sock = platform::sock;

namespace {

TTransport::Result Failure(TTransport::Want want)
{
    const int error = sock::WSAGetLastError();
    if (error == sock::WSAEWOULDBLOCK)
        return {TTransport::Result::WouldBlock, 0, want, 0};
    return {TTransport::Result::Error, 0, want, error};
}

} // namespace

TTransport::Result TPlainTransport::Receive(char* data, std::size_t length)
{
    const long n = sock::Recv(socket_, data, length);
    if (n > 0)
        return {Result::Done, static_cast<std::size_t>(n)};
    // Zero means the peer has ended its stream, provided that length was not 0.
    if (n == 0)
        return {Result::Closed};
    return Failure(Want::Read);
}

TTransport::Result TPlainTransport::SendFile(int fd, std::int64_t& offset, std::size_t length)
{
    const long n = sock::SendFile(socket_, fd, offset, length);
    // Unlike in Send, zero counts as Done here, so a caller must expect a count of 0.
    if (n >= 0)
        return {Result::Done, static_cast<std::size_t>(n)};
    return Failure(Want::Write);
}

TTransport::Result TPlainTransport::Send(const char* data, std::size_t length)
{
    const long n = sock::Send(socket_, data, length);
    if (n > 0)
        return {Result::Done, static_cast<std::size_t>(n)};
    // Reported as Done, zero would make SendBuffer loop without progress; as WouldBlock it makes
    // it wait.
    if (n == 0)
        return {Result::WouldBlock, 0, Want::Write};
    return Failure(Want::Write);
}
