// The socket component's lifecycle against peers on 127.0.0.1: the socket
// service's start-up, connecting (dotted quads, lookups, relays, refusals,
// time-outs and cancels), the peer's close, disconnecting and destruction.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "net/socket/Powersock.h"
#include "platform/Sockets.h"
#include "tests/support/LocalResolver.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SocketFixture.h"

using testing_support::ClosedPort;
using testing_support::ErrorOf;
using testing_support::Peer;
using testing_support::ScriptedServer;
using testing_support::SilentListener;
using testing_support::SocketTest;
using testing_support::Soon;
using testing_support::WaitFor;
using namespace std::chrono_literals;

namespace {

// The test compares against the count it finds at its start, so it also holds when components made
// elsewhere in the process are still alive. The report lines can be checked only when it starts
// from zero, because only the component that really starts the service receives them.
TEST(SocketService, OnlyTheFirstComponentStartsItAndTheLastCleansUp)
{
    const int before = platform::sock::StartupCount();
    {
        auto first = std::make_unique<TPowersock>(nullptr);
        auto second = std::make_unique<TPowersock>(nullptr);
        if (before == 0) {
            EXPECT_EQ(first->WinsockReport().Count(), 6);
            EXPECT_EQ(first->WinsockReport()[0], "Version= 1.1");
            EXPECT_EQ(first->WinsockReport()[5].rfind("Max Udp pack size= ", 0), 0u);
        }
        EXPECT_EQ(second->WinsockReport().Count(), 0);
        // However many components live, the count rises to one at most. From 0, two components
        // give 1 rather than 2, destroying the first leaves 1 because the second still needs the
        // service, and the end of the scope brings back 0.
        EXPECT_EQ(platform::sock::StartupCount(), before == 0 ? 1 : before);
        first.reset();
        EXPECT_EQ(platform::sock::StartupCount(), before == 0 ? 1 : before);
    }
    EXPECT_EQ(platform::sock::StartupCount(), before);
}

TEST_F(SocketTest, DottedQuadConnectsWithoutLookupAndDisconnectRenewsTheSocket)
{
    // The script reads until the client closes, which holds the peer's end open. Any disconnect
    // seen below is therefore the client's own doing.
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    auto c = MakeClient(server.Port());
    int resolved = 0, connected = 0, disconnected = 0;
    c->OnHostResolved = [&](TComponent*) { ++resolved; };
    c->OnConnect = [&](TComponent*) { ++connected; };
    c->OnDisconnect = [&](TComponent*) { ++disconnected; };
    c->Connect();
    EXPECT_TRUE(c->IsConnected());
    EXPECT_EQ(resolved, 0);
    EXPECT_EQ(connected, 1);
    // The refused second Connect raises before it touches anything: the counters stay as they are,
    // and the Disconnect below still has a connection to end.
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Already connected");

    c->Disconnect();
    EXPECT_FALSE(c->IsConnected());
    EXPECT_EQ(disconnected, 1);
    // Disconnect leaves a fresh, unconnected socket behind instead of an invalid handle, and that
    // is what lets the same component connect again.
    EXPECT_NE(c->SocketHandle(), platform::sock::INVALID_SOCKET);
    c->Connect();
    EXPECT_TRUE(c->IsConnected());
}

TEST_F(SocketTest, StartOnConnectsTheNextConnectOnATransportWithoutASocket)
{
    testing_support::MemoryStream stream("+OK hello\r\n");
    // A real connection here would be refused.
    auto c = MakeClient(ClosedPort());
    int resolved = 0, connected = 0, disconnected = 0;
    c->OnHostResolved = [&](TComponent*) { ++resolved; };
    c->OnConnect = [&](TComponent*) {
        ++connected;
        // Connect is called below without ErrorOf, so an exception escaping from this handler
        // would fail the test. The connection has to stand although its handler threw.
        throw std::runtime_error("a failing handler changes nothing");
    };
    c->OnDisconnect = [&](TComponent*) { ++disconnected; };
    c->StartOn(stream.Transport());
    c->Connect();
    EXPECT_TRUE(c->IsConnected());
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(resolved, 0);
    EXPECT_EQ(c->ReadLn(), "+OK hello\r\n");
    c->Writeln("QUIT");
    EXPECT_EQ(stream.Sent(), "QUIT\r\n");
    EXPECT_EQ(c->ReadLn(), "") << "the far side has said everything";
    EXPECT_TRUE(c->IsConnected()) << "no close notification without a socket";

    c->Disconnect();
    EXPECT_FALSE(c->IsConnected());
    EXPECT_EQ(disconnected, 1);
    // While the transport was attached, running out of data gave an empty line. After Disconnect
    // the same kind of call raises, so a caller can tell the end of the data from the lack of a
    // connection.
    EXPECT_EQ(ErrorOf([&] { c->Read(1); }), "10057:Socket is not connected");
    // Only that Connect: the next one is a socket's again.
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Connection Failed");
}

TEST_F(SocketTest, ALateNotificationOfAClosedSocketIsNotTakenForItsSuccessor)
{
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    auto c = MakeClient(server.Port());
    c->Connect();
    // Both values have to be saved before Disconnect, since the component then moves on to a new
    // socket with a registration of its own.
    const auto oldSocket = c->SocketHandle();
    const auto oldRegistration = c->SocketRegistration();
    c->Disconnect();
    c->Connect();
    // POSIX gives the lowest free number, so the fresh socket usually has
    // the old one's; only the registration tells them apart.
    EXPECT_NE(c->SocketRegistration(), oldRegistration);
    // Reuse of the number is likely but not certain, so a different descriptor is only logged. The
    // check on the registration holds either way.
    if (c->SocketHandle() != oldSocket)
        GTEST_LOG_(INFO) << "descriptor not reused this time";
    // This plays the late message by hand: the old registration says which socket it is for, and
    // the second parameter packs the close event with error 0. Posting only queues it, so events
    // must run before the outcome can be checked.
    platform::PostMessage(c->NotifyWindow(), SocketNotifyMessage, oldRegistration,
                          MakeLParam(platform::sock::FD_CLOSE, 0));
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
    EXPECT_EQ(resolved, 1);
    EXPECT_EQ(c->RemoteAddress().address, platform::sock::InetAddr("127.0.0.1"));
}

// A listener on ::1 that accepts each connection made to it.
class Ipv6Listener {
public:
    Ipv6Listener()
    {
        listener_.BindAddress = "::1";
        // Port 0 lets the system choose a free port, which Port() then reads back from the
        // listening socket.
        listener_.Port = 0;
        listener_.Listen(true);
    }
    std::uint16_t Port() { return listener_.LocalPort(); }
    // Takes the connection made last, so that the next one gets its own.
    void Take() { platform::sock::CloseSocket(listener_.Accept()); }

private:
    TPowersock listener_{nullptr};
};

TEST_F(SocketTest, Ipv6LiteralsConnectWithoutLookup)
{
    Ipv6Listener server;
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        auto c = MakeClient(server.Port());
        c->Host = host;
        int resolved = 0;
        c->OnHostResolved = [&](TComponent*) { ++resolved; };
        // Client and listener share this thread, yet Connect does not need Accept to run first:
        // the system completes the handshake for a listening socket and queues the connection.
        c->Connect();
        EXPECT_TRUE(c->IsConnected());
        EXPECT_EQ(resolved, 0);
        EXPECT_EQ(c->GetRemoteIP(), "::1");
        // Accept waits for a connection, so this may be called only after a client has connected.
        // Left in the queue, the first connection would be handed out in the second round.
        server.Take();
        c->Disconnect();
    }
}

