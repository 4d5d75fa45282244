// The socket service's error numbers: errno mapped to Winsock's, and the
// thread's last error.
#include <cerrno>

#include "platform/SocketDetail.h"

namespace platform::sock {

namespace {

// One slot per thread, starting at 0: a failure must be read on the thread where the call failed,
// and other threads cannot overwrite it.
thread_local int lastError = 0;

} // namespace

// The constant -1 lets a caller record the error and leave in one statement, as in return
// Fail(code).
int detail::Fail(int wsaError)
{
    lastError = wsaError;
    return -1;
}

// Takes the error as an argument rather than reading errno, so it also serves values fetched with
// SO_ERROR, and callers can save errno before later calls change it.
int ErrorFromErrno(int error)
{
    switch (error) {
    // SO_ERROR gives 0 when nothing is pending; OnConnectDone relies on 0 staying 0 to recognise
    // an established connection.
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAEBADF;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    // The per-process and system-wide descriptor limits become one code, so callers cannot tell
    // them apart.
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    // On Linux EAGAIN has the same value, so this covers it too; a separate case would be a
    // duplicate label.
    case EWOULDBLOCK:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEWOULDBLOCK; // a started connect is the normal answer
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
        return WSAECONNRESET;
    case EPIPE:
        return WSAENOTCONN; // a send with no connection (never made, or closed)
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETOOMANYREFS:
        return WSAETOOMANYREFS;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ELOOP:
        return WSAELOOP;
    case ENAMETOOLONG:
        return WSAENAMETOOLONG;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    case ENOTEMPTY:
        return WSAENOTEMPTY;
    case EDQUOT:
        return WSAEDQUOT;
    case ESTALE:
        return WSAESTALE;
    case EREMOTE:
        return WSAEREMOTE;
    // An unlisted errno still yields a nonzero code, so a failure never reads as success: ENOENT
    // becomes WSAEINVAL.
    default:
        return WSAEINVAL;
    }
}

// Reading does not clear the slot, so the value means something only right after a failed call.
int WSAGetLastError()
{
    return lastError;
}
void WSASetLastError(int error)
{
    lastError = error;
}

} // namespace platform::sock
