// The socket component's line and buffer I/O, on a memory stream where a
// socket adds nothing and against peers on 127.0.0.1: lines cut every way,
// counted reads, Transaction, the line limit, the peer's close and reset,
// time-outs and cancels in a read, sends.
#include <QElapsedTimer>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket/Powersock.h"
#include "platform/Sockets.h"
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

// The input mixes CRLF and bare LF ends and finishes with bytes that belong to no line, so the
// reads show both that a terminator is returned unchanged and that nothing behind it is lost.
TEST_F(SocketTest, LinesKeepTheirEndsAndWhatFollowsStaysQueued)
{
    // Whole, and cut into pieces of one and of seven bytes.
    for (const std::size_t readSize : {0, 1, 7}) {
        SCOPED_TRACE(readSize);
        MemoryStream stream("+OK ready\r\n+OK second\r\nbare\nRAW");
        stream.SetReadSize(readSize);
        auto c = Connected(stream);
        EXPECT_EQ(c->ReadLn(), "+OK ready\r\n");
        EXPECT_EQ(c->ReadLn(), "+OK second\r\n");
        EXPECT_EQ(c->ReadLn(), "bare\n");
        EXPECT_EQ(c->Read(3), "RAW");
    }
}

TEST_F(SocketTest, ALineInManySmallPackets)
{
    // 3000 bytes in pieces of 10, the last cut between CR and LF.
    const std::string line = std::string(2999, 'x') + "\r\n";
    MemoryStream stream(line);
    stream.SetReadSize(10);
    auto c = Connected(stream);
    EXPECT_EQ(c->ReadLn(), line);
    // 2999 x's and the CR make 3000 bytes, so 300 receives of ten; the LF needs one more, 301 in
    // all.
    EXPECT_EQ(stream.Operations(), 301) << "one receive a piece, the LF's own the last";
}

