// The socket component against a scripted peer on 127.0.0.1: connection,
// time-outs, cancel, line and buffer reads, errors and status reports.
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "net/socket/Powersock.h"
#include "platform/Sockets.h"
#include "platform/Wait.h"
#include "tests/support/LocalResolver.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Waiting.h"

using testing_support::ClosedPort;
using testing_support::Peer;
using testing_support::ScriptedServer;
using testing_support::SilentListener;
using testing_support::WaitFor;
using namespace std::chrono_literals;

namespace {

// Runs fn once the event loop is entered (inside the component's wait).
void Soon(int ms, std::function<void()> fn)
{
    // The timer belongs to the calling thread, so fn runs on the test's own thread, nested in the
    // Connect or ReadLn that waits. Even 0 ms does not run it here: the test can arm it first and
    // then make the blocking call.
    QTimer::singleShot(ms, std::move(fn));
}

// Turns the outcome of fn into a text to compare. A call that raises nothing gives "(no error)",
// so a missing exception shows up as a mismatch. Only the text survives; tests that also check
// Kind() or the exception's type use their own try.
std::string ErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// A transport over the plain one that counts the receives that brought
// bytes and opens a latch after each, so a peer can send its next piece
// only once the last one has been received on its own.
class CountingTransport : public TTransport {
public:
    // Takes ownership of inner but only refers to received, so the latch must outlive this
    // transport.
    CountingTransport(std::unique_ptr<TTransport> inner, testing_support::Latch& received)
        : inner_(std::move(inner)), received_(received)
    {}
    Result Receive(char* data, std::size_t length) override
    {
        const Result r = inner_->Receive(data, length);
        // A receive that ends otherwise opens nothing, so the peer is not let on before its piece
        // has been taken. The size is stored before the release, and the result goes back
        // unchanged.
        if (r.status == Result::Done) {
            sizes.push_back(r.count);
            received_.Release();
        }
        return r;
    }
    Result Send(const char* data, std::size_t length) override { return inner_->Send(data, length); }
    // One entry for each completed receive, in order, which lets a test check how the stream was
    // cut.
    std::vector<std::size_t> sizes;

private:
    std::unique_ptr<TTransport> inner_;
    // Counts its releases: Wait(n) needs n of them, as the test with many small pieces relies on.
    testing_support::Latch& received_;
};

class SocketTest : public ::testing::Test {
protected:
    // Puts a CountingTransport under the connected c.
    static CountingTransport* CountReceives(TPowersock& c, testing_support::Latch& received)
    {
        CountingTransport* counting = nullptr;
        c.StartTransport([&](std::unique_ptr<TTransport> plain) {
            auto wrapped = std::make_unique<CountingTransport>(std::move(plain), received);
            // The raw pointer is taken before ownership leaves with the return value.
            counting = wrapped.get();
            return wrapped;
        });
        return counting;
    }

