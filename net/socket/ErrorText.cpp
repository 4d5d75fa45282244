/*
 * Turns a platform error number into a readable text and into a failure kind that code can branch
 * on. The two answers are worked out separately: the text comes from a constant table, the kind
 * from a switch that never consults it. A number added to one is therefore not known to the other.
 * Neither function keeps state or throws for an unknown number; each has a fallback.
 */
#include "net/socket/ErrorText.h"

#include <iterator>

namespace socket_errors {

namespace {

// The text holds no number of its own, since Text puts it in front.
struct Row {
    int number;
    const char* text;
};

// Searched in this order.
constexpr Row WinsockMessage[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Wrong protocol type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection or reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to Host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network subsystem is unavailable"},
    {10092, "Incompatible version of WINSOCK.DLL"},
    {10093, "Successful WSAStartup not yet performed"},
    {11001, "Host not found"},
    {11002, "Non-Authoritative Host not found"},
    {11003, "Non-Recoverable error: FORMERR, REFUSED, NOTIMP"},
    {11004, "Valid name, no data record of requested type"},
};
// Adding or dropping a row stops the build until this count is changed too; a number entered twice
// in place of another would still pass.
static_assert(std::size(WinsockMessage) == 50);

} // namespace

std::string Text(int errorNo)
{
    if (errorNo == 0)
        return {};
    // A plain scan from the top, so the first row with the number wins: 10054 gives
    // "10054:Connection reset by peer".
    for (const auto& row : WinsockMessage) {
        if (row.number == errorNo)
            return std::to_string(errorNo) + ":" + row.text;
    }
    return "Unknown Error No. " + std::to_string(errorNo);
}

TSockErrorKind KindOf(int errorNo)
{
    switch (errorNo) {
    case 10060: // connection timed out
        return TSockErrorKind::TimeOut;
    // An unreachable or down network or host counts as Refused too, not just an active refusal.
    case 10061:
    case 10051:
    case 10065:
    case 10064:
    case 10050:
        return TSockErrorKind::Refused;
    case 10052:
    case 10053:
    case 10054:
    case 10057:
    case 10058:
        return TSockErrorKind::Closed;
    case 11001:
    case 11002:
    case 11003:
    // The name exists here but has no address, which leaves the caller as stuck as an unknown
    // name.
    case 11004:
        return TSockErrorKind::Lookup;
    // Also takes 0 and numbers that do have a text, such as 10035, so Other does not mean the
    // number is unknown.
    default:
        return TSockErrorKind::Other;
    }
}

} // namespace socket_errors
