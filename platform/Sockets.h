#pragma once
// The platform's socket service: non-blocking POSIX TCP sockets whose
// readiness arrives as posted messages at a message window, Winsock error
// numbers mapped from errno, and asynchronous host lookup giving IPv6 and
// IPv4 addresses.
//
// Notifications follow the re-enabling rules the socket component relies
// on: one read notification until the next Recv on that socket, one
// connect notification per Connect, one close notification when the peer
// has closed (also while unread data is still queued), one accept
// notification until the next Accept. A notification is posted as message
// `msg` with wParam = the registration (see AsyncSelect) and lParam =
// MakeLParam(event, error).
//
// A socket is watched on the thread that called AsyncSelect for it; Recv,
// Accept and Connect on it must run on that thread too.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Messages.h"

namespace platform::sock {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// Notification events.
constexpr std::uint16_t FD_READ = 1;
constexpr std::uint16_t FD_WRITE = 2;
constexpr std::uint16_t FD_OOB = 4;
constexpr std::uint16_t FD_ACCEPT = 8;
constexpr std::uint16_t FD_CONNECT = 16;
constexpr std::uint16_t FD_CLOSE = 32;

// The low word of a host lookup's answer (AsyncGetHostByName): the length of
// the one IPv4 address it carries. A listening socket may be watched with
// the lookup message too, and its accept notification then comes with
// FD_ACCEPT in that word, so the two must differ.
constexpr std::uint16_t kLookupAnswerLength = 4;
static_assert(kLookupAnswerLength != FD_ACCEPT);

// Winsock error numbers the service reports.
constexpr int WSAEINTR = 10004, WSAEBADF = 10009, WSAEACCES = 10013, WSAEFAULT = 10014, WSAEINVAL = 10022,
              WSAEMFILE = 10024, WSAEWOULDBLOCK = 10035, WSAEINPROGRESS = 10036, WSAEALREADY = 10037,
              WSAENOTSOCK = 10038, WSAEDESTADDRREQ = 10039, WSAEMSGSIZE = 10040, WSAEPROTOTYPE = 10041,
              WSAENOPROTOOPT = 10042, WSAEPROTONOSUPPORT = 10043, WSAESOCKTNOSUPPORT = 10044, WSAEOPNOTSUPP = 10045,
              WSAEPFNOSUPPORT = 10046, WSAEAFNOSUPPORT = 10047, WSAEADDRINUSE = 10048, WSAEADDRNOTAVAIL = 10049,
              WSAENETDOWN = 10050, WSAENETUNREACH = 10051, WSAENETRESET = 10052, WSAECONNABORTED = 10053,
              WSAECONNRESET = 10054, WSAENOBUFS = 10055, WSAEISCONN = 10056, WSAENOTCONN = 10057, WSAESHUTDOWN = 10058,
              WSAETOOMANYREFS = 10059, WSAETIMEDOUT = 10060, WSAECONNREFUSED = 10061, WSAELOOP = 10062,
              WSAENAMETOOLONG = 10063, WSAEHOSTDOWN = 10064, WSAEHOSTUNREACH = 10065, WSAENOTEMPTY = 10066,
              WSAEPROCLIM = 10067, WSAEUSERS = 10068, WSAEDQUOT = 10069, WSAESTALE = 10070, WSAEREMOTE = 10071,
              WSASYSNOTREADY = 10091, WSAVERNOTSUPPORTED = 10092, WSANOTINITIALISED = 10093, WSAHOST_NOT_FOUND = 11001,
              WSATRY_AGAIN = 11002, WSANO_RECOVERY = 11003, WSANO_DATA = 11004;

// The Winsock number for an errno value (0 for 0).
int ErrorFromErrno(int error);

// The calling thread's last socket error, as the service's calls set it.
int WSAGetLastError();
void WSASetLastError(int error);

struct WSAData {
    std::uint16_t wVersion = 0;
    std::uint16_t wHighVersion = 0;
    std::string szDescription;
    std::string szSystemStatus;
    std::uint32_t iMaxSockets = 0;
    std::uint32_t iMaxUdpDg = 0;
};

// Start-up and clean-up are counted; the service is ready between the
// first start-up and the matching last clean-up.
int WSAStartup(std::uint16_t version, WSAData& data);
int WSACleanup();
int StartupCount();

// An IPv4 or IPv6 address. The IPv4 form keeps its four bytes in network
// order at the start of bytes.
struct IpAddress {
    enum class Family { None, V4, V6 };
    Family family = Family::None;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress FromV4(std::uint32_t networkOrder);
    // The IPv4 address in network byte order; 0 for any other.
    std::uint32_t V4() const;
    bool operator==(const IpAddress&) const = default;
};
// A dotted quad (as InetAddr reads it) or an IPv6 literal, which may stand
// in brackets ("[::1]"); nothing for any other text.
std::optional<IpAddress> ParseAddress(const std::string& text);
// "127.0.0.1", "::1"; empty for no address.
std::string AddressText(const IpAddress& address);

// TCP stream socket, non-blocking and close-on-exec; INVALID_SOCKET on
// failure. The family of the addresses it will connect to or bind (IPv4
// unless told).
SOCKET Socket(IpAddress::Family family = IpAddress::Family::V4);
// Linger on with time 0: close resets the connection.
int SetLingerReset(SOCKET s);
// Linger off: close sends what is queued, then ends gracefully. An
// accepted socket inherits its listener's linger setting otherwise.
int SetGracefulClose(SOCKET s);
// Sends each write at once instead of holding a small one back until the
// peer has acknowledged the one before (Nagle's algorithm).
int SetNoDelay(SOCKET s);
// Whether the process could open count more descriptors now (it tries,
// with duplicates of s, and closes them again).
bool HaveSpareDescriptors(SOCKET s, int count);
// Registers s with window for `events` and returns the registration: a
// number never handed out again in this process, which every notification
// of this registration carries as wParam. Descriptor numbers are reused at
// once by the next socket, so a late notification is told apart by its
// registration. 0 on failure, and for events 0, which unregisters.
using Registration = std::uintptr_t;
Registration AsyncSelect(SOCKET s, HWND window, std::uint32_t msg, std::uint16_t events);
int CloseSocket(SOCKET s);

// Starts a connection to an IPv4 address (network byte order) and port
// (host order). Always answers -1 with WSAEWOULDBLOCK on success: the
// outcome, immediate or not, arrives as the connect notification.
int Connect(SOCKET s, std::uint32_t address, std::uint16_t port);
// The same for an address of either family, which must be the socket's.
int Connect(SOCKET s, const IpAddress& address, std::uint16_t port);

// Binds s to an IPv4 address (network byte order) and port (host order),
// then listens. The address may be bound again at once after an earlier
// listener on it has gone (its connections may still linger). A backlog of
// kMaxBacklog asks for the longest queue the system allows. 0 on success.
constexpr int kMaxBacklog = -1;
int Listen(SOCKET s, std::uint32_t address, std::uint16_t port, int backlog);
// The same for an address of either family, which must be the socket's.
int Listen(SOCKET s, const IpAddress& address, std::uint16_t port, int backlog);
// Takes a pending connection (non-blocking, close-on-exec) and re-enables
// the accept notification; INVALID_SOCKET with the last error set when none.
// The peer's address (network byte order) and port (host order) go to
// *peerAddress and *peerPort when given. The new socket is not watched.
SOCKET Accept(SOCKET listener, std::uint32_t* peerAddress = nullptr, std::uint16_t* peerPort = nullptr);
// The local address (network byte order; 0 for an IPv6 one) and port (host
// order) of s; -1 with the last error set when it has none.
int LocalAddress(SOCKET s, std::uint32_t& address, std::uint16_t& port);

// The peer of a connected socket: address in network byte order (0 for an
// IPv6 peer), port in host order. False when s has no peer.
bool PeerAddress(SOCKET s, std::uint32_t& address, std::uint16_t& port);
bool PeerAddress(SOCKET s, IpAddress& address, std::uint16_t& port);

// send(2) without SIGPIPE. Returns the count or -1 with the last error set:
// WSAENOTCONN on a socket with no established connection (never connected,
// still connecting, or closed), WSAEWOULDBLOCK when the send queue is full.
long Send(SOCKET s, const void* data, std::size_t length);
// sendfile(2) of up to length bytes of the open file fd from offset, which
// moves on by the count sent, without SIGPIPE. Returns the count (0 at the
// file's end) or -1 with the last error set, as Send.
long SendFile(SOCKET s, int fd, std::int64_t& offset, std::size_t length);
// recv(2); re-enables the read notification. 0 means the peer has closed;
// WSAENOTCONN on a socket with no established connection.
long Recv(SOCKET s, void* data, std::size_t length, bool peek = false);

// Blocks in the event loop until s can take more bytes, or stop() is true.
void WaitWritable(SOCKET s, const std::function<bool()>& stop);

// A dotted quad to an address in network byte order; 0xFFFFFFFF when the
// text is not one.
std::uint32_t InetAddr(const std::string& text);

// Asynchronous lookup of name. Returns a request number (never 0)
// that the completion carries as wParam: message msg to window, lParam =
// MakeLParam(kLookupAnswerLength, error) with error 0 or a Winsock number.
// The answer is fetched with TakeLookupResult. Returns 0 when no lookup
// could be started.
std::uintptr_t AsyncGetHostByName(HWND window, std::uint32_t msg, const std::string& name);
// The addresses of a completed request, IPv6 and IPv4 in the resolver's
// order (the order to try them in), once; empty when it has none.
std::vector<IpAddress> TakeLookupResult(std::uintptr_t request);

// This machine's host name; empty when the system gives none.
std::string HostName();
// Looks name up on the calling thread through the current resolver
// (blocking): its first IPv4 address; nothing with the Winsock error number
// as the last error.
std::optional<std::uint32_t> Resolve(const std::string& name);

// The resolver the lookups run; tests replace it. It runs on a thread of
// its own and may block. It returns the addresses in the order to try them,
// or none with a Winsock error number. The system's asks for both families
// and keeps its order (RFC 6724: IPv6 first where it is routed).
using AddressResolver = std::function<std::vector<IpAddress>(const std::string& name, int& error)>;
void SetAddressResolver(AddressResolver resolver); // empty: the system's resolver
// A resolver of one IPv4 address (network byte order), for tests.
using Resolver = std::function<std::optional<std::uint32_t>(const std::string& name, int& error)>;
void SetResolver(Resolver resolver); // empty: the system's resolver

} // namespace platform::sock
