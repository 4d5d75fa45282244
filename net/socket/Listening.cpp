// The listening half of the socket component and its address queries.
#include "net/socket/Powersock.h"

#include <cstdio>

namespace sock = platform::sock;

namespace {

std::string DottedQuad(std::uint32_t networkOrder)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&networkOrder);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

// Exchanges the two bytes: 8080, 0x1F90, becomes 0x901F. The cast drops the bits that the left
// shift moves above 16.
std::uint16_t Swap(std::uint16_t port)
{
    return static_cast<std::uint16_t>((port >> 8) | (port << 8));
}

} // namespace

// The port and address are checked before any state changes. UseFamily must come before
// WatchSocket, because it may replace the socket and with it the registration. The watch is set
// before listening starts, so that the first connection is notified too.
void TPowersock::Listen(bool useLookupMessage)
{
    StatusMessage(8, "Listening");
    if (Port < 0 || Port > 65535)
        throw ESockError("Port out of range");
    sock::IpAddress address = sock::IpAddress::FromV4(0); // all interfaces
    if (!BindAddress.empty()) {
        const auto parsed = sock::ParseAddress(BindAddress);
        if (!parsed)
            throw ESockError("Invalid bind address");
        address = *parsed;
    }
    remoteAddress_ = {2, Swap(static_cast<std::uint16_t>(Port)), address.V4()};
    remoteIp_ = address;
    FAsyncDone = false;
    UseFamily(address.family);
    WatchSocket(useLookupMessage ? LookupDoneMessage : SocketNotifyMessage, sock::FD_ACCEPT);
    if (sock::Listen(socketHandle_, address, static_cast<std::uint16_t>(Port), sock::kMaxBacklog) != 0)
        RaiseSocketError(sock::WSAGetLastError());
}

// Keeps registration_ at the latest value, against which Wndproc checks each SocketNotifyMessage;
// those of another registration are dropped.
void TPowersock::WatchSocket(std::uint32_t message, std::uint16_t events)
{
    registration_ = sock::AsyncSelect(socketHandle_, NotifyWindow(), message, events);
}

// Takes over the accepted socket in place of the component's own, which is closed, even if it was
// the listener. The handle is stored first because UsePlainTransport builds on socketHandle_.
void TPowersock::AdoptSocket(sock::SOCKET accepted, const TSockAddrIn& peer)
{
    if (socketHandle_ != sock::INVALID_SOCKET)
        sock::CloseSocket(socketHandle_);
    socketHandle_ = accepted;
    UsePlainTransport();
    pendingPosted_ = false;
    // The listener may be the component's first socket, which resets on
    // close; its connections would inherit that and lose their last reply.
    sock::SetGracefulClose(socketHandle_);
    // A server writes each reply whole; holding the end of one back until
    // the client acknowledges its start only adds the client's delayed ACK
    // to every exchange.
    sock::SetNoDelay(socketHandle_);
    // Bytes left from the former socket must not be read as the new peer's.
    rx_.Clear();
    remoteAddress_ = peer;
    std::uint16_t port = 0;
    if (!sock::PeerAddress(socketHandle_, remoteIp_, port))
        remoteIp_ = sock::IpAddress::FromV4(peer.address);
    socketFamily_ = remoteIp_.family;
    isConnected_ = true;
    WatchSocket(SocketNotifyMessage, kSocketEvents);
}

// An IPv6 address does not fit the 32-bit field of remoteAddress_, so its text comes from
// remoteIp_.
std::string TPowersock::GetRemoteIP()
{
    StatusMessage(8, "Getting Remote IP");
    if (remoteIp_.family == sock::IpAddress::Family::V6)
        return sock::AddressText(remoteIp_);
    return DottedQuad(remoteAddress_.address);
}

// Looks up the host's own name and does not ask the socket, so no connection is needed; the result
// may differ from GetLocalAddress.
std::string TPowersock::GetLocalIP()
{
    StatusMessage(8, "Getting Local IP");
    const auto address = sock::Resolve(sock::HostName());
    if (!address)
        throw ESockError(SocketErrorStr(static_cast<std::uint16_t>(sock::WSAGetLastError())));
    return DottedQuad(*address);
}

// Gives the address with commas, as in "192,168,1,5". GetPortString's text can be appended
// directly, which yields the form of FTP's PORT argument.
std::string TPowersock::GetLocalAddress()
{
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    sock::LocalAddress(socketHandle_, address, port);
    std::string text = DottedQuad(address);
    for (char& c : text) {
        if (c == '.')
            c = ',';
    }
    return text;
}

// Writes the high byte first: port 8080 gives ",31,144", as 31 * 256 + 144 = 8080.
std::string TPowersock::GetPortString()
{
    const std::uint16_t port = LocalPort();
    char text[16];
    std::snprintf(text, sizeof text, ",%d,%d", port >> 8, port & 0xFF);
    return text;
}

std::uint16_t TPowersock::LocalPort()
{
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    sock::LocalAddress(socketHandle_, address, port);
    return port;
}
