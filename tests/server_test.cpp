// The listening half of the socket component and TNMGeneralServer on
// 127.0.0.1: real clients on threads of their own, the listener on the
// test's thread, each connection served on a thread of its own.
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "net/socket/Server.h"
#include "platform/Sockets.h"
#include "platform/Wait.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Waiting.h"

using testing_support::ConnectLoopback;
using testing_support::Peer;
using testing_support::WaitFor;

namespace {

std::string ErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Greets, then echoes every line until "bye" or the client's close.
class TEchoServer : public TNMGeneralServer {
public:
    explicit TEchoServer(TComponent* owner) : TNMGeneralServer(owner), madeOn(std::this_thread::get_id()) {}
    // Its sessions use its members: they end before the members go.
    ~TEchoServer() override { StopServing(); }

    void Serve() override
    {
        auto* listener = static_cast<TEchoServer*>(Listener());
        {
            std::lock_guard lock(listener->seenLock);
            listener->serveThreads.insert(std::this_thread::get_id());
            if (madeOn != std::this_thread::get_id())
                ++listener->madeElsewhere;
        }
        TimeOut = listener->sessionTimeOut;
        Writeln("hello " + GetRemoteIP());
        ++listener->started;
        platform::WakeThread(listener->madeOnThread);
        for (;;) {
            const std::string line = ReadLn();
            if (line.empty() || line == "bye\r\n")
                return;
            Write(line);
        }
    }

    std::mutex seenLock;
    std::set<std::thread::id> serveThreads;
    int madeElsewhere = 0;
    std::atomic<int> started{0};
    std::int32_t sessionTimeOut = 0;
    const std::thread::id madeOn;
    QThread* const madeOnThread = QThread::currentThread();

protected:
    std::unique_ptr<TNMGeneralServer> NewServingComponent() override { return std::make_unique<TEchoServer>(this); }
};

std::unique_ptr<TEchoServer> StartEcho()
{
    auto server = std::make_unique<TEchoServer>(nullptr);
    server->BindAddress = "127.0.0.1";
    server->Port = 0;
    server->Loaded();
    return server;
}

// An echo listener whose serving components are made only after its
// OnClientContact has released them, one a contact: each session is still
// setting up when the contact fires.
class THeldEchoServer : public TEchoServer {
public:
    using TEchoServer::TEchoServer;
    // Its serving threads wait on its latch: they end before it goes.
    ~THeldEchoServer() override { StopServing(); }

    testing_support::Latch contacted;
    std::atomic<int> madeAfterContact{0};

protected:
    std::unique_ptr<TNMGeneralServer> NewServingComponent() override
    {
        // A listener that waited for this component would fire the contact
        // only after the latch gave up.
        if (contacted.Wait(++made_))
            ++madeAfterContact;
        return std::make_unique<TEchoServer>(this);
    }

private:
    std::atomic<int> made_{0};
};

// An echo listener that cannot make its first serving component.
class TFailingEchoServer : public TEchoServer {
public:
    using TEchoServer::TEchoServer;
    // Its serving threads read its count: they end before it goes.
    ~TFailingEchoServer() override { StopServing(); }

protected:
    std::unique_ptr<TNMGeneralServer> NewServingComponent() override
    {
        if (made_++ == 0)
            throw std::runtime_error("no serving component");
        return std::make_unique<TEchoServer>(this);
    }

private:
    std::atomic<int> made_{0};
};

// Runs client(i) on n threads at once while this thread serves the
// listener's events; returns when every client is done. A client's every
// step on its socket gives up after a few seconds, so the joins end too.
void RunClients(int n, const std::function<void(int)>& client)
{
    std::atomic<int> done{0};
    QThread* self = QThread::currentThread();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            client(i);
            ++done;
            platform::WakeThread(self);
        });
    }
    EXPECT_TRUE(WaitFor([&] { return done == n; })) << done << " of " << n << " clients done";
    for (auto& thread : threads)
        thread.join();
}

void WaitForNoSessions(const TNMGeneralServer& server)
{
    EXPECT_TRUE(WaitFor([&] { return server.ServingCount() == 0; })) << server.ServingCount() << " sessions left";
}

} // namespace

