// Switching the socket component's transport, on memory streams: a
// handshake waited for under the time-out, bytes a transport holds told as
// a read notification, and a switch refused while received bytes wait
// unread.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket/Powersock.h"
#include "tests/support/SocketFixture.h"

using testing_support::ErrorOf;
using testing_support::MemoryStream;
using testing_support::SocketTest;
using testing_support::Soon;
using testing_support::WaitFor;

namespace {

TEST_F(SocketTest, StartTransportWaitsForTheHandshakeUnderTheTimeOut)
{
    // The stream's Start takes "HELLO\n" first (a handshake in miniature),
    // which comes only once the switch waits for it.
    const auto same = [](std::unique_ptr<TTransport> current) { return current; };
    MemoryStream stream;
    stream.Silent();
    stream.ExpectHandshake("HELLO\n");
    auto c = Connected(stream, 300);
    Soon(0, [&] { stream.Append("HELLO\nafter\n"); });
    c->StartTransport(same);
    EXPECT_EQ(c->ReadLn(), "after\n");

    // A peer that never answers: the time-out ends the handshake.
    MemoryStream silent;
    silent.Silent();
    silent.ExpectHandshake("HELLO\n");
    auto d = Connected(silent, 300);
    try {
        d->StartTransport(same);
        ADD_FAILURE() << "no time-out";
    } catch (const EAbortError& e) {
        EXPECT_STREQ(e.what(), "Socket handshake aborted");
        EXPECT_EQ(e.Kind(), TSockErrorKind::TimeOut);
    }
}

TEST_F(SocketTest, BytesATransportHoldsAreToldAsAReadNotification)
{
    // Handing out a byte a receive, the stream holds the rest as a TLS layer
    // holds decrypted bytes: no socket will tell of them, the component must.
    MemoryStream stream("line one\nline two\nline three\n");
    stream.SetReadSize(1);
    auto c = Connected(stream);
    std::vector<std::string> lines;
    c->OnDataArrival = [&](TComponent*) {
        if (lines.size() < 2)
            lines.push_back(c->ReadLn());
    };
    EXPECT_EQ(c->ReadLn(), "line one\n");
    EXPECT_TRUE(WaitFor([&] { return lines.size() == 2; }));
    EXPECT_EQ(lines, (std::vector<std::string>{"line two\n", "line three\n"}));
}

TEST_F(SocketTest, AnySwitchOfTransportRefusesBytesAlreadyReceived)
{
    auto unconnected = MakeClient(0);
    EXPECT_EQ(ErrorOf([&] { unconnected->StartTransport([](auto t) { return t; }); }), "10057:Socket is not connected");
    // The injected line waits in the component's buffer, or, received a
    // line at a time, in the transport.
    for (const std::size_t readSize : {0, 15}) {
        SCOPED_TRACE(readSize);
        MemoryStream stream("+OK begin TLS\r\ninjected\r\n");
        stream.SetReadSize(readSize);
        auto c = Connected(stream);
        EXPECT_EQ(c->ReadLn(), "+OK begin TLS\r\n");
        bool wrapped = false;
        try {
            c->StartTransport([&](auto t) {
                wrapped = true;
                return t;
            });
            ADD_FAILURE() << "switched with bytes received";
        } catch (const ESockError& e) {
            EXPECT_EQ(e.Kind(), TSockErrorKind::Protocol);
            EXPECT_STREQ(e.what(), "Data received before the transport switch");
        }
        EXPECT_FALSE(wrapped);
    }
}

} // namespace