// A name's addresses are tried in the resolver's order within one time-out;
// one that refuses hands over to the next, and only the last failure is
// reported. The peers listen on one family each, on ports the system chose,
// so the same port of the other family refuses.
class BothFamilies : public SocketTest {
protected:
    // The list is captured by value because the resolver is called later, during Connect, when the
    // argument is gone. Each text must be an address literal, and the order given is the order in
    // which Connect gets the addresses.
    void Resolve(std::vector<std::string> addresses)
    {
        platform::sock::SetAddressResolver([addresses](const std::string&, int&) {
            std::vector<platform::sock::IpAddress> found;
            for (const auto& text : addresses)
                found.push_back(*platform::sock::ParseAddress(text));
            return found;
        });
    }
    // The resolver is set for the whole process rather than for one component, so it is removed
    // after each test to keep the made-up addresses out of later ones.
    void TearDown() override { platform::sock::SetAddressResolver(nullptr); }
};

TEST_F(BothFamilies, AddressesAreTriedInTheResolversOrder)
{
    ScriptedServer v4([](Peer& p) { p.ReadToEnd(); });
    Ipv6Listener v6;
    struct Case {
        const char* why;
        std::vector<std::string> addresses;
        std::uint16_t port;
        const char* reached;
    };
    for (const Case& c : {Case{"IPv6 refuses, IPv4 answers", {"::1", "127.0.0.1"}, v4.Port(), "127.0.0.1"},
                          Case{"IPv4 refuses, IPv6 answers", {"127.0.0.1", "::1"}, v6.Port(), "::1"},
                          Case{"IPv6 first when it answers", {"::1", "127.0.0.1"}, v6.Port(), "::1"}}) {
        SCOPED_TRACE(c.why);
        Resolve(c.addresses);
        auto client = MakeClient(c.port);
        client->Host = "both.test";
        int resolved = 0, failed = 0;
        client->OnHostResolved = [&](TComponent*) { ++resolved; };
        client->OnConnectionFailed = [&](TComponent*) { ++failed; };
        client->Connect();
        EXPECT_EQ(client->GetRemoteIP(), c.reached);
        // The name counts as resolved once, not once for each address, and a refusal that a later
        // address makes good does not fire OnConnectionFailed.
        EXPECT_EQ(resolved, 1);
        EXPECT_EQ(failed, 0);
        if (std::string(c.reached) == "::1")
            v6.Take();
        client->Disconnect();
    }

    Resolve({"::1", "127.0.0.1"});
    auto client = MakeClient(ClosedPort());
    client->Host = "both.test";
    int failed = 0;
    client->OnConnectionFailed = [&](TComponent*) { ++failed; };
    EXPECT_EQ(ErrorOf([&] { client->Connect(); }), "Connection Failed");
    // Both addresses refuse here, yet the handler fires once: the failure belongs to the Connect
    // and not to the single attempts.
    EXPECT_EQ(failed, 1);
    EXPECT_FALSE(client->IsConnected());
}

