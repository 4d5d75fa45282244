#pragma once
// Socket failures: the exception classes of the socket layer, the kind each
// failure is of, and the table of readable texts for platform error numbers.
//
// The text of a failure is exact and meant for people ("10061:Connection
// refused", "Connection Timed out"); code that must react to a failure
// branches on its Kind, never on the text.
#include <cstdint>
#include <string>

#include "platform/Exceptions.h"

enum class TSockErrorKind {
    TimeOut,   // a wait ran out of time
    Cancelled, // Cancel (or Abort) ended the operation
    Lookup,    // the host name gave no address
    Refused,   // the connection attempt failed (refused, unreachable)
    Closed,    // the connection is gone or was never there (reset, not connected)
    Protocol,  // the peer broke the framing (a line too long, a bad reply code)
    Tls,       // the secure layer failed
    Other,
};

class ESockError : public Exception {
public:
    // errorNo: the platform error number behind the failure when there is
    // one (10061 behind "Connection Failed"), else 0.
    explicit ESockError(const std::string& message, TSockErrorKind kind = TSockErrorKind::Other, int errorNo = 0)
        : Exception(message), kind_(kind), errorNo_(errorNo)
    {}
    TSockErrorKind Kind() const { return kind_; }
    int ErrorNo() const { return errorNo_; }

private:
    TSockErrorKind kind_;
    int errorNo_;
};

// A cancelled or timed-out send, read or transfer (Kind Cancelled or TimeOut).
class EAbortError : public ESockError {
public:
    explicit EAbortError(const std::string& message, TSockErrorKind kind = TSockErrorKind::Cancelled)
        : ESockError(message, kind)
    {}
};

namespace socket_errors {

// "10061:Connection refused" for a number of the table, "Unknown Error No. N"
// for any other, and an empty text for 0.
std::string Text(int errorNo);

// The kind of failure a platform error number stands for.
TSockErrorKind KindOf(int errorNo);

} // namespace socket_errors
