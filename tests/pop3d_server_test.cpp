// nostrel-pop3d's server in this process on 127.0.0.1: POP3 sessions on
// serving threads against clients that misbehave in every way a network
// allows.
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/pop3d/Pop3dServer.h"
#include "platform/Wait.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Waiting.h"

namespace fs = std::filesystem;
using testing_support::ConnectLoopback;
using testing_support::Peer;
using testing_support::WaitFor;

namespace {

// Runs client(i) on n threads at once while this thread serves the
// listener's events. A client's every step on its socket gives up after a
// few seconds, so the joins end too.
void RunClients(int n, const std::function<void(int)>& client)
{
    // Raised by each client before it wakes the waiting thread, so that the thread finds the new
    // count when it looks again.
    std::atomic<int> done{0};
    QThread* self = QThread::currentThread();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        // i is captured by value because the loop goes on changing it while the threads start.
        threads.emplace_back([&, i] {
            client(i);
            ++done;
            platform::WakeThread(self);
        });
    }
    // An EXPECT and not an ASSERT: the function has to go on to the joins, since destroying a
    // thread that was not joined ends the whole program.
    EXPECT_TRUE(WaitFor([&] { return done == n; })) << done << " of " << n << " clients done";
    for (auto& thread : threads)
        thread.join();
}

// Runs the server inside the test, on five mailboxes: user0 with the password pw0 up to user4 with
// pw4. Each has two small messages, and user0 a third, large one.
class Pop3dServerTest : public ::testing::Test {
protected:
    Pop3dServerTest()
    {
        char pattern[] = "/tmp/nostrel-pop3d-server-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        std::ofstream users(dir_ + "/users");
        for (int box = 0; box < kBoxes; ++box) {
            const std::string name = "user" + std::to_string(box);
            fs::create_directories(dir_ + "/" + name + "/cur");
            fs::create_directories(dir_ + "/" + name + "/new");
            users << name << ":pw" << box << ":" << name << "\n";
            for (int m = 1; m <= 2; ++m)
                std::ofstream(dir_ + "/" + name + "/new/17000000" + std::to_string(m) + ".M1P1.host")
                    << "Subject: " << m << "\r\n\r\nbody " << m << "\r\n";
        }
        // Closed by hand, as the stream would otherwise live to the end of the constructor; the
        // text is thus on disk before Start() reads it.
        users.close();
        fs::permissions(dir_ + "/users", fs::perms::owner_read | fs::perms::owner_write);
        // One large message, so that a reply outgrows the socket's buffers.
        std::ofstream big(dir_ + "/user0/cur/169999999.M0P1.host:2,");
        for (int i = 0; i < 100000; ++i)
            big << "line " << i << " of a large message, long enough to matter\r\n";
    }
    ~Pop3dServerTest() override
    {
        // The server goes first, which ends its sessions while their mailboxes still exist.
        server_.reset();
        fs::remove_all(dir_);
    }

    // The defaults keep clear of the tests: ten seconds are longer than any of them is idle, and a
    // millisecond hardly slows a login. Tests about either time pass their own.
    void Start(std::chrono::milliseconds idle = std::chrono::seconds(10),
               std::chrono::milliseconds authDelay = std::chrono::milliseconds(1))
    {
        server_ = std::make_unique<TPop3dServer>(nullptr);
        server_->BindAddress = "127.0.0.1";
        server_->Accounts = std::make_shared<const pop3d::Accounts>(pop3d::Accounts::FromUsersFile(dir_ + "/users"));
        server_->IdleTimeout = idle;
        server_->AuthDelay = authDelay;
        // Called last, when the address, accounts and times are set. From here on LocalPort()
        // tells the clients where to connect.
        server_->Loaded();
    }

    // For the client threads within RunClients. It blocks until the greeting comes, and the test's
    // own thread has to be free to serve the listener's events for that.
    std::unique_ptr<Peer> Connect()
    {
        auto peer = std::make_unique<Peer>(ConnectLoopback(server_->LocalPort()));
        EXPECT_EQ(peer->ReadLine(), "+OK nostrel-pop3d ready\r\n");
        return peer;
    }

    static std::string Say(Peer& peer, const std::string& command)
    {
        peer.Send(command + "\r\n");
        return peer.ReadLine();
    }

    // A session ends on its serving thread some time after the client has gone. Tests wait here
    // before they count files or expect the mailbox to be free.
    void WaitForNoSessions()
    {
        EXPECT_TRUE(WaitFor([&] { return server_->ServingCount() == 0; }))
            << server_->ServingCount() << " sessions left";
    }