TEST_F(SocketTest, ALineTooLongIsRefusedAlsoWhenItsLineFeedComesInALaterReceive)
{
    // Whole, and with the first receive ending 40 000 bytes in, and a byte
    // at a time.
    for (const std::size_t readSize : {0, 40000, 1}) {
        SCOPED_TRACE(readSize);
        // The limit falls among the b's: 65 536 - 40 000 = 25 536 of them go with the refused
        // part, and 4 464 stay in front of the LF.
        MemoryStream stream(std::string(40000, 'a') + std::string(30000, 'b') + "\nnext\n");
        stream.SetReadSize(readSize);
        auto c = Connected(stream);
        // ErrorOf hands back only the text; a local try is needed to check the kind as well.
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
}

TEST_F(SocketTest, TransactionSendsALineAndReadsTheReply)
{
    // The reply depends on the exact bytes received, so "+OK" and "250" come back only if
    // Transaction added the CRLF itself.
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
    // "+OK" starts with no number and leaves the code at 0; "250 fine" sets it to 250.
    EXPECT_EQ(c->LastReplyCode(), 0);
    EXPECT_EQ(c->Transaction("HELO x"), "250 fine\r\n");
    EXPECT_EQ(c->LastReplyCode(), 250);
    EXPECT_EQ(seen, (std::vector<std::string>{"+OK 2 320\r\n", "250 fine\r\n"}));
}

TEST_F(SocketTest, PeerCloseAndResetEndReads)
{
    // A plain close gives an empty result without an error. A real line holds at least its LF, so
    // a caller can tell the two apart.
    MemoryStream closed("half a li");
    auto c = Connected(closed);
    EXPECT_EQ(c->ReadLn(), "") << "an unfinished line is not a line";

    // Reset after the first piece of the line came.
    MemoryStream reset("half a li");
    // Operation 1 delivers the nine bytes and operation 2 fails, so the reset strikes while part
    // of a line is in hand.
    reset.FailAt(2, platform::sock::WSAECONNRESET);
    auto d = Connected(reset);
    EXPECT_EQ(ErrorOf([&] { d->ReadLn(); }), "10054:Connection reset by peer");

    MemoryStream brief("12");
    auto e = Connected(brief);
    EXPECT_EQ(e->Read(5), "") << "the peer closed before five bytes came";
}

TEST_F(SocketTest, ReadZeroTakesWhatTheSystemHoldsBesideTheBuffer)
{
    // The latches fix the order: "GHI" leaves only after the first line was read, and Read(0) runs
    // only after "GHI" was sent. They are declared before the server, so they outlive the script
    // that refers to them.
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
        // Part of a line must not count as success: the read has bytes in hand when the silence
        // begins.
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
    // The bound sits 50 ms below the 200 ms time-out to allow for coarse timers, yet still shows
    // that the read waited.
    EXPECT_GE(clock.elapsed(), 150);
    // The cancel was consumed; the next read starts clean.
    Soon(30, [&] { c->Cancel(); });
    // A cancelled Read carries the same text as a cancelled Write, unlike ReadLn, which has its
    // own.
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
    // With 0 no deadline competes, so the handler's Cancel has to end the read.
    auto c = MakeClient(server.Port(), 0);
    c->Connect();
    c->OnDataArrival = [&](TComponent*) { c->Cancel(); };
    // This fires only inside ReadLn's wait, so the "x" that triggers the handler cannot arrive
    // before the read has begun.
    Soon(0, [&] { waiting.Release(); });
    EXPECT_EQ(ErrorOf([&] { c->ReadLn(); }), "Socket readln aborted");
}

TEST_F(SocketTest, ALineWithoutLineFeedIsAnError)
{
    ScriptedServer server([](Peer& p) {
        // 70 000 bytes exceed the limit and the peer stays connected, so the error must come from
        // the count, without waiting for an LF or a close.
        p.Send(std::string(70000, 'a'));
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    EXPECT_EQ(ErrorOf([&] { c->ReadLn(); }), "Line too long");
}

TEST_F(SocketTest, ALineOfExactlyTheMaximumLengthIsALine)
{
    // The LF counts towards the limit: 65 535 + 1 = 65 536 bytes still pass.
    const std::string longest = std::string(65535, 'x') + "\n";
    ScriptedServer server([&](Peer& p) {
        p.Send(longest + "next\r\n");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    // EXPECT_TRUE keeps a failure from printing both 65 536-byte strings.
    EXPECT_TRUE(c->ReadLn() == longest);
    EXPECT_EQ(c->ReadLn(), "next\r\n");
}

TEST_F(SocketTest, ReadCountsAndClearInput)
{
    ScriptedServer server([](Peer& p) {
        p.Send("0123456789");
        // Holds "more" back until the client writes, so the second Read(0) finds nothing and must
        // return at once.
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
    // The explicit length keeps the embedded NUL in the string. Only "ab" goes out, and the next
    // Write supplies the LF that completes the peer's line.
    c->Write(std::string("ab\0cd\n", 6));
    c->Write("\n");
    EXPECT_EQ(c->ReadLn(), "ab\n");
    ASSERT_TRUE(WaitFor([&] { return !c->DataAvailable(); }));
    // The peer is gone: sends fail (or vanish) but never kill the process.
    for (int i = 0; i < 50; ++i) {
        // Either outcome of a send is accepted; an exception that is not an ESockError still fails
        // the test.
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
    // The peer keeps the connection open without reading, so the buffers between the two fill up
    // and a Write finally has to wait.
    ScriptedServer server([&](Peer&) { done.Wait(); });
    auto c = MakeClient(server.Port(), 300);
    c->Connect();
    const std::string chunk(60000, 'q');
    std::string error;
    // The bound of 1000 chunks, 60 000 000 bytes, ends the loop even if no write ever blocks.
    for (int i = 0; i < 1000 && error.empty(); ++i) {
        try {
            c->Write(chunk);
        } catch (const EAbortError& e) {
            error = e.what();
        }
    }
    EXPECT_EQ(error, "Socket send aborted");
    done.Release();
}

} // namespace
