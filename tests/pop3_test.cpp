// The POP3 session: reply rules as plain functions, the dialogue as
// transcripts on a memory stream, a scripted peer where only a socket
// shows it (no connection opened, a reset), and the happy paths against a
// real Dovecot.
#include <gtest/gtest.h>

#include "net/pop3/Pop3.h"
#include "net/pop3/Replies.h"
#include "tests/support/Dialogue.h"
#include "tests/support/Dovecot.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Transcript.h"

using testing_support::Dialogue;
using testing_support::Dovecot;
using testing_support::Peer;
using testing_support::ScriptedServer;
using testing_support::Transcript;

namespace {

TEST(Pop3Replies, PositiveMeansPlusOkInTheFirstWord)
{
    EXPECT_TRUE(pop3::IsPositive("+OK ready\r\n"));
    EXPECT_TRUE(pop3::IsPositive("+OK\r\n"));
    // The mark may stand anywhere within the first word, not only at its start.
    EXPECT_TRUE(pop3::IsPositive("xx+OKyy hello\r\n"));
    // The first word is -ERR, so the +OK in the second one does not count.
    EXPECT_FALSE(pop3::IsPositive("-ERR +OK\r\n"));
    EXPECT_FALSE(pop3::IsPositive(""));
    // Unlike the capability names, the mark is compared with regard to case.
    EXPECT_FALSE(pop3::IsPositive("+ok\r\n"));
}

TEST(Pop3Replies, StatNeedsACountAndASize)
{
    // A count of nullopt marks a reply that must be refused as a whole, which is not the same as a
    // count of 0.
    struct Case {
        const char* reply;
        std::optional<std::int32_t> count;
        const char* why;
    };
    // The count has to fit a signed 32-bit integer: 2147483647 passes and 2147483648 does not. The
    // size must be a number but is not held to that limit, and words after it are ignored.
    const Case cases[] = {
        {"+OK 3 1200\r\n", 3, "count and size"},
        {"+OK 0 0\r\n", 0, "an empty mailbox"},
        {"+OK 3 1200\n", 3, "a bare LF ends the line"},
        {"+OK 2 320 mailbox locked for you\r\n", 2, "text after the size is allowed"},
        {"+OK 2147483647 9999999999999\r\n", 2147483647, "the largest count; a size beyond 32 bits"},
        {"+OK 3\r\n", std::nullopt, "no size"},
        {"+OK\r\n", std::nullopt, "no count"},
        {"+OK -3 100\r\n", std::nullopt, "negative count"},
        {"+OK many 10\r\n", std::nullopt, "count not a number"},
        {"+OK $10 10\r\n", std::nullopt, "hexadecimal is not decimal"},
        {"+OK 3 12x\r\n", std::nullopt, "size not a number"},
        {"+OK 2147483648 1\r\n", std::nullopt, "count beyond 32 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto stat = pop3::ParseStat(c.reply);
        // Has to be an ASSERT: once both sides agree on having a value, a parsed stat implies that
        // c.count holds one too, and it can be dereferenced below.
        ASSERT_EQ(stat.has_value(), c.count.has_value());
        if (stat) {
            EXPECT_EQ(stat->count, *c.count);
        }
    }
}

TEST(Pop3Settings, AttachFilePathEndsInASlash)
{
    TNMPOP3 pop(nullptr);
    EXPECT_EQ(pop.Port, 110);
    // A slash is added only where one is missing: "." becomes "./", while "/var/mail/" stays as it
    // is. An empty path stays empty, since a lone slash would mean the root directory.
    pop.SetAttachFilePath(".");
    EXPECT_EQ(pop.AttachFilePath(), "./");
    pop.SetAttachFilePath("/var/mail/");
    EXPECT_EQ(pop.AttachFilePath(), "/var/mail/");
    pop.SetAttachFilePath("");
    EXPECT_EQ(pop.AttachFilePath(), "");
}

// Builds clients that log in as ann and collects their status texts, so that a test can search
// these for the password. The framework makes a new fixture for each test, so the list starts
// empty.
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
        // The handler refers to the fixture. The tests hold their clients in local variables,
        // which are gone before the fixture is.
        pop->OnStatus = [this](TComponent*, const std::string& text) { statuses.push_back(text); };
        return pop;
    }
    // A client whose next Connect runs on the transcript.
    std::unique_ptr<TNMPOP3> Client(Transcript& script)
    {
        // The port is not dialled: StartOn gives the next Connect the transcript to run on.
        auto pop = Client(110);
        pop->StartOn(script.Transport());
        return pop;
    }
    // Keeps only the message of whatever Connect throws. Tests that need the server's line from
    // EAuthenticationFailed catch that type themselves.
    std::string Failure(TNMPOP3& pop)
    {
        try {
            pop.Connect();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }
    // Looks for the password that Client sets. A test that gives its client another one needs a
    // search of its own.
    void ExpectNoSecretIn(const std::vector<std::string>& texts)
    {
        for (const auto& text : texts)
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
    std::vector<std::string> statuses;
};

TEST_F(Pop3Session, AGoodSessionReadsTheCountAndQuits)
{
    // Security is left at its default here, and with that no CAPA comes before USER.
    Transcript script({
        "S: +OK",
        "C: USER ann",
        "S: +OK",
        "C: PASS s3cret",
        "S: +OK logged in",
        "C: STAT",
        "S: +OK 3 1200",
        "C: QUIT",
        "S: +OK bye",
    });
    auto pop = Client(script);
    std::vector<std::string> events;
    pop->OnConnect = [&](TComponent*) { events.push_back("connect"); };
    pop->Connect();
    EXPECT_EQ(pop->MessageCount(), 3);
    // Comparing the whole list also shows that the event fired just once.
    EXPECT_EQ(events, (std::vector<std::string>{"connect"}));
    EXPECT_FALSE(pop->Busy());
    pop->Disconnect();
    EXPECT_FALSE(pop->IsConnected());
    // Compared only after Disconnect, since that is what sends the QUIT at the end of the script.
    EXPECT_EQ(script.Client(), script.Expected());
    ExpectNoSecretIn(statuses);
}

TEST_F(Pop3Session, NegativeGreetingRaisesTheLineAndQuits)
{
    Transcript script({
        "S: -ERR too busy",
        "C: QUIT",
        "S: +OK",
    });
    auto pop = Client(script);
    // The server's line is raised as it came, CR LF included. No USER goes out after such a
    // greeting, only the QUIT.
    EXPECT_EQ(Failure(*pop), "-ERR too busy\r\n");
    EXPECT_EQ(script.Client(), script.Expected());
    EXPECT_FALSE(pop->IsConnected());
}

TEST_F(Pop3Session, MissingCredentialsOpenNoConnection)
{
    // On a socket, since what it shows is that no connection was opened.
    Dialogue peer("+OK\r\n", {});
    auto pop = Client(peer.Port());
    // Without a user and without a handler to ask, Connect fails before it opens a socket, with
    // the same text as a refused login.
    pop->UserID.clear();
    EXPECT_EQ(Failure(*pop), "Authentication failed");
    EXPECT_EQ(peer.Sessions(), 0);

    int asked = 0;
    // Leaving handled false says that the handler had nothing to offer: Connect gives up after
    // asking once, and the client is not left busy.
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
    Transcript script({
        "S: +OK",
        "C: USER ",
        "S: -ERR who",
        "C: QUIT",
        "S: +OK",
    });
    auto pop = Client(script);
    pop->UserID.clear();
    int asked = 0;
    // The handler claims success but sets nothing, and the client takes its word: "USER " goes out
    // with an empty name. The server's refusal then ends the login without a PASS and without a
    // second question.
    pop->OnAuthenticationNeeded = [&](bool& handled) {
        ++asked;
        handled = true;
    };
    EXPECT_EQ(Failure(*pop), "Authentication failed");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(script.Client(), script.Expected());
}

TEST_F(Pop3Session, ARefusedPasswordGetsOneRetryThroughTheHandler)
{
    Transcript script({
        "S: +OK",
        "C: USER ann",
        "S: +OK",
        "C: PASS s3cret",
        "S: -ERR [AUTH] no",
        "C: USER ann",
        "S: +OK",
        "C: PASS other",
        "S: -ERR [AUTH] still no",
        "C: QUIT",
        "S: +OK",
    });
    auto pop = Client(script);
    int asked = 0;
    // The new password must be in place before the handler returns, as the retry follows on the
    // same connection. It starts again from USER, not from PASS, and its refusal does not call the
    // handler a second time.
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
        // The line of the last refusal is kept, "still no", and not that of the first.
        EXPECT_EQ(e.ServerReply, "-ERR [AUTH] still no\r\n");
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(script.Client(), script.Expected());
}

TEST_F(Pop3Session, ARefusedPasswordWithoutAHandlerFails)
{
    Transcript script({
        "S: +OK",
        "C: USER ann",
        "S: +OK",
        "C: PASS s3cret",
        "S: -ERR [AUTH] Authentication failed.",
        "C: QUIT",
        "S: +OK",
    });
    auto pop = Client(script);
    // The text is the client's own: the server's line has a full stop and a CR LF that would make
    // this comparison fail.
    EXPECT_EQ(Failure(*pop), "Authentication failed");
    EXPECT_EQ(script.Client(), script.Expected());
    ExpectNoSecretIn(statuses);
}

TEST_F(Pop3Session, ARefusedStatQuitsThenFiresOnConnectThenRaises)
{
    Transcript script({
        "S: +OK",
        "C: USER ann",
        "S: +OK",
        "C: PASS s3cret",
        "S: +OK",
        "C: STAT",
        "S: -ERR locked",
        "C: QUIT",
        "S: +OK",
    });
    auto pop = Client(script);
    std::vector<std::string> events;
    pop->OnDisconnect = [&](TComponent*) { events.push_back("closed"); };
    pop->OnConnect = [&](TComponent*) { events.push_back("connect"); };
    EXPECT_EQ(Failure(*pop), "-ERR locked\r\n");
    // The connection is already closed when OnConnect fires, and the error is raised only after
    // that. A handler for OnConnect therefore cannot count on a live session.
    EXPECT_EQ(events, (std::vector<std::string>{"closed", "connect"}));
    EXPECT_EQ(pop->MessageCount(), 0);
    EXPECT_EQ(script.Client(), script.Expected());
}

TEST_F(Pop3Session, AStatReplyWithoutASizeFailsTheCheck)
{
    Transcript script({
        "S: +OK",
        "C: USER ann",
        "S: +OK",
        "C: PASS s3cret",
        "S: +OK",
        "C: STAT",
        "S: +OK 3",
        "C: QUIT",
        "S: +OK",
    });
    auto pop = Client(script);
    // The reply is positive, so it is the missing size that fails it. The 3 could be read but is
    // not kept: the count stays 0.
    EXPECT_EQ(Failure(*pop), "Malformed reply: +OK 3\r\n");
    EXPECT_EQ(pop->MessageCount(), 0);
    EXPECT_EQ(script.Client(), script.Expected());
}

TEST_F(Pop3Session, CredentialsWithLineBreaksAreNeverSent)
{
    // On a socket, since what it shows is that no connection was opened.
    // A deciphered password carrying CR LF and a command of its own.
    for (auto field : {&TNMPOP3::Password, &TNMPOP3::UserID}) {
        // A bare LF and a NUL are refused as well as CR LF. The last string needs its length of 8
        // spelled out, because the constructor would otherwise stop at the NUL and leave a
        // harmless "x".
        for (const std::string& bad :
             {std::string("x\r\nDELE 1"), std::string("x\nDELE 1"), std::string("x\0DELE 1", 8)}) {
            // This peer could answer a whole login, so a client that did connect would get through
            // and be counted in Sessions.
            Dialogue peer("+OK\r\n", {"+OK\r\n", "+OK\r\n", "+OK 1 1\r\n", "+OK\r\n"});
            auto pop = Client(peer.Port());
            (*pop).*field = bad;
            const std::string failure = Failure(*pop);
            EXPECT_NE(failure.find("holds CR, LF or NUL"), std::string::npos) << failure;
            EXPECT_EQ(peer.Sessions(), 0) << "not even connected";
            EXPECT_FALSE(pop->Busy());
        }
    }
}

TEST_F(Pop3Session, ARetryHandlerCannotSmuggleALineBreakIn)
{
    Transcript script({
        "S: +OK",
        "C: USER ann",
        "S: +OK",
        "C: PASS s3cret",
        "S: -ERR no",
        "C: QUIT",
        "S: +OK",
    });
    auto pop = Client(script);
    // What the handler sets is checked again before use. The connection is open by then, so the
    // script goes from the refusal straight to QUIT, with no second USER.
    pop->OnAuthenticationFailed = [&](bool& handled) {
        pop->Password = "p\r\nDELE 1";
        handled = true;
    };
    EXPECT_NE(Failure(*pop).find("holds CR, LF or NUL"), std::string::npos);
    EXPECT_EQ(script.Client(), script.Expected());
}

TEST_F(Pop3Session, AFailedConnectKeepsTheLastCount)
{
    Transcript good({
        "S: +OK",
        "C: USER ann",
        "S: +OK",
        "C: PASS s3cret",
        "S: +OK",
        "C: STAT",
        "S: +OK 7 70",
        "C: QUIT",
        "S: +OK",
    });
    auto pop = Client(good);
    pop->Connect();
    pop->Disconnect();
    pop->Disconnect(); // unconnected: nothing at all
    // The transcript served one Connect only; the next one dials a real socket, on a port where
    // nothing listens.
    pop->Port = testing_support::ClosedPort();
    EXPECT_EQ(Failure(*pop), "Connection Failed");
    // The count comes from the last STAT that succeeded, and a Connect that never gets that far
    // leaves it alone.
    EXPECT_EQ(pop->MessageCount(), 7);
    EXPECT_EQ(good.Client(), good.Expected());
}

TEST_F(Pop3Session, ASilentServerTimesOutWithoutQuit)
{
    Transcript script({
        "S: +OK",
        "C: USER ann",
    });
    // After the scripted greeting the stream stays open and says nothing, so the reply to USER
    // never comes and the wait has to run out.
    script.Stream().Silent();
    auto pop = Client(script);
    pop->TimeOut = 300;
    EXPECT_EQ(Failure(*pop), "Socket readln aborted");
    EXPECT_FALSE(pop->IsConnected());
    // The client's side ends with USER: after a time-out no QUIT is sent, unlike after a refusal.
    EXPECT_EQ(script.Client(), script.Expected());
}

TEST_F(Pop3Session, AResetDuringTheLoginFailsTheConnect)
{
    // A real reset: the login's send may meet it, or its read.
    Dialogue peer("+OK\r\n", {"+OK\r\n", "<reset>"});
    auto pop = Client(peer.Port());
    // The peer answers USER and resets in place of the reply to PASS. Which text results depends
    // on the step that meets the reset, so three are accepted.
    const std::string failure = Failure(*pop);
    // A send after the reset meets a connection that is gone: 10057.
    EXPECT_TRUE(failure == "10054:Connection reset by peer" || failure == "10057:Socket is not connected" ||
                failure == "Authentication failed")
        << failure;
    EXPECT_FALSE(pop->IsConnected());
    ExpectNoSecretIn({failure});
}

// Servers that close at once after refusing a password (the QUIT then
// meets a closed connection), and one that takes longer than the account's
// time-out to refuse: either way the caller learns that the login was
// refused, with the server's line.
TEST_F(Pop3Session, ARefusedLoginIsReportedWhateverTheServerDoesNext)
{
    struct Case {
        const char* why;
        int delayMs; // before the refusal
        bool reset;  // after it: a reset instead of a close
    };
    for (const Case& c : {Case{"closes after -ERR", 0, false}, Case{"resets after -ERR", 0, true},
                          Case{"refuses after 6 s, beyond the 5 s time-out", 6000, false}}) {
        SCOPED_TRACE(c.why);
        ScriptedServer server([&](Peer& p) {
            p.Send("+OK ready\r\n");
            // The first line read is USER and the second, further down, is PASS; the refusal
            // answers the latter.
            p.ReadLine();
            p.Send("+OK\r\n");
            p.ReadLine();
            // The late answer is what is tested: the client must still be waiting.
            p.Sleep(c.delayMs);
            p.Send("-ERR Authentication failed.\r\n");
            if (c.reset) {
                // A reset discards what the client has not read; give it the refusal first.
                p.ReadLine();
                // The line just read is the client's next command, which shows that the refusal
                // has arrived and the reset can no longer swallow it.
                p.Reset();
            } else {
                p.Close();
            }
        });
        auto pop = Client(server.Port());
        pop->TimeOut = 5000;
        try {
            pop->Connect();
            ADD_FAILURE() << "logged in";
        } catch (const EAuthenticationFailed& e) {
            // The QUIT after the refusal runs into a closed or reset connection in two of the
            // cases. That second error must not replace the first, or the user would be told of a
            // network fault instead of a wrong password.
            EXPECT_EQ(e.ServerReply, "-ERR Authentication failed.\r\n");
        } catch (const std::exception& e) {
            // Handlers are tried in order, so this one sees only what is not a refused login and
            // reports its text as a failure.
            ADD_FAILURE() << e.what();
        }
        EXPECT_FALSE(pop->IsConnected());
        EXPECT_EQ(pop->TimeOut, 5000) << "the longer wait is for the PASS reply alone";
    }
}

// Like Cyrus: "LIST " with its trailing blank is a syntax error.
TEST_F(Pop3Session, ListIsSentWithoutATrailingBlank)
{
    ScriptedServer server([](Peer& p) {
        p.Send("+OK\r\n");
        for (std::string line = p.ReadLine(); !line.empty(); line = p.ReadLine()) {
            // The exact line has to be tested first. "LIST \r\n" fails this test, falls to the
            // prefix test after it and gets the syntax error, while the reverse order would refuse
            // the correct command too.
            if (line == "LIST\r\n")
                p.Send("+OK 2 messages\r\n1 120\r\n2 300\r\n.\r\n");
            else if (line.rfind("LIST", 0) == 0)
                p.Send("-ERR Syntax error\r\n");
            else if (line == "STAT\r\n")
                p.Send("+OK 2 420\r\n");
            else
                p.Send("+OK\r\n");
        }
    });
    auto pop = Client(server.Port());
    pop->Connect();
    std::vector<std::pair<int, int>> entries;
    // Called once per message before List returns: "1 120" gives the pair 1 and 120. Neither the
    // first line of the reply nor the closing dot is reported as an entry.
    pop->OnList = [&](std::int32_t msg, std::int32_t size) { entries.emplace_back(msg, size); };
    pop->List();
    EXPECT_EQ(entries, (std::vector<std::pair<int, int>>{{1, 120}, {2, 300}}));
    pop->Disconnect();
}

// One server with three mailboxes is shared by the suite, so the 1000 messages of "many" are set
// up once. The tests only log in and count, which leaves the mailboxes as they were.
class Pop3Dovecot : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = std::make_unique<Dovecot>(
            std::vector<testing_support::MailUser>{{"empty", "pw0", 0}, {"three", "pw3", 3}, {"many", "pw1000", 1000}});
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
        // A new client for each mailbox, so that no count can be left over from the one before.
        TNMPOP3 pop(nullptr);
        // A name and not an address, so that there is something to resolve and OnHostResolved
        // fires, once per Connect.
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
        // Only the start of the line is checked, since the wording after it is Dovecot's own.
        EXPECT_EQ(e.ServerReply.rfind("-ERR", 0), 0u) << e.ServerReply;
        // The line may be shown to the user, so it must not repeat the password that was tried.
        EXPECT_EQ(e.ServerReply.find("wrong"), std::string::npos);
    }
    EXPECT_FALSE(pop.IsConnected());
}

// Dovecot delays each refused login (2 s by default, then longer): a delay
// beyond the account's time-out still reads as a refused login.
TEST(Pop3DovecotDelays, ARefusalLaterThanTheTimeOutIsStillARefusal)
{
    // A server of its own, because the delay is a setting for the whole server and would slow the
    // refused login of the suite above as well.
    Dovecot slow({{"three", "pw3", 3}}, "auth_failure_delay = 6 secs\n");
    TNMPOP3 pop(nullptr);
    pop.Host = "127.0.0.1";
    pop.Port = slow.Port();
    // One second short of the server's delay: a client that held the PASS reply to this limit
    // would raise a time-out, which the handler below does not catch, and the test would fail.
    pop.TimeOut = 5000;
    pop.UserID = "three";
    pop.Password = "wrong";
    try {
        pop.Connect();
        FAIL() << "logged in";
    } catch (const EAuthenticationFailed& e) {
        EXPECT_EQ(e.ServerReply.rfind("-ERR", 0), 0u) << e.ServerReply;
    }
    EXPECT_FALSE(pop.IsConnected());
}

} // namespace