TEST_F(SocketTest, RefusedConnectionFailsAtOnce)
{
    auto c = MakeClient(ClosedPort(), 5000);
    int failed = 0;
    c->OnConnectionFailed = [&](TComponent*) { ++failed; };
    // A wait for the 5 s time-out would end as "Connection Timed out".
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Connection Failed");
    EXPECT_EQ(failed, 1);
    EXPECT_FALSE(c->IsConnected());
}

TEST_F(SocketTest, SilentPeerTimesOutAndCancelEndsTheWait)
{
    SilentListener silent;
    auto c = MakeClient(silent.Port(), 300);
    int failed = 0;
    c->OnConnectionFailed = [&](TComponent*) { ++failed; };
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Connection Timed out");
    // A time-out fires OnConnectionFailed just as a refusal does, and so does the cancel below,
    // which takes the count to 2.
    EXPECT_EQ(failed, 1);

    c->Disconnect();
    c->TimeOut = 0;
    // Connect holds this thread until it ends, so the cancel has to be queued beforehand and is
    // run by the events that Connect serves while it waits.
    Soon(50, [&] { c->Cancel(); });
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Connection Canceled");
    EXPECT_EQ(failed, 2);

    c->Disconnect();
    // The cancel comes from another thread once the connect waits.
    testing_support::Latch waiting;
    std::thread canceller([&] {
        waiting.Wait();
        c->Cancel();
    });
    // Queued for the events served during the wait, the release shows that Connect is already
    // waiting. Released directly, the other thread could cancel before Connect had begun.
    Soon(0, [&] { waiting.Release(); });
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Connection Canceled");
    // The thread uses the latch and the client by reference, so it must have ended before either
    // goes out of scope.
    canceller.join();
}