    // Counts the entries in cur and new together, so a message that moved from one to the other is
    // still counted once.
    std::size_t Files(int box) const
    {
        std::size_t count = 0;
        for (const char* sub : {"/cur", "/new"})
            count += static_cast<std::size_t>(std::distance(
                fs::directory_iterator(dir_ + "/user" + std::to_string(box) + sub), fs::directory_iterator()));
        return count;
    }

    static constexpr int kBoxes = 5;
    std::string dir_;
    std::unique_ptr<TPop3dServer> server_;
};

} // namespace

TEST_F(Pop3dServerTest, ManyClientsOfOneMailboxAtOnceOneHoldsItTheOthersHearInUse)
{
    Start();
    constexpr int kClients = 50;
    std::atomic<int> held{0}, inUse{0};
    // Without it the holder could quit early and a later client would get the mailbox as well,
    // making held more than 1. All 50 clients have to arrive, whatever reply they got, or the
    // others would wait forever.
    std::barrier allAnswered(kClients);
    RunClients(kClients, [&](int) {
        auto peer = Connect();
        Say(*peer, "USER user1");
        const std::string reply = Say(*peer, "PASS pw1");
        if (reply.rfind("+OK", 0) == 0)
            ++held;
        else if (reply == "-ERR [IN-USE] Mailbox is in use by another session\r\n")
            ++inUse;
        // The holder keeps the mailbox until everyone has had an answer.
        allAnswered.arrive_and_wait();
        EXPECT_EQ(Say(*peer, "QUIT").substr(0, 3), "+OK");
    });
    EXPECT_EQ(held, 1);
    EXPECT_EQ(inUse, kClients - 1);
}

TEST_F(Pop3dServerTest, LongLinesAreRefusedAndHalfLinesWaitForTheirEnd)
{
    Start();
    RunClients(1, [&](int) {
        auto peer = Connect();
        // A command cut anywhere is one command. The pauses let each piece
        // arrive on its own: the server shows no sign of a piece it has read.
        peer->Send("US");
        peer->Sleep(20);
        peer->Send("ER user4\r");
        peer->Sleep(20);
        // The CR LF that ends USER is split between two sends, and the second brings a whole
        // further command with it. Both must be answered, in order.
        peer->Send("\nPASS pw4\r\n");
        EXPECT_EQ(peer->ReadLine(), "+OK Send PASS\r\n");
        EXPECT_EQ(peer->ReadLine(), "+OK Logged in, 2 messages\r\n");
        // 64 KiB with its CR LF: refused, and the session goes on.
        EXPECT_EQ(Say(*peer, "NOOP " + std::string(65536 - 7, 'x')), "-ERR Line too long\r\n");
        // The 7 taken off above are the five characters of "NOOP " and the CR LF, which brings
        // that line to 65536 bytes exactly. This reply shows that the next command is read from
        // its proper start.
        EXPECT_EQ(Say(*peer, "NOOP"), "+OK\r\n");
        // Longer than any line can be, in two pieces (paused as above):
        // refused and closed.
        peer->Send("NOOP " + std::string(40000, 'y'));
        // The first piece has 45005 bytes and no line end, still under 64 KiB. The second takes
        // the line to 75007.
        peer->Sleep(20);
        peer->Send(std::string(30000, 'y') + "\r\n");
        EXPECT_EQ(peer->ReadToEnd(), "-ERR Line too long\r\n");
    });
    WaitForNoSessions();
}

TEST_F(Pop3dServerTest, AClientThatResetsMidRetrLeavesTheMailboxFreeAndWhole)
{
    Start();
    RunClients(1, [&](int) {
        auto peer = Connect();
        Say(*peer, "USER user0");
        EXPECT_EQ(Say(*peer, "PASS pw0"), "+OK Logged in, 3 messages\r\n");
        EXPECT_EQ(Say(*peer, "DELE 2"), "+OK Message 2 deleted\r\n");
        // Only the first line of the reply is read. The message is too large for the socket
        // buffers, so the server is still sending when the reset comes.
        EXPECT_EQ(Say(*peer, "RETR 1").substr(0, 4), "+OK ");
        peer->Reset();
    });
    WaitForNoSessions();
    // Message 2 was marked, but there was no QUIT: all three files remain.
    EXPECT_EQ(Files(0), 3u);
    // A new login shows that the broken session gave up its hold on the mailbox.
    RunClients(1, [&](int) {
        auto peer = Connect();
        Say(*peer, "USER user0");
        EXPECT_EQ(Say(*peer, "PASS pw0"), "+OK Logged in, 3 messages\r\n");
    });
}

