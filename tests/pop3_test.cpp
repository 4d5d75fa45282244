// The POP3 session: reply rules as plain functions, the dialogue against a
// scripted peer that records what the client sent, and the happy paths
// against a real Dovecot.
#include <mutex>

#include <gtest/gtest.h>

#include "net/pop3/Pop3.h"
#include "tests/support/Dovecot.h"
#include "tests/support/ScriptedServer.h"

using testing_support::Dovecot;
using testing_support::Peer;
using testing_support::ScriptedServer;

namespace {

TEST(Pop3Replies, PositiveMeansPlusOkInTheFirstWord)
{
    EXPECT_TRUE(pop3::IsPositive("+OK ready\r\n"));
    EXPECT_TRUE(pop3::IsPositive("+OK\r\n"));
    EXPECT_TRUE(pop3::IsPositive("xx+OKyy hello\r\n"));
    EXPECT_FALSE(pop3::IsPositive("-ERR +OK\r\n"));
    EXPECT_FALSE(pop3::IsPositive(""));
    EXPECT_FALSE(pop3::IsPositive("+ok\r\n"));
}

TEST(Pop3Replies, StatCountIsTheSecondWord)
{
    EXPECT_EQ(pop3::StatCount("+OK 3 1200\r\n"), 3);
    EXPECT_EQ(pop3::StatCount("+OK 0 0\r\n"), 0);
    EXPECT_EQ(pop3::StatCount("+OK 3\r\n"), 0) << "the second word carries the line end";
    EXPECT_EQ(pop3::StatCount("+OK many 10\r\n"), 0);
}

TEST(Pop3Settings, AttachFilePathEndsInASlash)
{
    TNMPOP3 pop(nullptr);
    EXPECT_EQ(pop.Port, 110);
    pop.SetAttachFilePath(".");
    EXPECT_EQ(pop.AttachFilePath(), "./");
    pop.SetAttachFilePath("/var/mail/");
    EXPECT_EQ(pop.AttachFilePath(), "/var/mail/");
    pop.SetAttachFilePath("");
    EXPECT_EQ(pop.AttachFilePath(), "");
}

// A peer that greets, then answers each client line from a table of
// replies in order, and records what the client sent.
class Dialogue {
public:
    Dialogue(std::string greeting, std::vector<std::string> replies)
        : server_([this, greeting, replies](Peer& p) {
              p.Send(greeting);
              for (const auto& reply : replies) {
                  const std::string line = p.ReadLine();
                  if (line.empty())
                      return;
                  Record(line);
                  if (reply == "<silence>")
                      return p.Sleep(1000);
                  if (reply == "<reset>")
                      return p.Reset();
                  p.Send(reply);
              }
              Record(p.ReadToEnd());
          })
    {
    }
    std::uint16_t Port() const { return server_.Port(); }
    int Sessions() const { return server_.Sessions(); }
    std::vector<std::string> Sent()
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    void Record(const std::string& line)
    {
        if (line.empty())
            return;
        std::lock_guard lock(mutex_);
        sent_.push_back(line);
    }
    std::mutex mutex_;
    std::vector<std::string> sent_;
    ScriptedServer server_;
};

class Pop3Session : public ::testing::Test {
protected:
    std::unique_ptr<TNMPOP3> Client(std::uint16_t port)
    {
        auto pop = std::make_unique<TNMPOP3>(nullptr);
        pop->Host = "127.0.0.1";
        pop->Port = port;
        pop->TimeOut = 3000;
        pop->UserID = "ann";
        pop->Password = "s3cret";
        pop->ReportLevel = 8;
        pop->OnStatus = [this](TComponent*, const std::string& text) { statuses.push_back(text); };
        return pop;
    }
    std::string Failure(TNMPOP3& pop)
    {
        try {
            pop.Connect();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }
    void ExpectNoSecretIn(const std::vector<std::string>& texts)
    {
        for (const auto& text : texts)
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
    std::vector<std::string> statuses;
};

TEST_F(Pop3Session, AGoodSessionReadsTheCountAndQuits)
{
    Dialogue peer("+OK\r\n", {"+OK\r\n", "+OK logged in\r\n", "+OK 3 1200\r\n", "+OK bye\r\n"});
    auto pop = Client(peer.Port());
    std::vector<std::string> events;
    pop->OnConnect = [&](TComponent*) { events.push_back("connect"); };
    pop->Connect();
    EXPECT_EQ(pop->MessageCount(), 3);
    EXPECT_EQ(events, (std::vector<std::string>{"connect"}));
    EXPECT_FALSE(pop->Busy());
    pop->Disconnect();
    EXPECT_FALSE(pop->IsConnected());
    EXPECT_EQ(peer.Sent(), (std::vector<std::string>{"USER ann\r\n", "PASS s3cret\r\n", "STAT\r\n", "QUIT\r\n"}));
    ExpectNoSecretIn(statuses);
}

TEST_F(Pop3Session, NegativeGreetingRaisesTheLineAndQuits)
{
    Dialogue peer("-ERR too busy\r\n", {"+OK\r\n"});
    auto pop = Client(peer.Port());
    EXPECT_EQ(Failure(*pop), "-ERR too busy\r\n");
    EXPECT_EQ(peer.Sent(), (std::vector<std::string>{"QUIT\r\n"}));
    EXPECT_FALSE(pop->IsConnected());
}

TEST_F(Pop3Session, MissingCredentialsOpenNoConnection)
{
    Dialogue peer("+OK\r\n", {});
    auto pop = Client(peer.Port());
    pop->UserID.clear();
    EXPECT_EQ(Failure(*pop), "Authentication failed");
    EXPECT_EQ(peer.Sessions(), 0);

    int asked = 0;
    pop->OnAuthenticationNeeded = [&](bool& handled) {
        ++asked;
        handled = false;
    };
    EXPECT_EQ(Failure(*pop), "Authentication failed");
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(pop->Busy());
}

TEST_F(Pop3Session, AHandlerThatLeavesTheUserEmptyIsAskedOnce)
{
    Dialogue peer("+OK\r\n", {"-ERR who\r\n", "+OK\r\n"});
    auto pop = Client(peer.Port());
    pop->UserID.clear();
    int asked = 0;
    pop->OnAuthenticationNeeded = [&](bool& handled) {
        ++asked;
        handled = true;
    };
    EXPECT_EQ(Failure(*pop), "Authentication failed");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(peer.Sent(), (std::vector<std::string>{"USER \r\n", "QUIT\r\n"}));
}

TEST_F(Pop3Session, ARefusedPasswordGetsOneRetryThroughTheHandler)
{
    Dialogue peer("+OK\r\n", {"+OK\r\n", "-ERR [AUTH] no\r\n", "+OK\r\n", "-ERR [AUTH] still no\r\n", "+OK\r\n"});
    auto pop = Client(peer.Port());
    int asked = 0;
    pop->OnAuthenticationFailed = [&](bool& handled) {
        ++asked;
        pop->Password = "other";
        handled = true;
    };
    try {
        pop->Connect();
        FAIL() << "logged in";
    } catch (const EAuthenticationFailed& e) {
        EXPECT_STREQ(e.what(), "Authentication failed");
        EXPECT_EQ(e.ServerReply, "-ERR [AUTH] still no\r\n");
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(peer.Sent(), (std::vector<std::string>{"USER ann\r\n", "PASS s3cret\r\n", "USER ann\r\n",
                                                     "PASS other\r\n", "QUIT\r\n"}));
}

TEST_F(Pop3Session, ARefusedPasswordWithoutAHandlerFails)
{
    Dialogue peer("+OK\r\n", {"+OK\r\n", "-ERR [AUTH] Authentication failed.\r\n", "+OK\r\n"});
    auto pop = Client(peer.Port());
    EXPECT_EQ(Failure(*pop), "Authentication failed");
    EXPECT_EQ(peer.Sent().back(), "QUIT\r\n");
    ExpectNoSecretIn(statuses);
}

TEST_F(Pop3Session, ARefusedStatQuitsThenFiresOnConnectThenRaises)
{
    Dialogue peer("+OK\r\n", {"+OK\r\n", "+OK\r\n", "-ERR locked\r\n", "+OK\r\n"});
    auto pop = Client(peer.Port());
    std::vector<std::string> events;
    pop->OnDisconnect = [&](TComponent*) { events.push_back("closed"); };
    pop->OnConnect = [&](TComponent*) { events.push_back("connect"); };
    EXPECT_EQ(Failure(*pop), "-ERR locked\r\n");
    EXPECT_EQ(events, (std::vector<std::string>{"closed", "connect"}));
    EXPECT_EQ(pop->MessageCount(), 0);
}

TEST_F(Pop3Session, AFailedConnectKeepsTheLastCount)
{
    Dialogue good("+OK\r\n", {"+OK\r\n", "+OK\r\n", "+OK 7 70\r\n", "+OK\r\n"});
    auto pop = Client(good.Port());
    pop->Connect();
    pop->Disconnect();
    pop->Disconnect(); // unconnected: nothing at all
    pop->Port = testing_support::ClosedPort();
    EXPECT_EQ(Failure(*pop), "Connection Failed");
    EXPECT_EQ(pop->MessageCount(), 7);
}

TEST_F(Pop3Session, ASilentServerTimesOutWithoutQuit)
{
    Dialogue peer("+OK\r\n", {"<silence>"});
    auto pop = Client(peer.Port());
    pop->TimeOut = 300;
    EXPECT_EQ(Failure(*pop), "Socket readln aborted");
    EXPECT_FALSE(pop->IsConnected());
    EXPECT_EQ(peer.Sent(), (std::vector<std::string>{"USER ann\r\n"}));
}

TEST_F(Pop3Session, AResetDuringTheLoginFailsTheConnect)
{
    Dialogue peer("+OK\r\n", {"+OK\r\n", "<reset>"});
    auto pop = Client(peer.Port());
    const std::string failure = Failure(*pop);
    // A send after the reset meets a connection that is gone: 10057.
    EXPECT_TRUE(failure == "10054:Connection reset by peer" || failure == "10057:Socket is not connected" ||
                failure == "Authentication failed")
        << failure;
    EXPECT_FALSE(pop->IsConnected());
    ExpectNoSecretIn({failure});
}

class Pop3Dovecot : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = std::make_unique<Dovecot>(std::vector<testing_support::MailUser>{
            {"empty", "pw0", 0}, {"three", "pw3", 3}, {"many", "pw1000", 1000}});
    }
    static void TearDownTestSuite() { server.reset(); }
    static std::unique_ptr<Dovecot> server;
};
std::unique_ptr<Dovecot> Pop3Dovecot::server;

TEST_F(Pop3Dovecot, CountsOfRealMailboxes)
{
    struct Case {
        const char* user;
        const char* password;
        int count;
    };
    for (const auto& c : {Case{"empty", "pw0", 0}, Case{"three", "pw3", 3}, Case{"many", "pw1000", 1000}}) {
        SCOPED_TRACE(c.user);
        TNMPOP3 pop(nullptr);
        pop.Host = "localhost";
        pop.Port = server->Port();
        pop.TimeOut = 5000;
        pop.UserID = c.user;
        pop.Password = c.password;
        int resolved = 0;
        pop.OnHostResolved = [&](TComponent*) { ++resolved; };
        pop.Connect();
        EXPECT_EQ(pop.MessageCount(), c.count);
        EXPECT_EQ(resolved, 1);
        pop.Disconnect();
        EXPECT_FALSE(pop.IsConnected());
    }
}

TEST_F(Pop3Dovecot, AWrongPasswordCarriesTheServersLine)
{
    TNMPOP3 pop(nullptr);
    pop.Host = "127.0.0.1";
    pop.Port = server->Port();
    pop.TimeOut = 5000;
    pop.UserID = "three";
    pop.Password = "wrong";
    try {
        pop.Connect();
        FAIL() << "logged in";
    } catch (const EAuthenticationFailed& e) {
        EXPECT_EQ(e.ServerReply.rfind("-ERR", 0), 0u) << e.ServerReply;
        EXPECT_EQ(e.ServerReply.find("wrong"), std::string::npos);
    }
    EXPECT_FALSE(pop.IsConnected());
}

} // namespace