// Lookups stay blocked until the gate is released, so a test decides when an abandoned lookup gets
// its answer. Only good.test resolves; other names fail with 11001.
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
            error = 11001;
            return std::nullopt;
        });
    }
    void TearDown() override
    {
        // A lookup still blocked would otherwise hang on until its latch gave up. Releasing the
        // gate again after a test has done so must do no harm.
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
    // A lookup that times out raises its error but does not fire OnConnectionFailed, unlike a
    // time-out while connecting to an address.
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
    // The limit is far above the 100 ms the second lookup takes, so that lookup ends by its own
    // failure and not by a time-out.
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
    // This parses as a valid dotted quad, but an address of zero counts as no address, so Connect
    // stops before it tries to reach anything.
    c->Host = "0.0.0.0";
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Null Remote Address");

    int asked = 0;
    c->Host = "nowhere.test";
    c->OnInvalidHost = [&](bool& handled) {
        ++asked;
        // Claiming to have handled it without changing Host gains nothing: the handler is not
        // asked again, so asked stays 1 and Connect ends with the usual error instead of looping.
        handled = true;
    };
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Null Remote Address");
    EXPECT_EQ(asked, 1);

    c->OnInvalidHost = [&](bool& handled) {
        ++asked;
        // The new Host is used within the same Connect, so a handler can repair the name without
        // the caller noticing.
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
    auto c = MakeClient(ClosedPort());
    // Host and Port are both unusable by themselves: the address is null and the port refuses.
    // Being connected afterwards shows that both relay values were used.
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
    // Setting handled is not enough. CertifyConnect goes by the connection itself, so only the
    // later handler, which really connects, satisfies it.
    c->OnConnectionRequired = [&](bool& handled) { handled = true; };
    EXPECT_EQ(ErrorOf([&] { c->CertifyConnect(); }), "Not Connected");
    c->OnConnectionRequired = [&](bool& handled) {
        c->Connect();
        handled = true;
    };
    c->CertifyConnect();
    EXPECT_TRUE(c->IsConnected());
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
    EXPECT_TRUE(c->DataAvailable());
    EXPECT_EQ(c->ReadLn(), "+OK last words\r\n");
    // Reading past the last line gives an empty string and no error, and OnDisconnect has still
    // not fired after it.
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
    // The peer closes only after this release, which runs from the events served inside ReadLn.
    // The close therefore arrives during the wait and not before it.
    Soon(0, [&] { waiting.Release(); });
    EXPECT_EQ(c->ReadLn(), "");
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
    // Runs a send, a read and a read of zero bytes in the component's present state. ADD_FAILURE
    // records the failure without leaving the loop, so the remaining operations are still tried.
    auto expectNotConnected = [&](const char* when) {
        SCOPED_TRACE(when);
        // An operation that waited would end at the time-out with an
        // aborted read or send instead of 10057.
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
    };
    expectNotConnected("before Connect");
    c->Connect();
    EXPECT_EQ(c->ReadLn(), "bye\r\n");
    ASSERT_TRUE(WaitFor([&] { return !c->IsConnected(); }));
    expectNotConnected("after the peer's close");
    c->Connect();
    c->Disconnect();
    expectNotConnected("after Disconnect");

    SilentListener silent;
    c->Port = silent.Port();
    c->TimeOut = 200;
    EXPECT_EQ(ErrorOf([&] { c->Connect(); }), "Connection Timed out");
    // The time-out's cancel is still pending: the first send reports it.
    EXPECT_EQ(ErrorOf([&] { c->Write("x"); }), "Socket send aborted");
    // The aborted send above used up the pending cancel, so the operations now report the missing
    // connection again.
    expectNotConnected("after a timed-out Connect");
}

TEST_F(SocketTest, ClosingReportsRequestCloseSocketOnly)
{
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    auto c = MakeClient(server.Port());
    // Set before Connect, so that the messages of the whole connection are collected and the
    // counts cover more than the closing itself.
    c->ReportLevel = 8;
    std::vector<std::string> seen;
    c->OnStatus = [&](TComponent*, const std::string& text) { seen.push_back(text); };
    c->Connect();
    c->Disconnect();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Request Close Socket"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Closing Socket"), 0);
}

TEST_F(SocketTest, TwoComponentsAtOnceAgainstAConcurrentPeer)
{
    // Each session answers only once both are connected.
    testing_support::Latch connected;
    ScriptedServer server(
        [&](Peer& p) {
            // The latch counts releases: each session adds one and waits for two. A server taking
            // clients one after another would hold the first session here with nobody to supply
            // the second release.
            connected.Release();
            connected.Wait(2);
            p.Send("+OK both\r\n");
            p.ReadToEnd();
        },
        ScriptedServer::Clients::Concurrent);
    auto first = MakeClient(server.Port());
    auto second = MakeClient(server.Port());
    first->Connect();
    second->Connect();
    EXPECT_EQ(first->ReadLn(), "+OK both\r\n");
    EXPECT_EQ(second->ReadLn(), "+OK both\r\n");
    EXPECT_EQ(server.Sessions(), 2);
}

TEST(SocketAccept, ACancelPendingEndsAcceptAtOnceAndStays)
{
    TPowersock s(nullptr);
    // The component never listened, so the expected error shows that Accept looks at the cancel
    // before it looks at the socket. Unlike a send, Accept does not use the cancel up.
    s.Cancel();
    EXPECT_EQ(ErrorOf([&] { s.Accept(); }), "Accepting Canceled");
    EXPECT_EQ(ErrorOf([&] { s.Accept(); }), "Accepting Canceled") << "the request stays set";
}

TEST_F(SocketTest, DestroyingAConnectedComponentFiresNothing)
{
    ScriptedServer server([](Peer& p) { p.ReadToEnd(); });
    auto c = MakeClient(server.Port());
    int disconnected = 0, statuses = 0;
    c->Connect();
    c->ReportLevel = 8;
    // The handlers are attached after Connect, so whatever they count can come only from the
    // destruction. With ReportLevel at 8 an ordinary Disconnect would report its close request.
    c->OnDisconnect = [&](TComponent*) { ++disconnected; };
    c->OnStatus = [&](TComponent*, const std::string&) { ++statuses; };
    c.reset();
    EXPECT_EQ(disconnected, 0);
    EXPECT_EQ(statuses, 0);
}

} // namespace
