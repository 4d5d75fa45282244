// The socket component's line and buffer I/O against peers on 127.0.0.1:
// lines cut every way, counted reads, Transaction, the line limit, the
// peer's close and reset, time-outs and cancels in a read, sends.
#include <QElapsedTimer>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket/Powersock.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SocketFixture.h"

using testing_support::ErrorOf;
using testing_support::Peer;
using testing_support::ScriptedServer;
using testing_support::SocketTest;
using testing_support::Soon;
using testing_support::WaitFor;

namespace {

// A transport over the plain one that counts the receives that brought
// bytes and opens a latch after each, so a peer can send its next piece
// only once the last one has been received on its own.
class CountingTransport : public TTransport {
public:
    CountingTransport(std::unique_ptr<TTransport> inner, testing_support::Latch& received)
        : inner_(std::move(inner)), received_(received)
    {}
    Result Receive(char* data, std::size_t length) override
    {
        const Result r = inner_->Receive(data, length);
        if (r.status == Result::Done) {
            sizes.push_back(r.count);
            received_.Release();
        }
        return r;
    }
    Result Send(const char* data, std::size_t length) override { return inner_->Send(data, length); }
    std::vector<std::size_t> sizes;

private:
    std::unique_ptr<TTransport> inner_;
    testing_support::Latch& received_;
};

// Puts a CountingTransport under the connected c.
CountingTransport* CountReceives(TPowersock& c, testing_support::Latch& received)
{
    CountingTransport* counting = nullptr;
    c.StartTransport([&](std::unique_ptr<TTransport> plain) {
        auto wrapped = std::make_unique<CountingTransport>(std::move(plain), received);
        counting = wrapped.get();
        return wrapped;
    });
    return counting;
}

TEST_F(SocketTest, LinesKeepTheirEndsAndWhatFollowsStaysQueued)
{
    testing_support::Latch switched, received;
    ScriptedServer server([&](Peer& p) {
        switched.Wait();
        p.Send("+OK ready\r\n+OK se");
        received.Wait();
        p.Send("cond\r\nbare\nRAW");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    CountReceives(*c, received);
    switched.Release();
    EXPECT_EQ(c->ReadLn(), "+OK ready\r\n");
    EXPECT_EQ(c->ReadLn(), "+OK second\r\n");
    EXPECT_EQ(c->ReadLn(), "bare\n");
    EXPECT_EQ(c->Read(3), "RAW");
}

TEST_F(SocketTest, ALineInManySmallPackets)
{
    // 3000 bytes in pieces of 10 (and one cut between CR and LF), each sent
    // only after the last was received.
    const std::string line = std::string(3001, 'x') + "\r\n";
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at + 1 < line.size(); at += 10)
        pieces.push_back(line.substr(at, std::min<std::size_t>(10, line.size() - 1 - at)));
    pieces.push_back("\n");
    testing_support::Latch switched, received;
    ScriptedServer server([&](Peer& p) {
        p.NoDelay();
        switched.Wait();
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            p.Send(pieces[i]);
            if (!received.Wait(static_cast<int>(i) + 1))
                return;
        }
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    CountingTransport* counting = CountReceives(*c, received);
    switched.Release();
    EXPECT_EQ(c->ReadLn(), line);
    EXPECT_EQ(counting->sizes.size(), pieces.size());
    EXPECT_EQ(counting->sizes.back(), 1u) << "the LF came on its own";
}

TEST_F(SocketTest, ALineTooLongIsRefusedAlsoWhenItsLineFeedComesInALaterReceive)
{
    testing_support::Latch switched, received;
    ScriptedServer server([&](Peer& p) {
        p.NoDelay();
        switched.Wait();
        p.Send(std::string(40000, 'a'));
        received.Wait();
        p.Send(std::string(30000, 'b') + "\nnext\n");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    CountReceives(*c, received);
    switched.Release();
    try {
        c->ReadLn();
        ADD_FAILURE() << "a 70 001-byte line was returned";
    } catch (const ESockError& e) {
        EXPECT_STREQ(e.what(), "Line too long");
        EXPECT_EQ(e.Kind(), TSockErrorKind::Protocol);
    }
    // The first 65 536 bytes are gone; the rest of that line and the next
    // stay queued.
    EXPECT_EQ(c->ReadLn(), std::string(70000 - 65536, 'b') + "\n");
    EXPECT_EQ(c->ReadLn(), "next\n");
}

TEST_F(SocketTest, TransactionSendsALineAndReadsTheReply)
{
    ScriptedServer server([](Peer& p) {
        p.Send(p.ReadLine() == "STAT\r\n" ? "+OK 2 320\r\n" : "-ERR\r\n");
        p.Send(p.ReadLine() == "HELO x\r\n" ? "250 fine\r\n" : "-ERR\r\n");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->ReportLevel = 1;
    std::vector<std::string> seen;
    c->OnStatus = [&](TComponent*, const std::string& text) { seen.push_back(text); };
    c->Connect();
    EXPECT_EQ(c->Transaction("STAT"), "+OK 2 320\r\n");
    EXPECT_EQ(c->LastReplyCode(), 0);
    EXPECT_EQ(c->Transaction("HELO x"), "250 fine\r\n");
    EXPECT_EQ(c->LastReplyCode(), 250);
    EXPECT_EQ(seen, (std::vector<std::string>{"+OK 2 320\r\n", "250 fine\r\n"}));
}

TEST_F(SocketTest, PeerCloseAndResetEndReads)
{
    testing_support::Latch arrived;
    ScriptedServer server([&](Peer& p) {
        const std::string what = p.ReadLine();
        if (what == "close\r\n") {
            p.Send("half a li");
            p.Close();
        } else if (what == "reset\r\n") {
            p.Send("half a li");
            arrived.Wait();
            p.Reset();
        } else {
            p.Send("12");
            p.Close();
        }
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    c->Writeln("close");
    EXPECT_EQ(c->ReadLn(), "") << "an unfinished line is not a line";
    c->Disconnect();

    c->Connect();
    CountReceives(*c, arrived);
    c->Writeln("reset");
    const std::string error = ErrorOf([&] { c->ReadLn(); });
    EXPECT_TRUE(error == "10054:Connection reset by peer" || error == "(no error)") << error;
    c->Disconnect();

    c->Connect();
    c->Writeln("short");
    EXPECT_EQ(c->Read(5), "") << "the peer closed before five bytes came";
}

TEST_F(SocketTest, ReadZeroTakesWhatTheSystemHoldsBesideTheBuffer)
{
    testing_support::Latch lineRead, sent;
    ScriptedServer server([&](Peer& p) {
        p.NoDelay();
        p.Send("ABC\nDEF");
        lineRead.Wait();
        p.Send("GHI");
        sent.Release();
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    EXPECT_EQ(c->ReadLn(), "ABC\n");
    lineRead.Release();
    ASSERT_TRUE(sent.Wait());
    EXPECT_EQ(c->Read(0), "DEFGHI");
}

TEST_F(SocketTest, SilenceLongerThanTheTimeOutAbortsTheLineRead)
{
    ScriptedServer server([](Peer& p) {
        p.Send("+OK par");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port(), 200);
    c->Connect();
    QElapsedTimer clock;
    clock.start();
    try {
        c->ReadLn();
        ADD_FAILURE() << "no time-out";
    } catch (const EAbortError& e) {
        EXPECT_STREQ(e.what(), "Socket readln aborted");
        EXPECT_EQ(e.Kind(), TSockErrorKind::TimeOut);
    }
    EXPECT_GE(clock.elapsed(), 150);
    // The cancel was consumed; the next read starts clean.
    Soon(30, [&] { c->Cancel(); });
    EXPECT_EQ(ErrorOf([&] { c->Read(10); }), "Socket send aborted");
}

TEST_F(SocketTest, AHandlerThatCancelsDuringAWait)
{
    testing_support::Latch waiting;
    ScriptedServer server([&](Peer& p) {
        waiting.Wait();
        p.Send("x");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port(), 0);
    c->Connect();
    c->OnDataArrival = [&](TComponent*) { c->Cancel(); };
    Soon(0, [&] { waiting.Release(); });
    EXPECT_EQ(ErrorOf([&] { c->ReadLn(); }), "Socket readln aborted");
}

TEST_F(SocketTest, ALineWithoutLineFeedIsAnError)
{
    ScriptedServer server([](Peer& p) {
        p.Send(std::string(70000, 'a'));
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    EXPECT_EQ(ErrorOf([&] { c->ReadLn(); }), "Line too long");
}

TEST_F(SocketTest, ALineOfExactlyTheMaximumLengthIsALine)
{
    const std::string longest = std::string(65535, 'x') + "\n";
    ScriptedServer server([&](Peer& p) {
        p.Send(longest + "next\r\n");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    EXPECT_TRUE(c->ReadLn() == longest);
    EXPECT_EQ(c->ReadLn(), "next\r\n");
}

TEST_F(SocketTest, ReadCountsAndClearInput)
{
    ScriptedServer server([](Peer& p) {
        p.Send("0123456789");
        p.ReadLine();
        p.Send("more");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    EXPECT_EQ(c->Read(5), "01234");
    EXPECT_EQ(c->Read(0), "56789");
    EXPECT_EQ(c->Read(0), "");
    c->Writeln("go");
    EXPECT_EQ(c->Read(2), "mo");
    c->ClearInput();
    EXPECT_FALSE(c->DataAvailable());
}

TEST_F(SocketTest, WriteStopsAtNulAndSendsNeverRaiseSigpipe)
{
    ScriptedServer server([](Peer& p) {
        p.Send(p.ReadLine());
        p.Close();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    c->Write(std::string("ab\0cd\n", 6));
    c->Write("\n");
    EXPECT_EQ(c->ReadLn(), "ab\n");
    ASSERT_TRUE(WaitFor([&] { return !c->DataAvailable(); }));
    // The peer is gone: sends fail (or vanish) but never kill the process.
    for (int i = 0; i < 50; ++i) {
        try {
            c->Writeln(std::string(1000, 'z'));
        } catch (const ESockError&) {
        }
    }
    SUCCEED();
}

TEST_F(SocketTest, SendToAPeerThatNeverReadsEndsByTheTimeOut)
{
    testing_support::Latch done;
    ScriptedServer server([&](Peer&) { done.Wait(); });
    auto c = MakeClient(server.Port(), 300);
    c->Connect();
    const std::string chunk(60000, 'q');
    QElapsedTimer clock;
    clock.start();
    std::string error;
    for (int i = 0; i < 1000 && error.empty(); ++i) {
        try {
            c->Write(chunk);
        } catch (const EAbortError& e) {
            error = e.what();
        }
    }
    EXPECT_EQ(error, "Socket send aborted");
    EXPECT_LT(clock.elapsed(), 2500);
    done.Release();
}

} // namespace