TEST(Server, ManyClientsAtOnceEachServedOnAThreadOfItsOwn)
{
    auto server = StartEcho();
    int contacts = 0;
    server->OnClientContact = [&](TComponent* sender) {
        EXPECT_EQ(sender, server.get());
        ++contacts;
    };
    constexpr int kClients = 100;
    std::atomic<int> served{0};
    // Once every client has been greeted, all sessions run at once, each
    // on its serving thread.
    std::size_t servingAtOnce = 0;
    std::barrier allGreeted(kClients, [&]() noexcept { servingAtOnce = server->ServingCount(); });
    RunClients(kClients, [&](int i) {
        Peer peer(ConnectLoopback(server->LocalPort()));
        const bool greeted = peer.ReadLine() == "hello 127.0.0.1\r\n";
        allGreeted.arrive_and_wait();
        if (!greeted)
            return;
        // Every client's lines come back to it alone, in order.
        for (int n = 0; n < 20; ++n) {
            const std::string line = "client " + std::to_string(i) + " line " + std::to_string(n) + "\r\n";
            peer.Send(line);
            if (peer.ReadLine() != line)
                return;
        }
        peer.Send("bye\r\n");
        if (peer.ReadToEnd().empty())
            ++served;
    });
    EXPECT_EQ(served, kClients);
    WaitForNoSessions(*server);
    EXPECT_EQ(contacts, kClients);
    EXPECT_EQ(servingAtOnce, static_cast<std::size_t>(kClients));
    EXPECT_EQ(server->serveThreads.size(), static_cast<std::size_t>(kClients));
    EXPECT_EQ(server->serveThreads.count(std::this_thread::get_id()), 0u);
    // Each serving component was made on the thread that served it.
    EXPECT_EQ(server->madeElsewhere, 0);
}

TEST(Server, ASessionAfterAnotherIsServedByTheThreadTheFirstLeft)
{
    auto server = StartEcho();
    int contacts = 0;
    server->OnClientContact = [&](TComponent*) { ++contacts; };
    for (int i = 0; i < 5; ++i) {
        RunClients(1, [&](int) {
            Peer peer(ConnectLoopback(server->LocalPort()));
            EXPECT_EQ(peer.ReadLine(), "hello 127.0.0.1\r\n");
            peer.Send("bye\r\n");
            EXPECT_EQ(peer.ReadToEnd(), "");
        });
        WaitForNoSessions(*server);
    }
    EXPECT_EQ(contacts, 5);
    EXPECT_EQ(server->started, 5);
    EXPECT_EQ(server->serveThreads.size(), 1u);
    EXPECT_EQ(server->madeElsewhere, 0);
}

TEST(Server, ClientsThatResetHalfSendOrHalfCloseCostNothingLasting)
{
    auto server = StartEcho();
    RunClients(30, [&](int i) {
        Peer peer(ConnectLoopback(server->LocalPort()));
        peer.ReadLine();
        switch (i % 3) {
        case 0: // half a command, then a reset
            peer.Send("half a li");
            peer.Reset();
            break;
        case 1: // a command, then a half-close: the reply still comes
            peer.Send("last words\r\n");
            ::shutdown(peer.fd(), SHUT_WR);
            EXPECT_EQ(peer.ReadToEnd(), "last words\r\n");
            break;
        default: // gone before saying anything
            peer.Close();
            break;
        }
    });
    WaitForNoSessions(*server);
    EXPECT_EQ(server->started, 30);
    RunClients(1, [&](int) {
        Peer after(ConnectLoopback(server->LocalPort()));
        EXPECT_EQ(after.ReadLine(), "hello 127.0.0.1\r\n");
        after.Send("still served\r\n");
        EXPECT_EQ(after.ReadLine(), "still served\r\n");
    });
}

TEST(Server, ASilentClientIsClosedAtTheServingComponentsTimeOut)
{
    auto server = StartEcho();
    server->sessionTimeOut = 300;
    RunClients(3, [&](int) {
        Peer peer(ConnectLoopback(server->LocalPort()));
        EXPECT_EQ(peer.ReadLine(), "hello 127.0.0.1\r\n");
        // Closed by the server, not by the peer's own limit of seconds.
        EXPECT_EQ(peer.ReadToEnd(), "");
    });
    WaitForNoSessions(*server);
}