    // Returns a client that is set up but not connected, so a test can still change the host, port
    // or handlers. The time-out is in milliseconds.
    std::unique_ptr<TPowersock> MakeClient(std::uint16_t port, int timeOut = 3000)
    {
        auto client = std::make_unique<TPowersock>(nullptr);
        // A dotted quad needs no name lookup, which keeps resolvers out of tests that are not
        // about them.
        client->Host = "127.0.0.1";
        client->Port = port;
        client->TimeOut = timeOut;
        return client;
    }
};

TEST(SocketErrors, TextsOfTheTable)
{
    TPowersock s(nullptr);
    EXPECT_EQ(s.SocketErrorStr(10060), "10060:Connection timed out");
    EXPECT_EQ(s.SocketErrorStr(10061), "10061:Connection refused");
    EXPECT_EQ(s.SocketErrorStr(11004), "11004:Valid name, no data record of requested type");
    // Unknown numbers are named in a general text, and 0 stands for no error with an empty one.
    EXPECT_EQ(s.SocketErrorStr(12345), "Unknown Error No. 12345");
    EXPECT_EQ(s.SocketErrorStr(0), "");
    // One errno and the number it must become. Several may share a target: EPIPE and ENOTCONN both
    // give 10057.
    struct Map {
        int errnoValue;
        int wsa;
    };
    for (auto [e, w] :
         {Map{ECONNREFUSED, 10061}, Map{ECONNRESET, 10054}, Map{ETIMEDOUT, 10060}, Map{EWOULDBLOCK, 10035},
          Map{EINPROGRESS, 10035}, Map{ENOTCONN, 10057}, Map{EHOSTUNREACH, 10065}, Map{EPIPE, 10057}}) {
        EXPECT_EQ(platform::sock::ErrorFromErrno(e), w) << e;
    }
}

TEST(SocketErrors, EveryFailureHasAKindToBranchOn)
{
    using K = TSockErrorKind;
    // The kind groups numbers a caller would treat alike: refused and unreachable hosts are both
    // Refused, reset and unconnected sockets both Closed. Numbers without a group of their own,
    // such as 10024, are Other.
    struct Row {
        int number;
        K kind;
    };
    for (auto [number, kind] : {Row{10060, K::TimeOut}, Row{10061, K::Refused}, Row{10065, K::Refused},
                                Row{10054, K::Closed}, Row{10057, K::Closed}, Row{11001, K::Lookup},
                                Row{11004, K::Lookup}, Row{10024, K::Other}, Row{12345, K::Other}}) {
        EXPECT_EQ(socket_errors::KindOf(number), kind) << number;
    }
    TPowersock s(nullptr);
    platform::sock::WSASetLastError(10061);
    try {
        // 10035 is what the caller is willing to ignore. The last error is 10061, so that one is
        // raised with its own text and kind.
        s.ErrorManager(10035);
        ADD_FAILURE() << "no error raised";
    } catch (const ESockError& e) {
        EXPECT_EQ(e.Kind(), K::Refused);
        EXPECT_STREQ(e.what(), "10061:Connection refused");
    }
}

TEST(SocketErrors, ErrorManagerIgnoresWouldBlockAndRaisesTheRest)
{
    TPowersock s(nullptr);
    std::vector<std::string> seen;
    s.OnSocketError = [&](TComponent*, std::uint16_t no, const std::string& text) {
        seen.push_back(std::to_string(no) + " " + text);
    };
    platform::sock::WSASetLastError(10035);
    // Here the last error is the ignored one: no exception and no handler call, and GetLastErrorNo
    // still reports it.
    EXPECT_EQ(s.ErrorManager(10035), "");
    EXPECT_EQ(s.GetLastErrorNo(), 10035);
    EXPECT_TRUE(seen.empty());
    platform::sock::WSASetLastError(10054);
    EXPECT_EQ(ErrorOf([&] { s.ErrorManager(10035); }), "10054:Connection reset by peer");
    // This reports through the handler alone and raises nothing, so it needs no ErrorOf; seen then
    // holds one entry from each route.
    s.SetWSAError(10061, "");
    EXPECT_EQ(seen,
              (std::vector<std::string>{"10054 10054:Connection reset by peer", "10061 10061:Connection refused"}));

    // An error handler may replace the component's exception with its own, which then reaches the
    // caller.
    s.OnSocketError = [](TComponent*, std::uint16_t, const std::string&) { throw std::runtime_error("mine"); };
    platform::sock::WSASetLastError(10054);
    EXPECT_EQ(ErrorOf([&] { s.ErrorManager(10035); }), "mine");
}

TEST(SocketStatus, ReportLevelIsAThreshold)
{
    TPowersock s(nullptr);
    std::vector<std::string> seen;
    // Recording comes before the throw; otherwise a swallowed exception could not be told from a
    // handler that was not called.
    s.OnStatus = [&](TComponent*, const std::string& text) {
        seen.push_back(text);
        throw std::runtime_error("a failing handler changes nothing");
    };
    s.ReportLevel = 0;
    s.StatusMessage(1, "one");
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(s.LastStatus(), "");
    // A message passes if its level is at most ReportLevel: 1 and 4 do, 8 does not and leaves
    // LastStatus alone.
    s.ReportLevel = 4;
    s.StatusMessage(1, "reply");
    s.StatusMessage(4, "Sending Buffer");
    s.StatusMessage(8, "Timer On");
    EXPECT_EQ(seen, (std::vector<std::string>{"reply", "Sending Buffer"}));
    EXPECT_EQ(s.LastStatus(), "Sending Buffer");
}

TEST(SocketService, OnlyTheFirstComponentStartsItAndTheLastCleansUp)
{
    // Another component may already be alive in the process. Then neither of the two below is the
    // first, and the count must stay as it was.
    const int before = platform::sock::StartupCount();
    {
        auto first = std::make_unique<TPowersock>(nullptr);
        auto second = std::make_unique<TPowersock>(nullptr);
        // Only the component that starts the service fills its report, so the six lines can be
        // expected only if nothing was started before.
        if (before == 0) {
            EXPECT_EQ(first->WinsockReport().Count(), 6);
            EXPECT_EQ(first->WinsockReport()[0], "Version= 1.1");
            // rfind with position 0 tests for a prefix; the number behind it is not compared.
            EXPECT_EQ(first->WinsockReport()[5].rfind("Max Udp pack size= ", 0), 0u);
        }
        EXPECT_EQ(second->WinsockReport().Count(), 0);
        // The count follows starts of the service, not components: with two alive it is still 1.
        EXPECT_EQ(platform::sock::StartupCount(), before == 0 ? 1 : before);
        // The one that started the service goes first. The service must outlive it, because second
        // still needs it.
        first.reset();
        EXPECT_EQ(platform::sock::StartupCount(), before == 0 ? 1 : before);
    }
    EXPECT_EQ(platform::sock::StartupCount(), before);
}

TEST_F(SocketTest, DottedQuadConnectsWithoutLookupAndDisconnectRenewsTheSocket)
{
    // The script runs anew for each connection, so the same server also takes the second Connect.
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    auto c = MakeClient(server.Port());
    int resolved = 0, connected = 0, disconnected = 0;
    c->OnHostResolved = [&](TComponent*) { ++resolved; };
    c->OnConnect = [&](TComponent*) { ++connected; };
    c->OnDisconnect = [&](TComponent*) { ++disconnected; };
    c->Connect();
    EXPECT_TRUE(c->IsConnected());
    // The address was usable as given, so no lookup ran and the handler stayed silent.
    EXPECT_EQ(resolved, 0);
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Already connected");

    c->Disconnect();
    EXPECT_FALSE(c->IsConnected());
    EXPECT_EQ(disconnected, 1);
    // Disconnect closes the old socket and leaves a fresh one in its place, which the next Connect
    // uses.
    EXPECT_NE(c->SocketHandle(), platform::sock::INVALID_SOCKET);
    c->Connect();
    EXPECT_TRUE(c->IsConnected());
}

TEST_F(SocketTest, ALateNotificationOfAClosedSocketIsNotTakenForItsSuccessor)
{
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    auto c = MakeClient(server.Port());
    c->Connect();
    const auto oldSocket = c->SocketHandle();
    // Both values must be saved before Disconnect, which replaces the socket they belong to.
    const auto oldRegistration = c->SocketRegistration();
    c->Disconnect();
    c->Connect();
    // POSIX gives the lowest free number, so the fresh socket usually has
    // the old one's; only the registration tells them apart.
    EXPECT_NE(c->SocketRegistration(), oldRegistration);
    // Only logged: the test holds either way, but it is most telling when the number was reused.
    if (c->SocketHandle() != oldSocket)
        GTEST_LOG_(INFO) << "descriptor not reused this time";
    // Plays a close notification that was queued for the old socket and is delivered only now. It
    // carries the old registration, the one thing by which the component can reject it.
    platform::PostMessage(c->NotifyWindow(), SocketNotifyMessage, oldRegistration,
                          MakeLParam(platform::sock::FD_CLOSE, 0));
    // Ignoring the message leaves no sign to wait for, so the queue is simply run for a while
    // before the check.
    testing_support::RunEventsFor(30ms);
    EXPECT_TRUE(c->IsConnected()) << "the old socket's close closed the new connection";
}

TEST_F(SocketTest, NameLookupFiresHostResolved)
{
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    auto c = MakeClient(server.Port());
    c->Host = "localhost";
    int resolved = 0;
    c->OnHostResolved = [&](TComponent*) { ++resolved; };
    c->Connect();
    // One lookup, one notification; a dotted quad gives none.
    EXPECT_EQ(resolved, 1);
    EXPECT_EQ(c->RemoteAddress().address, platform::sock::InetAddr("127.0.0.1"));
}

TEST_F(SocketTest, RefusedConnectionFailsAtOnce)
{
    // The time-out is longer than the 4000 ms allowed below, so finishing in time shows that the
    // refusal itself ended the attempt.
    auto c = MakeClient(ClosedPort(), 5000);
    int failed = 0;
    c->OnConnectionFailed = [&](TComponent*) { ++failed; };
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Connection Failed");
    EXPECT_LT(clock.elapsed(), 4000);
    // The handler is called and the exception raised: a failed attempt is told in both ways.
    EXPECT_EQ(failed, 1);
    EXPECT_FALSE(c->IsConnected());
}

TEST_F(SocketTest, SilentPeerTimesOutAndCancelEndsTheWait)
{
    // Connection attempts to this port get no answer, so only the time-out or a cancel can end
    // them.
    SilentListener silent;
    auto c = MakeClient(silent.Port(), 300);
    int failed = 0;
    c->OnConnectionFailed = [&](TComponent*) { ++failed; };
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Connection Timed out");
    EXPECT_EQ(failed, 1);

    c->Disconnect();
    // Removes the deadline, leaving the cancel at 50 ms as the only way out of the wait.
    c->TimeOut = 0;
    Soon(50, [&] { c->Cancel(); });
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Connection Canceled");
    // A cancelled attempt counts as a failed one too, hence a second call of the handler.
    EXPECT_EQ(failed, 2);

    c->Disconnect();
    // The cancel comes from another thread once the connect waits.
    testing_support::Latch waiting;
    std::thread canceller([&] {
        waiting.Wait();
        c->Cancel();
    });
    // The latch opens from within Connect's wait, so the other thread cannot cancel before there
    // is something to cancel.
    Soon(0, [&] { waiting.Release(); });
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Connection Canceled");
    // The thread uses c and waiting by reference and must end before they do; destroying a
    // std::thread that was not joined would also terminate the process.
    canceller.join();
}

// Replaces the resolver with one that blocks until the gate opens. Connect then has a lookup
// pending for as long as a test wants, and the test decides when the answer comes.
class HangingResolver : public SocketTest {
protected:
    void SetUp() override
    {
        // Each lookup holds the gate too: an abandoned one may still wait on
        // it when the test and its fixture are gone.
        platform::sock::SetResolver([gate = gate](const std::string& name, int& error) -> std::optional<std::uint32_t> {
            gate->Wait();
            if (name == "good.test")
                return platform::sock::InetAddr("127.0.0.1");
            // A failed lookup is told by an empty result together with the number in error.
            error = 11001;
            return std::nullopt;
        });
    }
    void TearDown() override
    {
        // Opens the gate for lookups that were abandoned and still block. The resolver is shared
        // by the whole process, so it must also be taken out again before other tests run.
        gate->Release();
        platform::sock::SetResolver(nullptr);
    }
    std::shared_ptr<testing_support::Latch> gate = std::make_shared<testing_support::Latch>();
};

TEST_F(HangingResolver, LookupTimesOutAndALateAnswerIsNotTakenForTheNextLookup)
{
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    auto c = MakeClient(server.Port(), 200);
    c->Host = "good.test";
    int failed = 0;
    c->OnConnectionFailed = [&](TComponent*) { ++failed; };
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Host Lookup Timed Out");
    // A lookup that times out raises without calling OnConnectionFailed, unlike a connection
    // attempt that times out.
    EXPECT_EQ(failed, 0);

    // Let the abandoned lookup answer while a second one, for a name that
    // fails, is waiting.
    platform::sock::SetResolver([](const std::string&, int& error) -> std::optional<std::uint32_t> {
        // The late answer is only ignored, which leaves no sign to wait for.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        error = 11001;
        return std::nullopt;
    });
    c->Host = "bad.test";
    // Well above the 100 ms the second lookup takes, so the answer and not the time-out ends this
    // Connect.
    c->TimeOut = 2000;
    Soon(20, [this] { gate->Release(); });
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Null Remote Address");
    EXPECT_FALSE(c->IsConnected());
}

TEST_F(SocketTest, InvalidHostHandlerGetsOneChance)
{
    testing_support::LocalOnlyResolver resolver;
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    auto c = MakeClient(server.Port());
    // A dotted quad too, but the null address, which Connect rejects before it tries to reach
    // anything.
    c->Host = "0.0.0.0";
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Null Remote Address");

    int asked = 0;
    c->Host = "nowhere.test";
    c->OnInvalidHost = [&](bool& handled) {
        ++asked;
        // Claims to have handled the failure but leaves Host as it was. The handler is not asked
        // again within the same Connect, so asked ends at 1 instead of looping.
        handled = true;
    };
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Null Remote Address");
    EXPECT_EQ(asked, 1);

    c->OnInvalidHost = [&](bool& handled) {
        ++asked;
        // Changing Host inside the handler is enough: the same Connect carries on with the new
        // name, and no second call is needed.
        c->Host = "localhost";
        handled = true;
    };
    c->Connect();
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(c->IsConnected());
}

TEST_F(SocketTest, RelayHostAndPortReplaceHostAndPort)
{
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    // Both the port and the host set next are unusable, so Connect can succeed only if the relay
    // replaces the two of them.
    auto c = MakeClient(ClosedPort());
    c->Host = "0.0.0.0";
    c->RelayHost = "127.0.0.1";
    c->RelayPort = server.Port();
    c->Connect();
    EXPECT_TRUE(c->IsConnected());
}

TEST_F(SocketTest, CertifyConnect)
{
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    auto c = MakeClient(server.Port());
    EXPECT_EQ(ErrorOf([&] { c->CertifyConnect(); }), "Not Connected");
    // Setting handled is not taken at its word: without a connection the call still fails. The
    // next handler really connects, and only then does it pass.
    c->OnConnectionRequired = [&](bool& handled) { handled = true; };
    EXPECT_EQ(ErrorOf([&] { c->CertifyConnect(); }), "Not Connected");
    c->OnConnectionRequired = [&](bool& handled) {
        c->Connect();
        handled = true;
    };
    c->CertifyConnect();
    EXPECT_TRUE(c->IsConnected());
}

TEST_F(SocketTest, LinesKeepTheirEndsAndWhatFollowsStaysQueued)
{
    // switched holds the peer back until the counting transport is in place, because a switch is
    // refused once bytes have come in. received then separates the two sends.
    testing_support::Latch switched, received;
    ScriptedServer server([&](Peer& p) {
        switched.Wait();
        // The first send ends in the middle of the second line, so "+OK se" has to be kept and
        // joined with what the next receive brings.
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
    // "RAW" has no LF; a counted read gets it from behind the last line.
    EXPECT_EQ(c->Read(3), "RAW");
}

TEST_F(SocketTest, ALineInManySmallPackets)
{
    // 3000 bytes in pieces of 10 (and one cut between CR and LF), each sent
    // only after the last was received.
    const std::string line = std::string(3001, 'x') + "\r\n";
    std::vector<std::string> pieces;
    // The line has 3001 + 2 = 3003 bytes. The loop leaves out the last one and yields 300 pieces
    // of ten and one of two, the last x with the CR. The LF added after it makes 302 pieces.
    for (std::size_t at = 0; at + 1 < line.size(); at += 10)
        pieces.push_back(line.substr(at, std::min<std::size_t>(10, line.size() - 1 - at)));
    pieces.push_back("\n");
    testing_support::Latch switched, received;
    ScriptedServer server([&](Peer& p) {
        p.NoDelay();
        switched.Wait();
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            p.Send(pieces[i]);
            // The latch adds up its releases, so after piece i the total must have reached i + 1:
            // after the first piece 1, after the second 2. If the client stops receiving, the
            // script gives up instead of sending the rest.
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
    // Equal counts show that no two pieces were merged into one receive and none was split.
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
        // The LF is sent only after a receive has completed, so the limit has to be kept over
        // several receives and not just within one.
        received.Wait();
        // With the LF the line is 40 000 + 30 000 + 1 = 70 001 bytes. The limit cuts it after 25
        // 536 b's, which leaves 4 464.
        p.Send(std::string(30000, 'b') + "\nnext\n");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    CountReceives(*c, received);
    switched.Release();
    // The kind is checked beside the text: too long a line is a Protocol error, not a closed
    // connection or a time-out.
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

// A transport whose Start waits for the peer's "HELLO\n" (a handshake in
// miniature), reading it through the plain transport below.
class HandshakeTransport : public TTransport {
public:
    explicit HandshakeTransport(std::unique_ptr<TTransport> inner) : inner_(std::move(inner)) {}
    // Can be called repeatedly. When the inner transport has no byte to give, its result goes
    // straight back to the component, which may wait and call again; the bytes gathered so far
    // stay in greeting_.
    Result Start() override
    {
        // Six is the length of "HELLO\n".
        while (greeting_.size() < 6) {
            char c = 0;
            // Reading single bytes keeps the handshake from taking anything behind the greeting.
            // "after\n" arrives in the same send and must be left for ReadLn.
            const Result r = inner_->Receive(&c, 1);
            if (r.status != Result::Done)
                return r;
            greeting_ += c;
        }
        // A default Result reports success; six other bytes end the handshake with an error.
        return greeting_ == "HELLO\n" ? Result{} : Result{Result::Error, 0, Want::Read, 10054};
    }
    Result Receive(char* data, std::size_t length) override { return inner_->Receive(data, length); }
    Result Send(const char* data, std::size_t length) override { return inner_->Send(data, length); }

private:
    std::unique_ptr<TTransport> inner_;
    // Lives in the object, not in Start, so a handshake that was interrupted resumes where it
    // stopped: after "HEL" only three bytes are still wanted.
    std::string greeting_;
};

TEST_F(SocketTest, StartTransportWaitsForTheHandshakeUnderTheTimeOut)
{
    testing_support::Latch waiting;
    ScriptedServer server([&](Peer& p) {
        // The script runs once for each connection. On the second one the client sends no "greet",
        // so no greeting follows.
        if (p.ReadLine() == "greet\r\n") {
            waiting.Wait();
            p.Send("HELLO\nafter\n");
        }
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port(), 300);
    c->Connect();
    c->Writeln("greet");
    // Fires only once StartTransport waits, so the greeting is not there at the first try and the
    // component has to call Start again.
    Soon(0, [&] { waiting.Release(); });
    c->StartTransport(
        [](std::unique_ptr<TTransport> plain) { return std::make_unique<HandshakeTransport>(std::move(plain)); });
    // Shows that the bytes behind the greeting were kept and now come through the new transport.
    EXPECT_EQ(c->ReadLn(), "after\n");
    c->Disconnect();

    // A peer that never answers: the time-out ends the handshake.
    c->Connect();
    // Both the text and the kind matter here: an aborted handshake has its own message but shares
    // the TimeOut kind with other waits.
    try {
        c->StartTransport(
            [](std::unique_ptr<TTransport> plain) { return std::make_unique<HandshakeTransport>(std::move(plain)); });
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
        // The layer below is asked only when nothing is held. Asking while bytes remain could
        // report that nothing came, although there are some to hand out.
        if (held_.empty()) {
            char buffer[4096];
            const Result r = inner_->Receive(buffer, sizeof buffer);
            if (r.status != Result::Done)
                return r;
            held_.assign(buffer, r.count);
        }
        // Nothing may be written to data in this case, but held_ may have been filled on the way
        // here.
        if (length == 0)
            return {Result::Done, 0};
        // Gives one byte even when more room is offered, so the component must come back for the
        // rest.
        data[0] = held_[0];
        held_.erase(0, 1);
        return {Result::Done, 1};
    }
    Result Send(const char* data, std::size_t length) override { return inner_->Send(data, length); }
    // This is how the component learns that it should go on reading while the socket itself stays
    // silent.
    bool HasPending() const override { return !held_.empty(); }

private:
    std::unique_ptr<TTransport> inner_;
    // Bytes taken from the socket and not yet handed out, oldest first.
    std::string held_;
};

TEST_F(SocketTest, BytesATransportHoldsAreToldAsAReadNotification)
{
    testing_support::Latch switched;
    ScriptedServer server([&](Peer& p) {
        switched.Wait();
        // Both lines go out in one send, so the transport can take all 18 bytes at the first
        // notification and the socket has nothing more to announce.
        p.Send("line one\nline two\n");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    c->StartTransport(
        [](std::unique_ptr<TTransport> plain) { return std::make_unique<HoldingTransport>(std::move(plain)); });
    std::vector<std::string> lines;
    c->OnDataArrival = [&](TComponent*) {
        // Each call reads a single line, so the second line depends on a second notification. The
        // guard stops later notifications from starting a ReadLn that would find no line and wait.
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
        // Sent as one block: the text after the first line reaches the component before the switch
        // and lies in its buffer by then.
        p.Send("+OK begin TLS\r\ninjected\r\n");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    // Without a connection there is no transport to wrap, and the call fails like other operations
    // on an unconnected socket.
    EXPECT_EQ(ErrorOf([&] { c->StartTransport([](auto t) { return t; }); }), "10057:Socket is not connected");
    c->Connect();
    EXPECT_EQ(c->ReadLn(), "+OK begin TLS\r\n");
    bool wrapped = false;
    try {
        // The callback must not run at all. The refusal has to come before the plain transport is
        // handed over, or the leftover bytes would be read as if they had come through the new
        // one.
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

TEST_F(SocketTest, TransactionSendsALineAndReadsTheReply)
{
    ScriptedServer server([](Peer& p) {
        // Compares the whole line with its CRLF, so a missing or doubled ending would bring "-ERR"
        // instead.
        p.Send(p.ReadLine() == "STAT\r\n" ? "+OK 2 320\r\n" : "-ERR\r\n");
        p.Send(p.ReadLine() == "HELO x\r\n" ? "250 fine\r\n" : "-ERR\r\n");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    // At this level the replies are reported. A higher one could let other messages in and break
    // the exact comparison of seen.
    c->ReportLevel = 1;
    std::vector<std::string> seen;
    c->OnStatus = [&](TComponent*, const std::string& text) { seen.push_back(text); };
    c->Connect();
    EXPECT_EQ(c->Transaction("STAT"), "+OK 2 320\r\n");
    EXPECT_EQ(c->LastReplyCode(), 0);
    EXPECT_EQ(c->Transaction("HELO x"), "250 fine\r\n");
    // The leading number of the second reply; the first has none and gave 0.
    EXPECT_EQ(c->LastReplyCode(), 250);
    EXPECT_EQ(seen, (std::vector<std::string>{"+OK 2 320\r\n", "250 fine\r\n"}));
}

TEST_F(SocketTest, PeerCloseAndResetEndReads)
{
    testing_support::Latch arrived;
    ScriptedServer server([&](Peer& p) {
        // The first line chooses how this connection ends. "short" matches neither name and takes
        // the last branch.
        const std::string what = p.ReadLine();
        if (what == "close\r\n") {
            p.Send("half a li");
            p.Close();
        } else if (what == "reset\r\n") {
            p.Send("half a li");
            // Without this wait the reset could overtake the bytes, since a reset may discard data
            // the receiver has not yet taken.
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
    // The nine bytes are not returned as a line, and a plain close raises no error.
    EXPECT_EQ(c->ReadLn(), "") << "an unfinished line is not a line";
    c->Disconnect();

    c->Connect();
    // The peer sends nothing until it gets its line, so the buffer is still empty and the switch
    // is allowed.
    CountReceives(*c, arrived);
    c->Writeln("reset");
    const std::string error = ErrorOf([&] { c->ReadLn(); });
    // Accepts a reset that is reported as such and one that the read sees as a mere end of the
    // stream.
    EXPECT_TRUE(error == "10054:Connection reset by peer" || error == "(no error)") << error;
    c->Disconnect();

    c->Connect();
    c->Writeln("short");
    // Two of five bytes are not delivered as a partial result; the counted read gives all or
    // nothing here.
    EXPECT_EQ(c->Read(5), "") << "the peer closed before five bytes came";
}

TEST_F(SocketTest, CloseWithUnreadDataKeepsTheConnectionUntilItIsRead)
{
    ScriptedServer server([](Peer& p) {
        p.Send("+OK last words\r\n");
        p.Close();
    });
    auto c = MakeClient(server.Port());
    int disconnected = 0;
    c->OnDisconnect = [&](TComponent*) { ++disconnected; };
    c->Connect();
    // Let the close notification arrive while the line is still unread; it
    // changes nothing that can be seen, so there is no latch to wait for.
    testing_support::RunEventsFor(100ms);
    EXPECT_TRUE(c->IsConnected());
    // The queued line keeps the connection alive in the component's eyes, although the peer has
    // already left.
    EXPECT_TRUE(c->DataAvailable());
    EXPECT_EQ(c->ReadLn(), "+OK last words\r\n");
    // With the line taken, the next read meets the end of the stream. That alone does not call
    // OnDisconnect.
    EXPECT_EQ(c->ReadLn(), "");
    EXPECT_EQ(disconnected, 0);
}

TEST_F(SocketTest, CloseNotificationDuringAWaitEndsTheRead)
{
    testing_support::Latch waiting;
    ScriptedServer server([&](Peer& p) {
        waiting.Wait();
        p.Close();
    });
    auto c = MakeClient(server.Port(), 0);
    int disconnected = 0;
    c->OnDisconnect = [&](TComponent*) { ++disconnected; };
    c->Connect();
    // The peer closes only once ReadLn waits, so the close has to wake a read that is already
    // under way. With a time-out of 0 there is no deadline to do it instead.
    Soon(0, [&] { waiting.Release(); });
    EXPECT_EQ(c->ReadLn(), "");
    // Until the close notification has been handled, a read after the end is just empty.
    // Afterwards the same call raises 10057.
    EXPECT_EQ(c->Read(4), "") << "the peer closed, nothing queued";
    // Once the close notification has dropped the connection, nothing is
    // connected any more.
    ASSERT_TRUE(WaitFor([&] { return !c->IsConnected(); }));
    EXPECT_EQ(disconnected, 1);
    EXPECT_EQ(ErrorOf([&] { c->Read(4); }), "10057:Socket is not connected");
}

TEST_F(SocketTest, WithoutAConnectionSendsAndReadsFailAtOnceWith10057)
{
    ScriptedServer server([](Peer& p) {
        p.Send("bye\r\n");
        p.Close();
    });
    auto c = MakeClient(server.Port(), 2000);
    // Tries a write, a counted read and a Read(0) in the present state. Each has its own try, so
    // one that raises does not keep the others from being checked.
    auto expectNotConnected = [&](const char* when) {
        SCOPED_TRACE(when);
        QElapsedTimer clock;
        clock.start();
        for (const auto& op :
             std::vector<std::function<void()>>{[&] { c->Write("x"); }, [&] { c->Read(3); }, [&] { c->Read(0); }}) {
            try {
                op();
                ADD_FAILURE() << "no error";
            } catch (const ESockError& e) {
                EXPECT_STREQ(e.what(), "10057:Socket is not connected");
                EXPECT_EQ(e.Kind(), TSockErrorKind::Closed);
            }
        }
        // The time-out is 2000 ms, so a single operation that waited for it would already break
        // this bound for all three.
        EXPECT_LT(clock.elapsed(), 1000) << "failed at once";
    };
    expectNotConnected("before Connect");
    c->Connect();
    EXPECT_EQ(c->ReadLn(), "bye\r\n");
    // Reads return empty until the notification of the close has been handled; only then is 10057
    // due.
    ASSERT_TRUE(WaitFor([&] { return !c->IsConnected(); }));
    expectNotConnected("after the peer's close");
    c->Connect();
    // The same state reached from this side: here the component itself ends the connection.
    c->Disconnect();
    expectNotConnected("after Disconnect");

    SilentListener silent;
    c->Port = silent.Port();
    c->TimeOut = 200;
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Connection Timed out");
    // The time-out's cancel is still pending: the first send reports it.
    EXPECT_EQ(ErrorOf([&] { c->Write("x"); }), "Socket send aborted");
    // The first send used up the pending cancel, so the plain 10057 comes back from here on.
    expectNotConnected("after a timed-out Connect");
}

TEST_F(SocketTest, ReadZeroTakesWhatTheSystemHoldsBesideTheBuffer)
{
    testing_support::Latch lineRead, sent;
    ScriptedServer server([&](Peer& p) {
        p.NoDelay();
        p.Send("ABC\nDEF");
        // Keeps "GHI" out of the receive that brings the first line, so it has to be fetched from
        // the system later.
        lineRead.Wait();
        p.Send("GHI");
        sent.Release();
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    EXPECT_EQ(c->ReadLn(), "ABC\n");
    lineRead.Release();
    // Read(0) does not wait for more, so without this it might return "DEF" alone.
    ASSERT_TRUE(sent.Wait());
    EXPECT_EQ(c->Read(0), "DEFGHI");
}

TEST_F(SocketTest, SilenceLongerThanTheTimeOutAbortsTheLineRead)
{
    ScriptedServer server([](Peer& p) {
        // Leaves the line unfinished: bytes have come, but none of them may be returned when the
        // time runs out.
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
    // The bound lies a little under the 200 ms time-out, to forgive a timer that fires early.
    EXPECT_GE(clock.elapsed(), 150);
    // The cancel was consumed; the next read starts clean.
    Soon(30, [&] { c->Cancel(); });
    // Read names its abort differently from ReadLn; the text is the one a Write gives.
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
    // Cancel is called from inside the notification that the waiting ReadLn itself lets through,
    // so the read has to notice the request when the handler returns. Waiting for the rest of the
    // line would not end.
    c->OnDataArrival = [&](TComponent*) { c->Cancel(); };
    Soon(0, [&] { waiting.Release(); });
    EXPECT_EQ(ErrorOf([&] { c->ReadLn(); }), "Socket readln aborted");
}

TEST_F(SocketTest, RaisingHandlersDoNotEscapeNotifications)
{
    ScriptedServer server([](Peer& p) {
        p.Send("line\n");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    // Connect has no try around it, so it must return normally and leave a usable connection
    // despite the exception.
    c->OnConnect = [](TComponent*) { throw std::runtime_error("from OnConnect"); };
    c->OnDataArrival = [](TComponent*) { throw std::runtime_error("from OnDataArrival"); };
    c->Connect();
    EXPECT_EQ(c->ReadLn(), "line\n");
}

TEST_F(SocketTest, ALineWithoutLineFeedIsAnError)
{
    ScriptedServer server([](Peer& p) {
        // More bytes than the limit and neither an LF nor a close after them: the read must give
        // up by counting.
        p.Send(std::string(70000, 'a'));
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    EXPECT_EQ(ErrorOf([&] { c->ReadLn(); }), "Line too long");
}

TEST_F(SocketTest, ALineOfExactlyTheMaximumLengthIsALine)
{
    // The longest line allowed, with its LF included: 65 535 + 1 = 65 536 bytes.
    const std::string longest = std::string(65535, 'x') + "\n";
    ScriptedServer server([&](Peer& p) {
        p.Send(longest + "next\r\n");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    c->Connect();
    // Compared inside EXPECT_TRUE so that a failure does not print the long strings.
    EXPECT_TRUE(c->ReadLn() == longest);
    EXPECT_EQ(c->ReadLn(), "next\r\n");
}

TEST_F(SocketTest, ReadCountsAndClearInput)
{
    ScriptedServer server([](Peer& p) {
        p.Send("0123456789");
        // The peer sends "more" only after "go" arrives, so the Read(0) before it finds an empty
        // queue and must not wait.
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
    // Read(2) took "mo"; what is left of "more" is thrown away here.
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
    // Six bytes with a NUL in the middle; the length is given because a plain literal would end at
    // the NUL. The peer receives "ab", and its line is complete only with the LF of the second
    // Write.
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
    // Getting here is the check: an unhandled SIGPIPE would have ended the whole test program.
    SUCCEED();
}

TEST_F(SocketTest, SendToAPeerThatNeverReadsEndsByTheTimeOut)
{
    testing_support::Latch done;
    // Does not read until released, so the data piles up until a Write can place no more.
    ScriptedServer server([&](Peer&) { done.Wait(); });
    auto c = MakeClient(server.Port(), 300);
    c->Connect();
    const std::string chunk(60000, 'q');
    QElapsedTimer clock;
    clock.start();
    std::string error;
    // At most 1000 writes of 60 000 bytes, so the loop ends even if the system keeps accepting
    // data.
    for (int i = 0; i < 1000 && error.empty(); ++i) {
        try {
            c->Write(chunk);
        } catch (const EAbortError& e) {
            error = e.what();
        }
    }
    EXPECT_EQ(error, "Socket send aborted");
    // Covers the filling of the buffers and one 300 ms time-out, and shows that the blocked write
    // did not wait much longer than that.
    EXPECT_LT(clock.elapsed(), 2500);
    // Lets the peer's script finish.
    done.Release();
}

TEST(Words, NthWordAndNthPos)
{
    EXPECT_EQ(NthWord("+OK 2 320\r\n", ' ', 1), "+OK");
    EXPECT_EQ(NthWord("+OK 2 320\r\n", ' ', 2), "2");
    EXPECT_EQ(NthWord("+OK 2 320\r\n", ' ', 3), "320\r\n");
    // Two separators side by side enclose an empty word, so "b" is the third word and not the
    // second. Words are counted from one; 0 or a number past the last gives an empty string.
    EXPECT_EQ(NthWord("a,,b", ',', 2), "");
    EXPECT_EQ(NthWord("a,,b", ',', 3), "b");
    EXPECT_EQ(NthWord("a,,b", ',', 4), "");
    EXPECT_EQ(NthWord(",a", ',', 1), "");
    EXPECT_EQ(NthWord("a", ',', 0), "");
    EXPECT_EQ(NthWord("", ',', 1), "");
    // Positions also count from one: the second comma of "a,b,c" is at 4. There is no third, so
    // the answer is 6, one past the end.
    EXPECT_EQ(NthPos("a,b,c", ',', 2), 4);
    EXPECT_EQ(NthPos("a,b,c", ',', 3), 6);
    // A comma in the last place gives 5, again one past the end, and not its own position 4.
    EXPECT_EQ(NthPos("a,b,", ',', 2), 5);
    EXPECT_EQ(NthPos("", ',', 1), 1);
    // Numbers below one are answered like a separator that is not found: length 3 plus 1.
    EXPECT_EQ(NthPos("a,b", ',', 0), 4);
    EXPECT_EQ(NthPos("a,b", ',', -1), 4);
}

TEST_F(SocketTest, ClosingReportsRequestCloseSocketOnly)
{
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    auto c = MakeClient(server.Port());
    // High enough to let the reports about the socket through, so a count of 0 means that the
    // message was not sent, not that it was filtered.
    c->ReportLevel = 8;
    std::vector<std::string> seen;
    c->OnStatus = [&](TComponent*, const std::string& text) { seen.push_back(text); };
    c->Connect();
    c->Disconnect();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Request Close Socket"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Closing Socket"), 0);
}

TEST(ThreadTimer, RaisesNoTimerWhenThePlatformRefusesIt)
{
    TThreadTimer timer(nullptr);
    timer.SetInterval(50);
    // The timer stays off on the thread that owns it; starting it is attempted only from the other
    // thread.
    timer.SetEnabled(false);
    std::string error;
    // A timer can only be started on its own thread; from any other the
    // platform refuses it.
    std::thread([&] {
        // An exception that left the thread's function would terminate the process, so its text is
        // carried out in error. It is read only after the join.
        try {
            timer.SetOnTimer([](TComponent*) {});
            timer.SetEnabled(true);
        } catch (const Exception& e) {
            error = e.what();
        }
    }).join();
    EXPECT_EQ(error, "No Timer");
    timer.SetOnTimer(nullptr);
}

TEST_F(SocketTest, TwoComponentsAtOnceAgainstAConcurrentPeer)
{
    // Each session answers only once both are connected.
    testing_support::Latch connected;
    ScriptedServer server(
        [&](Peer& p) {
            connected.Release();
            // Needs a release from both sessions. A server that took its clients one after another
            // would hang in the first one, so the test depends on the Concurrent mode.
            connected.Wait(2);
            p.Send("+OK both\r\n");
            p.ReadToEnd();
        },
        ScriptedServer::Clients::Concurrent);
    auto first = MakeClient(server.Port());
    auto second = MakeClient(server.Port());
    // Connect returns without waiting for the peer's greeting, which is why both clients can
    // connect in turn from a single thread.
    first->Connect();
    second->Connect();
    EXPECT_EQ(first->ReadLn(), "+OK both\r\n");
    EXPECT_EQ(second->ReadLn(), "+OK both\r\n");
    EXPECT_EQ(server.Sessions(), 2);
}

TEST(SocketAccept, ACancelPendingEndsAcceptAtOnceAndStays)
{
    TPowersock s(nullptr);
    // The request is made before anything waits, so Accept must look for it first instead of
    // starting to wait.
    s.Cancel();
    EXPECT_EQ(ErrorOf([&] { s.Accept(); }), "Accepting Canceled");
    // Accept leaves the request in place, whereas an aborted read or send uses it up.
    EXPECT_EQ(ErrorOf([&] { s.Accept(); }), "Accepting Canceled") << "the request stays set";
}

TEST_F(SocketTest, DestroyingAConnectedComponentFiresNothing)
{
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    auto c = MakeClient(server.Port());
    int disconnected = 0, statuses = 0;
    c->Connect();
    c->ReportLevel = 8;
    // The handlers are set after Connect, so its own reports are not counted.
    c->OnDisconnect = [&](TComponent*) { ++disconnected; };
    c->OnStatus = [&](TComponent*, const std::string&) { ++statuses; };
    // Destroys the component while it is connected and while the counters its handlers refer to
    // are still alive, so a stray call would be seen.
    c.reset();
    EXPECT_EQ(disconnected, 0);
    EXPECT_EQ(statuses, 0);
}

} // namespace
