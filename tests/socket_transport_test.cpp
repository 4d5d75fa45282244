// Switching the socket component's transport: a handshake waited for under
// the time-out, bytes a transport holds told as a read notification, and a
// switch refused while received bytes wait unread.
#include <gtest/gtest.h>

#include "net/socket/Powersock.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SocketFixture.h"

using testing_support::ErrorOf;
using testing_support::MemoryStream;
using testing_support::Peer;
using testing_support::ScriptedServer;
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

// A transport that takes everything the socket has at once and hands it
// out one byte a call, as a TLS layer holds decrypted bytes: the socket does
// not become readable again for what it holds.
class HoldingTransport : public TTransport {
public:
    explicit HoldingTransport(std::unique_ptr<TTransport> inner) : inner_(std::move(inner)) {}
    Result Receive(char* data, std::size_t length) override
    {
        if (held_.empty()) {
            char buffer[4096];
            const Result r = inner_->Receive(buffer, sizeof buffer);
            if (r.status != Result::Done)
                return r;
            held_.assign(buffer, r.count);
        }
        if (length == 0)
            return {Result::Done, 0};
        data[0] = held_[0];
        held_.erase(0, 1);
        return {Result::Done, 1};
    }
    Result Send(const char* data, std::size_t length) override { return inner_->Send(data, length); }
    bool HasPending() const override { return !held_.empty(); }

private:
    std::unique_ptr<TTransport> inner_;
    std::string held_;
};

TEST_F(SocketTest, BytesATransportHoldsAreToldAsAReadNotification)
{
    testing_support::Latch switched;
    ScriptedServer server([&](Peer& p) {
        switched.Wait();
        p.Send("line one\nline two\n");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    c->StartTransport(
        [](std::unique_ptr<TTransport> plain) { return std::make_unique<HoldingTransport>(std::move(plain)); });
    std::vector<std::string> lines;
    c->OnDataArrival = [&](TComponent*) {
        if (lines.size() < 2)
            lines.push_back(c->ReadLn());
    };
    switched.Release();
    // The socket tells the first line; nothing on the socket tells the
    // second, which the transport already holds.
    EXPECT_TRUE(WaitFor([&] { return lines.size() == 2; }));
    EXPECT_EQ(lines, (std::vector<std::string>{"line one\n", "line two\n"}));
}

TEST_F(SocketTest, AnySwitchOfTransportRefusesBytesAlreadyReceived)
{
    ScriptedServer server([](Peer& p) {
        p.Send("+OK begin TLS\r\ninjected\r\n");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    EXPECT_EQ(ErrorOf([&] { c->StartTransport([](auto t) { return t; }); }), "10057:Socket is not connected");
    c->Connect();
    EXPECT_EQ(c->ReadLn(), "+OK begin TLS\r\n");
    bool wrapped = false;
    try {
        c->StartTransport([&](auto t) {
            wrapped = true;
            return t;
        });
        ADD_FAILURE() << "switched with bytes in the buffer";
    } catch (const ESockError& e) {
        EXPECT_EQ(e.Kind(), TSockErrorKind::Protocol);
    }
    EXPECT_FALSE(wrapped);
}

} // namespace
