#pragma once
// What the socket component reads from and writes to.
//
// The component (TPowersock) owns its socket, its registration for
// notifications and its waits; a transport only moves bytes. Every
// connection starts on a TPlainTransport over the socket (or, for tests, on
// a transport handed to TPowersock::StartOn, with no socket); once connected,
// TPowersock::StartTransport can put a transport that wraps the current one
// (a TLS layer) in its place. From then on every read and write of the
// component, with its counters, status reports, time-outs and Cancel, goes
// through the new transport unchanged.
//
// Contract of a transport:
// - It never blocks. Receive, Send and Start do what they can at once and
//   say what they wait for: Result::WouldBlock with Want::Read (the socket
//   must become readable) or Want::Write (it must take more bytes). A read
//   that needs a write, and the reverse, say so through `want`; the
//   component waits for that readiness, under its TimeOut and Cancel, and
//   calls again.
// - Receive: Done with count > 0 bytes written to `data`; WouldBlock; Closed
//   when the peer has ended the stream and nothing is left; Error with a
//   Winsock error number (10057 when the socket is not connected).
// - Send: Done with the count of the caller's bytes taken (> 0); WouldBlock;
//   Closed; Error. Bytes taken are never lost: what a transport has taken
//   but could not yet write to the socket (TLS records) it writes at its
//   next call of any kind, and until those are out Receive and Start answer
//   WouldBlock with Want::Write.
// - HasPending: true while Receive can give bytes without the socket
//   becoming readable again (plaintext the TLS layer already holds). The
//   component asks before every wait for readability, and after a receive
//   that leaves bytes pending it posts itself a read notification, so that
//   OnDataArrival and waiting readers see them.
// - Start: drives what must happen before data flows (a handshake): Done
//   when ready, else as Receive. The plain transport is ready at once.
// - Close: the connection is about to be closed; say goodbye if the
//   protocol has one (TLS close_notify), best effort, without waiting. The
//   component closes the socket itself afterwards: gracefully when Close
//   answers true (a goodbye was sent, and a reset would discard it before
//   the peer reads it), else as it always does.
// - Failures of the transport's own (a bad certificate, a broken record)
//   are raised as ESockError with a kind of their own (TSockErrorKind::Tls)
//   from any call; the socket's own errors come back as Result::Error.
// - SendFile: only where SendsFiles() is true (a transport that adds a
//   protocol of its own, TLS, cannot): sends up to length bytes of the open
//   file fd from offset straight from the file, moving offset on; as Send,
//   and Done with count 0 when the file has no more bytes.
// - All calls come from the component's thread.
#include <cstddef>
#include <cstdint>

#include "platform/Sockets.h"

class TTransport {
public:
    enum class Want { Read, Write };
    struct Result {
        enum Status { Done, WouldBlock, Closed, Error };
        Status status = Done;
        std::size_t count = 0;  // Done: bytes moved
        Want want = Want::Read; // WouldBlock: the readiness to wait for
        int error = 0;          // Error: a Winsock error number
    };

    virtual ~TTransport() = default;

    virtual Result Receive(char* data, std::size_t length) = 0;
    virtual Result Send(const char* data, std::size_t length) = 0;
    virtual bool HasPending() const { return false; }
    virtual Result Start() { return {}; }
    virtual bool Close() { return false; }
    virtual bool SendsFiles() const { return false; }
    virtual Result SendFile(int, std::int64_t&, std::size_t)
    {
        return {Result::Error, 0, Want::Write, platform::sock::WSAEOPNOTSUPP};
    }
};

// The socket service's TCP socket, unwrapped. It does not own the socket.
class TPlainTransport : public TTransport {
public:
    explicit TPlainTransport(platform::sock::SOCKET socket) : socket_(socket) {}

    Result Receive(char* data, std::size_t length) override;
    Result Send(const char* data, std::size_t length) override;
    bool SendsFiles() const override { return true; }
    Result SendFile(int fd, std::int64_t& offset, std::size_t length) override;

private:
    platform::sock::SOCKET socket_;
};