TEST(Server, DestroyingTheListenerEndsRunningSessionsAndWaitsForThem)
{
    auto server = StartEcho();
    constexpr int kClients = 20;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kClients; ++i)
        peers.push_back(std::make_unique<Peer>(ConnectLoopback(server->LocalPort())));
    ASSERT_TRUE(WaitFor([&] { return server->started == kClients; })) << server->started << " sessions started";
    EXPECT_EQ(server->ServingCount(), static_cast<std::size_t>(kClients));
    server.reset();
    // Every session has ended by now: each client sees its connection end.
    for (auto& peer : peers) {
        EXPECT_EQ(peer->ReadLine(), "hello 127.0.0.1\r\n");
        EXPECT_EQ(peer->ReadToEnd(), "");
    }
}

TEST(Server, AFailedAcceptStillFiresOnClientContactAndServesNobody)
{
    auto server = StartEcho();
    int contacts = 0;
    server->OnClientContact = [&](TComponent*) { ++contacts; };
    // A cancel left on the listener makes its every accept fail.
    server->Cancel();
    const int fd = ConnectLoopback(server->LocalPort());
    EXPECT_TRUE(WaitFor([&] { return contacts == 1; }));
    EXPECT_EQ(server->started, 0);
    EXPECT_EQ(server->ServingCount(), 0u);
    ::close(fd);
}

TEST(Server, ANewSessionIsListedBeforeOnClientContact)
{
    auto server = StartEcho();
    std::vector<std::size_t> listedAtContact;
    server->OnClientContact = [&](TComponent*) {
        listedAtContact.push_back(server->ServingCount());
        // Listed already, the new session is ended by the listener's Abort.
        server->Abort();
    };
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        RunClients(1, [&](int) {
            Peer peer(ConnectLoopback(server->LocalPort()));
            // Whether the greeting went out before the abort is a race.
            const std::string seen = peer.ReadToEnd();
            EXPECT_TRUE(seen.empty() || seen == "hello 127.0.0.1\r\n") << seen;
            // Closed by the server, not left open past the peer's own limit.
            char byte;
            EXPECT_EQ(::recv(peer.fd(), &byte, 1, MSG_DONTWAIT), 0);
        });
        WaitForNoSessions(*server);
        ASSERT_EQ(listedAtContact, std::vector<std::size_t>(round + 1, 1)) << "round " << round;
    }
}

TEST(Server, AnAbortFromOnClientContactReachesASessionStillSettingUp)
{
    THeldEchoServer server(nullptr);
    server.BindAddress = "127.0.0.1";
    server.Port = 0;
    server.Loaded();
    bool abort = false;
    std::vector<std::size_t> listedAtContact;
    server.OnClientContact = [&](TComponent*) {
        listedAtContact.push_back(server.ServingCount());
        if (abort)
            server.Abort();
        server.contacted.Release();
    };
    // A session let be between two aborted ones: the cancel is the aborted
    // session's own, nothing of it is left for the next.
    for (const bool aborted : {true, false, true}) {
        SCOPED_TRACE(aborted ? "aborted" : "let be");
        abort = aborted;
        RunClients(1, [&](int) {
            Peer peer(ConnectLoopback(server.LocalPort()));
            if (aborted) {
                // Cancelled before it was made: its first send fails.
                EXPECT_EQ(peer.ReadToEnd(), "");
                char byte;
                EXPECT_EQ(::recv(peer.fd(), &byte, 1, MSG_DONTWAIT), 0);
                return;
            }
            EXPECT_EQ(peer.ReadLine(), "hello 127.0.0.1\r\n");
            peer.Send("bye\r\n");
            EXPECT_EQ(peer.ReadToEnd(), "");
        });
        WaitForNoSessions(server);
    }
    EXPECT_EQ(listedAtContact, std::vector<std::size_t>(3, 1));
    EXPECT_EQ(server.madeAfterContact, 3);
    EXPECT_EQ(server.started, 1);
}

TEST(Server, ASessionWhoseSettingUpFailedLeavesTheListAndTheNextIsServed)
{
    TFailingEchoServer server(nullptr);
    server.BindAddress = "127.0.0.1";
    server.Port = 0;
    server.Loaded();
    RunClients(1, [&](int) {
        Peer peer(ConnectLoopback(server.LocalPort()));
        // Let go at once, by the server.
        EXPECT_EQ(peer.ReadToEnd(), "");
        char byte;
        EXPECT_EQ(::recv(peer.fd(), &byte, 1, MSG_DONTWAIT), 0);
    });
    // Listed at its accept, it is not left in the list.
    WaitForNoSessions(server);
    RunClients(1, [&](int) {
        Peer peer(ConnectLoopback(server.LocalPort()));
        EXPECT_EQ(peer.ReadLine(), "hello 127.0.0.1\r\n");
        peer.Send("bye\r\n");
        EXPECT_EQ(peer.ReadToEnd(), "");
    });
    WaitForNoSessions(server);
    EXPECT_EQ(server.started, 1);
}