TEST_F(Pop3dServerTest, AClientThatHalfClosesIsAnsweredAndDeletesNothingWithoutQuit)
{
    Start();
    RunClients(1, [&](int) {
        Peer peer(ConnectLoopback(server_->LocalPort()));
        // Everything is sent before the greeting is read, and then the sending side is closed. The
        // server sees the end of input but can still answer, and must do so for each command it
        // was given.
        peer.Send("USER user1\r\nPASS pw1\r\nDELE 1\r\n");
        ::shutdown(peer.fd(), SHUT_WR);
        EXPECT_EQ(peer.ReadToEnd(),
                  "+OK nostrel-pop3d ready\r\n+OK Send PASS\r\n+OK Logged in, 2 messages\r\n"
                  "+OK Message 1 deleted\r\n");
    });
    WaitForNoSessions();
    EXPECT_EQ(Files(1), 2u);
}

TEST_F(Pop3dServerTest, SilentAndDribblingClientsAreClosedAtTheIdleTimeOut)
{
    Start(std::chrono::milliseconds(300));
    // Client 0 is silent from the greeting on; client 1 logs in and then dribbles. Both must get
    // the same goodbye.
    RunClients(2, [&](int i) {
        auto peer = Connect();
        if (i == 1) {
            Say(*peer, "USER user2");
            Say(*peer, "PASS pw2");
            // A line that never ends does not keep the session alive. The
            // bytes come at a pace, so it is time that passes, not a latch.
            for (int n = 0; n < 20; ++n) {
                // Twenty bytes 50 ms apart take a second, over three times the limit of 300 ms. If
                // each byte started the time anew, the session would outlast the loop.
                peer->Send("N");
                peer->Sleep(50);
            }
        }
        EXPECT_EQ(peer->ReadToEnd(), "-ERR Disconnected for inactivity\r\n");
    });
    WaitForNoSessions();
    RunClients(1, [&](int) {
        auto peer = Connect();
        Say(*peer, "USER user2");
        EXPECT_EQ(Say(*peer, "PASS pw2"), "+OK Logged in, 2 messages\r\n");
    });
}

TEST_F(Pop3dServerTest, AWrongPasswordIsRefusedAfterTheDelay)
{
    Start(std::chrono::seconds(10), std::chrono::milliseconds(200));
    RunClients(1, [&](int) {
        auto peer = Connect();
        Say(*peer, "USER user3");
        // Taken after the reply to USER, so that only the wait for the answer to PASS is measured.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Say(*peer, "PASS wrong"), "-ERR [AUTH] Authentication failed\r\n");
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
        Say(*peer, "USER user3");
        EXPECT_EQ(Say(*peer, "PASS pw3"), "+OK Logged in, 2 messages\r\n");
    });
}

TEST_F(Pop3dServerTest, DestroyingTheServerEndsEverySessionAndDeletesNothing)
{
    Start();
    // Kept outside the client threads, so the connections stay open after the joins and can be
    // read once the server is gone.
    std::vector<std::unique_ptr<Peer>> peers;
    std::atomic<int> ready{0};
    QThread* self = QThread::currentThread();
    std::vector<std::thread> clients;
    for (int box = 0; box < kBoxes; ++box)
        peers.push_back(std::make_unique<Peer>(ConnectLoopback(server_->LocalPort())));
    for (int box = 0; box < kBoxes; ++box) {
        clients.emplace_back([&, box] {
            Peer& peer = *peers[static_cast<std::size_t>(box)];
            peer.ReadLine();
            Say(peer, "USER user" + std::to_string(box));
            Say(peer, "PASS pw" + std::to_string(box));
            Say(peer, "DELE 1");
            ++ready;
            platform::WakeThread(self);
        });
    }
    // Waits until every client is logged in and has a DELE pending; only then does the destructor
    // have five live sessions to end.
    EXPECT_TRUE(WaitFor([&] { return ready == kBoxes; })) << ready << " of " << kBoxes << " clients ready";
    for (auto& client : clients)
        client.join();
    server_.reset();
    for (int box = 0; box < kBoxes; ++box) {
        EXPECT_EQ(peers[static_cast<std::size_t>(box)]->ReadToEnd(), "-ERR [SYS/TEMP] Server shutting down\r\n");
        // Box 0 has the large message besides the two small ones. No client said QUIT, so no DELE
        // may have taken effect.
        EXPECT_EQ(Files(box), box == 0 ? 3u : 2u);
    }
}
