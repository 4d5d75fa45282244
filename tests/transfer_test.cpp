// Bulk transfers of the socket component on loopback (and on a memory
// stream, for a transport that copies): files, streams and strings sent
// and received byte for byte, the counters and events, the peer closing
// early, cancel and time-out in the middle.
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket/Powersock.h"
#include "platform/Stream.h"
#include "platform/Wait.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/ScriptedServer.h"

using testing_support::Latch;
using testing_support::MemoryStream;
using testing_support::Peer;
using testing_support::ScriptedServer;

namespace {

namespace fs = std::filesystem;

std::string Bytes(std::size_t size, unsigned seed = 1)
{
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(random());
    return out;
}

struct Size {
    const char* name;
    std::size_t bytes;
};
const Size kSizes[] = {
    {"nothing", 0}, {"one byte", 1}, {"one buffer", 65536}, {"a buffer and one", 65537}, {"large", 6 * 1024 * 1024 + 7},
};

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("nostrel-transfer-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void WriteFile(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }
    std::string ReadFile(const std::string& name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::unique_ptr<TPowersock> Client(std::uint16_t port, int timeOut = 5000)
    {
        auto c = std::make_unique<TPowersock>(nullptr);
        c->Host = "127.0.0.1";
        c->Port = port;
        c->TimeOut = timeOut;
        c->Connect();
        return c;
    }
    // The first status text operation reports, with every level let through.
    static std::string FirstStatusOf(TPowersock& c, const std::function<void()>& operation)
    {
        std::vector<std::string> seen;
        c.ReportLevel = 8;
        c.OnStatus = [&](TComponent*, const std::string& text) { seen.push_back(text); };
        try {
            operation();
        } catch (...) {
            c.OnStatus = nullptr;
            throw;
        }
        c.OnStatus = nullptr;
        return seen.empty() ? "(none)" : seen.front();
    }

    fs::path dir_;
};

// A peer that keeps the bytes it expects; Wait() hands them over. (The
// component's first socket resets the connection when it closes, which
// drops what the peer has not read yet, so the test waits for the peer
// before it disconnects.)
class Sink {
public:
    explicit Sink(std::size_t expected)
        : server_([this, expected](Peer& p) {
              received_ = p.ReadBytes(expected);
              done_.Release();
              p.ReadToEnd();
          })
    {}
    std::uint16_t Port() const { return server_.Port(); }
    std::string Wait()
    {
        EXPECT_TRUE(done_.Wait());
        return received_;
    }

private:
    std::string received_;
    Latch done_;
    ScriptedServer server_;
};

TEST_F(TransferTest, SendFileSendsEveryFileByteForByte)
{
    for (const auto& size : kSizes) {
        SCOPED_TRACE(size.name);
        const std::string bytes = Bytes(size.bytes);
        WriteFile("out", bytes);
        Sink sink(size.bytes);
        auto c = Client(sink.Port());
        int chunks = 0;
        c->OnChunkSent = [&](TComponent*) { ++chunks; };
        EXPECT_EQ(FirstStatusOf(*c, [&] { c->SendFile(Path("out")); }), "SendFile");
        EXPECT_EQ(c->SentByteCount(), static_cast<std::int32_t>(size.bytes));
        EXPECT_EQ(chunks > 0, size.bytes > 0);
        EXPECT_TRUE(sink.Wait() == bytes) << "the peer got other bytes";
    }
}

TEST_F(TransferTest, SendFileOverATransportThatCopies)
{
    // The memory stream cannot hand a file to the kernel, as a TLS layer
    // cannot: the file goes through the sender's chunks.
    const std::string bytes = Bytes(3 * 65536 + 5, 9);
    WriteFile("out", bytes);
    MemoryStream stream;
    TPowersock c(nullptr);
    c.StartOn(stream.Transport());
    c.Connect();
    int chunks = 0;
    c.OnChunkSent = [&](TComponent*) { ++chunks; };
    c.SendFile(Path("out"));
    EXPECT_EQ(c.SentByteCount(), static_cast<std::int32_t>(bytes.size()));
    EXPECT_EQ(chunks, 4) << "64 KiB a chunk";
    EXPECT_TRUE(stream.Sent() == bytes);
}

TEST_F(TransferTest, SendFileAddsUpAndSendStreamStartsAtItsFirstByte)
{
    WriteFile("a", "first file\n");
    Sink sink(34);
    auto c = Client(sink.Port());
    c->SendFile(Path("a"));
    c->SendFile(Path("a"));
    EXPECT_EQ(c->SentByteCount(), 22);

    TMemoryStream stream;
    stream.WriteString("whole stream");
    stream.SetPosition(6);
    EXPECT_EQ(FirstStatusOf(*c, [&] { c->SendStream(stream); }), "SendStream");
    EXPECT_EQ(c->BytesTotal(), 12);
    EXPECT_EQ(c->SentByteCount(), 12);
    // A cancel pending at the start sends nothing and leaves both counters.
    TMemoryStream other;
    other.WriteString("other");
    c->Cancel();
    EXPECT_THROW(c->SendStream(other), EAbortError);
    EXPECT_EQ(c->BytesTotal(), 12);
    EXPECT_EQ(c->SentByteCount(), 12);
    EXPECT_EQ(sink.Wait(), "first file\nfirst file\nwhole stream");
}

TEST_F(TransferTest, CaptureFileReceivesEveryFileByteForByte)
{
    for (const auto& size : kSizes) {
        SCOPED_TRACE(size.name);
        const std::string bytes = Bytes(size.bytes, 7);
        ScriptedServer server([&](Peer& p) {
            p.Send(bytes);
            p.Close();
        });
        auto c = Client(server.Port());
        int packets = 0;
        c->OnPacketRecvd = [&](TComponent*) { ++packets; };
        WriteFile("in", "old content is emptied");
        EXPECT_EQ(FirstStatusOf(*c, [&] { c->CaptureFile(Path("in")); }), "CaptureFile");
        EXPECT_TRUE(ReadFile("in") == bytes) << "the file holds other bytes";
        EXPECT_EQ(c->BytesRecvd(), static_cast<std::int32_t>(size.bytes));
        EXPECT_EQ(packets > 0, size.bytes > 0);
    }
}

TEST_F(TransferTest, ReceiversTakeWhatEarlierLineReadsLeftBufferedFirst)
{
    const std::string body = Bytes(100000, 3);
    ScriptedServer server([&](Peer& p) {
        p.Send("+OK here it comes\r\n" + body);
        p.Close();
    });
    auto c = Client(server.Port());
    EXPECT_EQ(c->ReadLn(), "+OK here it comes\r\n");
    std::string text;
    c->CaptureString(text, -1);
    EXPECT_TRUE(text == body);
    EXPECT_EQ(c->BytesRecvd(), 100000);
}

TEST_F(TransferTest, AppendFileAddsToTheEndOfAnExistingFileOnly)
{
    ScriptedServer server([](Peer& p) {
        p.Send("new bytes");
        p.Close();
    });
    auto c = Client(server.Port());
    EXPECT_THROW(c->AppendFile(Path("missing")), EFOpenError);
    EXPECT_FALSE(fs::exists(Path("missing")));
    EXPECT_EQ(c->BytesRecvd(), 0);
    WriteFile("log", "old bytes,");
    EXPECT_EQ(FirstStatusOf(*c, [&] { c->AppendFile(Path("log")); }), "Append File");
    EXPECT_EQ(ReadFile("log"), "old bytes,new bytes");
    EXPECT_EQ(c->BytesRecvd(), 9);
    // The next append counts from 0: the peer has closed, nothing comes.
    c->AppendFile(Path("log"));
    EXPECT_EQ(c->BytesRecvd(), 0);
}

TEST_F(TransferTest, CaptureStreamLimits)
{
    Latch go;
    ScriptedServer server([&](Peer& p) {
        go.Wait();
        p.Send(std::string(300, 's'));
        p.ReadToEnd();
    });
    auto c = Client(server.Port());
    TMemoryStream stream;
    EXPECT_EQ(FirstStatusOf(*c, [&] { c->CaptureStream(stream, -1); }), "Capture Stream");
    EXPECT_EQ(stream.Size(), 0) << "one pass, nothing queued: returns at once";

    stream.WriteString(std::string(100, 'h'));
    c->CaptureStream(stream, 100);
    EXPECT_EQ(stream.Size(), 100) << "already holds the limit";

    go.Release();
    c->CaptureStream(stream, 250);
    EXPECT_GE(stream.Size(), 250);
    EXPECT_EQ(stream.ToString().substr(100, 150), std::string(150, 's'));
}

TEST_F(TransferTest, CaptureStringTakesEveryChunkUntilThePeerCloses)
{
    Latch packet;
    ScriptedServer server([&](Peer& p) {
        p.NoDelay();
        for (int i = 0; i < 5; ++i) {
            p.Send(std::string(1, static_cast<char>('a' + i)));
            packet.Wait(i + 1);
        }
        p.Close();
    });
    auto c = Client(server.Port());
    c->OnPacketRecvd = [&](TComponent*) { packet.Release(); };
    std::string text = "overwritten";
    EXPECT_EQ(FirstStatusOf(*c, [&] { c->CaptureString(text, -1); }), "Capture String");
    EXPECT_EQ(text, "abcde");
    EXPECT_EQ(c->BytesRecvd(), 5);
    // The next capture counts from 0: the peer has closed, nothing comes.
    c->CaptureString(text, -1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(c->BytesRecvd(), 0);

    ScriptedServer limited([](Peer& p) {
        p.Send("0123456789");
        p.ReadToEnd();
    });
    auto d = Client(limited.Port());
    d->CaptureString(text, 4);
    EXPECT_GE(text.size(), 4u);
    EXPECT_EQ(text.substr(0, 4), "0123");
    // One pass over what is left, if anything, counts only that.
    TMemoryStream rest;
    d->CaptureStream(rest, -1);
    EXPECT_EQ(d->BytesRecvd(), rest.Size());
}

TEST_F(TransferTest, FilterHeaderCopiesThroughTheEmptyLineAndLeavesTheRest)
{
    struct Row {
        const char* ending;
        std::string header;
        std::string body;
    };
    for (const Row& row : {Row{"CR LF", "From: a\r\nSubject: b\nX: c\r\n\r\n", "body line\r\n"},
                           Row{"a bare LF", "From: a\nX: c\n\n", "body line\n"}}) {
        SCOPED_TRACE(row.ending);
        ScriptedServer server([&](Peer& p) {
            p.Send(row.header + row.body);
            p.ReadToEnd();
        });
        auto c = Client(server.Port());
        TMemoryStream header;
        EXPECT_EQ(FirstStatusOf(*c, [&] { c->FilterHeader(header); }), "FilterHeader");
        EXPECT_EQ(header.ToString(), row.header);
        EXPECT_EQ(c->ReadLn(), row.body);
    }

    TMemoryStream line;
    StreamLn(line, "");
    StreamLn(line, "text");
    EXPECT_EQ(line.ToString(), "\r\ntext\r\n");
}

TEST_F(TransferTest, APeerThatClosesEarly)
{
    // A capture ends normally with what came.
    ScriptedServer sender([](Peer& p) {
        p.Send("only this");
        p.Close();
    });
    auto c = Client(sender.Port());
    c->CaptureFile(Path("short"));
    EXPECT_EQ(ReadFile("short"), "only this");
    EXPECT_EQ(c->BytesRecvd(), 9);
    // The next capture counts from 0: nothing more comes.
    c->CaptureFile(Path("after"));
    EXPECT_EQ(c->BytesRecvd(), 0);

    // A send fails with the reason, it does not hang.
    WriteFile("big", Bytes(32 * 1024 * 1024));
    ScriptedServer reader([](Peer& p) {
        p.ReadLine();
        p.Reset();
    });
    auto d = Client(reader.Port());
    try {
        d->SendFile(Path("big"));
        ADD_FAILURE() << "the send went through";
    } catch (const ESockError& e) {
        EXPECT_EQ(e.Kind(), TSockErrorKind::Closed) << e.what();
    }
}

TEST_F(TransferTest, CancelAndTimeOutInTheMiddle)
{
    // A send waiting on a peer that reads nothing: Cancel from a handler.
    Latch done;
    WriteFile("big", Bytes(32 * 1024 * 1024));
    ScriptedServer stuck([&](Peer&) { done.Wait(); });
    auto c = Client(stuck.Port());
    QTimer::singleShot(100, [&] { c->Cancel(); });
    try {
        c->SendFile(Path("big"));
        ADD_FAILURE() << "not cancelled";
    } catch (const EAbortError& e) {
        EXPECT_STREQ(e.what(), "Socket send aborted");
        EXPECT_EQ(e.Kind(), TSockErrorKind::Cancelled);
    }
    EXPECT_GT(c->SentByteCount(), 0);

    // A capture whose peer falls silent: the time-out ends it, and what
    // came stays in the file.
    ScriptedServer silent([&](Peer& p) {
        p.Send("part");
        done.Wait();
    });
    auto d = Client(silent.Port(), 200);
    try {
        d->CaptureFile(Path("partial"));
        ADD_FAILURE() << "no time-out";
    } catch (const EAbortError& e) {
        EXPECT_STREQ(e.what(), "Socket capture aborted");
        EXPECT_EQ(e.Kind(), TSockErrorKind::TimeOut);
    }
    EXPECT_EQ(ReadFile("partial"), "part");

    // A cancel pending at the start ends a capture at once; its file is made.
    d->Cancel();
    EXPECT_THROW(d->CaptureFile(Path("never")), EAbortError);
    EXPECT_TRUE(fs::exists(Path("never")));
    done.Release();
}

TEST_F(TransferTest, EveryChunkStartsTheTimeOutAnew)
{
    // Five chunks 250 ms apart take longer than the 1 s time-out in all,
    // but no silence between them comes near it, even on a busy machine.
    // The silences are what is tested, so they are slept, not latched.
    ScriptedServer slow([](Peer& p) {
        p.NoDelay();
        for (int i = 0; i < 5; ++i) {
            p.Send("chunk ");
            p.Sleep(250);
        }
        p.Close();
    });
    auto c = Client(slow.Port(), 1000);
    c->CaptureFile(Path("slow"));
    EXPECT_EQ(ReadFile("slow"), "chunk chunk chunk chunk chunk ");
}

} // namespace
