#pragma once
// An in-memory connection for protocol tests, with no socket: the far
// side's bytes are what the test appends, and everything the component
// sends is kept.
//
// A MemoryStream is the test's end. Transport() makes the component's end,
// a TTransport for TPowersock::StartOn; both share one state, so the test
// reads the record even after the component has let its end go (Disconnect
// destroys it). Everything runs on the component's thread.
//
// - Input: Append adds bytes for the component to receive, at any time,
//   also from a timer while the component waits (its wait asks HasPending
//   after every batch of events). With SetReadSize(n) each Receive
//   delivers at most n bytes, so a test can cut the same input into pieces
//   of 1, 7, ... bytes.
// - The end of the input is the far side's close: once everything appended
//   has been received, Receive answers Closed. So a script that runs short
//   ends the dialogue like a server that hung up, and no test waits on a
//   stream that has nothing more to give. After Silent() it answers
//   WouldBlock instead, a peer that says nothing: the component then waits
//   for its TimeOut, a Cancel or more input, so a test that makes a stream
//   silent gives the component a TimeOut.
// - Failures: FailAt(n, error) makes the n-th operation and every one
//   after it fail with that Winsock error number; CloseAt(n) makes them
//   answer Closed: the connection is cut there. An operation is one
//   Receive, Send or Start of the component's (Operations() counts them),
//   so looping a dialogue over n = 1, 2, 3, ... cuts it at every point.
// - Send takes every byte at once; Sent() is all it took.
// - Start is done at once, unless ExpectHandshake(text) was called: then
//   it takes text from the input first, answering as Receive does while
//   the input is shorter, and with Error 10054 when other bytes come.
// - HasPending is true while appended bytes wait to be received, and the
//   expected handshake, if any, has all arrived.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/socket/Transport.h"

namespace testing_support {

class MemoryStream {
public:
    MemoryStream();
    explicit MemoryStream(std::string_view input);
    ~MemoryStream();
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    std::unique_ptr<TTransport> Transport();

    void Append(std::string_view bytes);
    void SetReadSize(std::size_t bytes); // 0: as much as the component takes
    void Silent();
    void FailAt(int operation, int winsockError);
    void CloseAt(int operation);
    void ExpectHandshake(std::string_view text);

    const std::string& Sent() const;
    int Operations() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace testing_support