TEST(Server, ListenRaisesTheSystemsReasonAndChecksItsSettings)
{
    auto first = StartEcho();
    TEchoServer second(nullptr);
    second.BindAddress = "127.0.0.1";
    second.Port = first->LocalPort();
    EXPECT_EQ(ErrorOf([&] { second.Loaded(); }), "10048:Address already in use");
    TNMGeneralServer bad(nullptr);
    bad.BindAddress = "localhost";
    EXPECT_EQ(ErrorOf([&] { bad.Loaded(); }), "Invalid bind address");
    bad.BindAddress.clear();
    bad.Port = 65536;
    EXPECT_EQ(ErrorOf([&] { bad.Loaded(); }), "Port out of range");
}

TEST(Server, RolesAndWhatAServerDoesNot)
{
    TNMGeneralServer listener(nullptr);
    EXPECT_TRUE(listener.IsListener());
    TNMGeneralServer serving(&listener);
    EXPECT_FALSE(serving.IsListener());
    EXPECT_EQ(serving.Listener(), &listener);
    EXPECT_EQ(listener.Listener(), nullptr);
    serving.Loaded(); // a serving component never listens
    EXPECT_EQ(serving.LocalPort(), 0);
    listener.Host = "127.0.0.1";
    listener.Port = 1;
    listener.Connect(); // does nothing, opens nothing
    EXPECT_FALSE(listener.IsConnected());
}

TEST(Listening, AcceptWaitsForItsOwnNotificationAndCancelEndsItAtOnce)
{
    TPowersock listener(nullptr);
    listener.BindAddress = "127.0.0.1";
    listener.Listen(true);
    const std::uint16_t port = listener.LocalPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(listener.GetLocalAddress(), "127,0,0,1");
    char expected[16];
    std::snprintf(expected, sizeof expected, ",%d,%d", port >> 8, port & 0xFF);
    EXPECT_EQ(listener.GetPortString(), expected);

    // Accept waits for its notification alone: a cancel at the deadline
    // ends a wait for a client that never comes.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&] { listener.Cancel(); });
    deadline.start(testing_support::kWaitLimit);
    for (int round = 0; round < 2; ++round) {
        std::thread client([&] {
            const int fd = ConnectLoopback(port);
            ::close(fd);
        });
        const platform::sock::SOCKET accepted = listener.Accept();
        client.join();
        EXPECT_NE(accepted, platform::sock::INVALID_SOCKET);
        EXPECT_EQ(listener.GetRemoteIP(), "127.0.0.1");
        platform::sock::CloseSocket(accepted);
    }
    listener.Cancel();
    EXPECT_EQ(ErrorOf([&] { listener.Accept(); }), "Accepting Canceled");
    EXPECT_EQ(ErrorOf([&] { listener.Accept(); }), "Accepting Canceled");
}

TEST(Listening, PortStringAndLocalIp)
{
    TPowersock s(nullptr);
    s.BindAddress = "127.0.0.1";
    for (auto [port, text] : {std::pair{1025, ",4,1"}, std::pair{21, ",0,21"}}) {
        TPowersock bound(nullptr);
        bound.BindAddress = "127.0.0.1";
        bound.Port = port;
        // Low ports need privileges; the text needs only the number.
        try {
            bound.Listen(false);
        } catch (const ESockError&) {
            continue;
        }
        EXPECT_EQ(bound.GetPortString(), text);
    }
    platform::sock::SetResolver([](const std::string& name, int& error) -> std::optional<std::uint32_t> {
        if (name == platform::sock::HostName())
            return platform::sock::InetAddr("192.0.2.5");
        error = platform::sock::WSAHOST_NOT_FOUND;
        return std::nullopt;
    });
    EXPECT_EQ(s.GetLocalIP(), "192.0.2.5");
    platform::sock::SetResolver([](const std::string&, int& error) -> std::optional<std::uint32_t> {
        error = platform::sock::WSAHOST_NOT_FOUND;
        return std::nullopt;
    });
    EXPECT_EQ(ErrorOf([&] { s.GetLocalIP(); }), "11001:Host not found");
    platform::sock::SetResolver(nullptr);
}
