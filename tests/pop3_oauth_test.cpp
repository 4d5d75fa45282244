// The OAuth2 login of the POP3 client: the SASL rules as plain functions,
// the dialogue as transcripts on a memory stream, and on a scripted peer the
// refusal whose -ERR comes only after the client has answered the
// challenge.
#include <gtest/gtest.h>

#include <QByteArray>

#include "net/pop3/Pop3.h"
#include "net/pop3/Sasl.h"
#include "tests/support/Dialogue.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Transcript.h"

using testing_support::Dialogue;
using testing_support::Peer;
using testing_support::ScriptedServer;
using testing_support::Transcript;

namespace {

const std::string kToken = "ya29.token-of-ann";

// Decoding is strict: malformed base64 gives an empty string, which then fails the comparison,
// instead of having its bad characters skipped.
std::string Decoded(const std::string& base64)
{
    return QByteArray::fromBase64(QByteArray::fromStdString(base64), QByteArray::AbortOnBase64DecodingErrors)
        .toStdString();
}

TEST(Sasl, TheMechanismComesFromTheCapaSaslLine)
{
    using pop3::TOAuthMechanism;
    // Each entry of capa is one raw line of the reply with its line end still on it, and nullopt
    // means that no login of this kind can be chosen.
    struct Case {
        std::vector<std::string> capa;
        std::optional<TOAuthMechanism> chosen;
        const char* why;
    };
    const Case cases[] = {
        {{"USER\r\n", "SASL PLAIN XOAUTH2 OAUTHBEARER\r\n"}, TOAuthMechanism::OAuthBearer, "both: the standard one"},
        {{"SASL OAUTHBEARER XOAUTH2\n"}, TOAuthMechanism::OAuthBearer, "order does not matter; a bare LF"},
        {{"SASL PLAIN XOAUTH2\r\n"}, TOAuthMechanism::XOAuth2, "Microsoft's offer"},
        {{"sasl plain xoauth2\r\n"}, TOAuthMechanism::XOAuth2, "names compare without case"},
        {{"SASL  PLAIN   XOAUTH2\r\n"}, TOAuthMechanism::XOAuth2, "runs of blanks"},
        {{"SASL PLAIN LOGIN\r\n"}, std::nullopt, "no OAuth2 mechanism"},
        {{"USER\r\n", "XOAUTH2\r\n"}, std::nullopt, "a mechanism outside the SASL line is no offer"},
        {{"SASL-IR XOAUTH2\r\n"}, std::nullopt, "another capability that starts alike"},
        {{"SASL PLAIN XOAUTH2X\r\n"}, std::nullopt, "only whole names"},
        {{}, std::nullopt, "no capabilities at all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Parsing and choosing are checked as one chain: the first call picks the names out of the
        // SASL line, the second ranks those it knows. With both on offer OAuthBearer wins,
        // wherever it stands in the line.
        EXPECT_EQ(pop3::ChooseOAuthMechanism(pop3::SaslMechanisms(c.capa)), c.chosen);
    }
}

TEST(Sasl, TheResponsesAreTheTwoStringsExactly)
{
    // The literals are split after \x01 on purpose. A hex escape takes in every hex digit that
    // follows, so the a of "auth" would become part of the number. This form carries neither host
    // nor port, though both are passed in.
    EXPECT_EQ(
        Decoded(pop3::OAuthResponse(pop3::TOAuthMechanism::XOAuth2, "ann@example.org", "pop.example.org", 995, kToken)),
        "user=ann@example.org\x01"
        "auth=Bearer ya29.token-of-ann\x01\x01");
    EXPECT_EQ(Decoded(pop3::OAuthResponse(pop3::TOAuthMechanism::OAuthBearer, "ann@example.org", "pop.example.org", 995,
                                          kToken)),
              "n,a=ann@example.org,\x01"
              "host=pop.example.org\x01"
              "port=995\x01"
              "auth=Bearer ya29.token-of-ann\x01\x01");
    // Every length modulo 3, against Qt's encoder.
    for (const std::string bytes : {"", "a", "ab", "abc", "abcd", "\xff\x01\x80"}) {
        // The last sample has bytes above 0x7f, which would go wrong if a signed char were widened
        // with its sign.
        EXPECT_EQ(pop3::Base64Encode(bytes), QByteArray::fromStdString(bytes).toBase64().toStdString()) << bytes;
    }
}

TEST(Sasl, AValueThatWouldBreakTheResponseIsRefused)
{
    // A line end would finish the client's line early and turn the rest into a command, and \x01
    // separates the fields of the response, so a value holding one would add a field of its own.
    // The NUL sample needs its length given, or it would be just "x".
    for (const std::string& bad : {std::string("x\r\nQUIT"), std::string("x\nQUIT"), std::string("x\0y", 3),
                                   std::string("x\x01"
                                               "auth=Bearer other")}) {
        // Each bad value takes the place of the login, the host and the token in turn while the
        // other two stay valid, which makes twelve calls that must all throw.
        for (int field = 0; field < 3; ++field) {
            SCOPED_TRACE(field);
            const std::string login = field == 0 ? bad : "ann";
            const std::string host = field == 1 ? bad : "pop.example.org";
            const std::string token = field == 2 ? bad : kToken;
            EXPECT_THROW(pop3::OAuthResponse(pop3::TOAuthMechanism::OAuthBearer, login, host, 110, token),
                         EPop3Command);
        }
    }
}

TEST(Sasl, AContinuationIsAPlusAloneOrAPlusAndABlank)
{
    EXPECT_TRUE(pop3::IsContinuation("+ \r\n"));
    EXPECT_TRUE(pop3::IsContinuation("+\r\n"));
    EXPECT_TRUE(pop3::IsContinuation("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"));
    // A positive reply starts with a plus too, so the character after it has to be looked at.
    EXPECT_FALSE(pop3::IsContinuation("+OK\r\n"));
    EXPECT_FALSE(pop3::IsContinuation("-ERR [AUTH] no\r\n"));
    // An empty line has no first character to test and must simply count as no continuation.
    EXPECT_FALSE(pop3::IsContinuation(""));
}

class Pop3OAuth : public ::testing::Test {
protected:
    // Makes a client with every setting the login needs, so a test changes only what it is about.
    // The address and the login name go into the expected responses as well and must be kept in
    // step with Response().
    std::unique_ptr<TNMPOP3> Client(std::uint16_t port)
    {
        auto pop = std::make_unique<TNMPOP3>(nullptr);
        pop->Host = "127.0.0.1";
        pop->Port = port;
        pop->TimeOut = 10000;
        pop->UserID = "ann";
        pop->Password = "s3cret"; // what a stale setting could leave: never sent
        pop->Auth = TAuthMethod::OAuth2;
        pop->AccessToken = kToken;
        pop->ReportLevel = 8;
        // Collects what the client reports, for ExpectNoSecretIn. The handler refers to the
        // fixture, which outlives the clients made in a test body.
        pop->OnStatus = [this](TComponent*, const std::string& text) { statuses.push_back(text); };
        return pop;
    }
    // Runs the client on the transcript's memory stream instead of a socket. Port 110 is then
    // never dialled but still goes into the OAUTHBEARER response.
    std::unique_ptr<TNMPOP3> Client(Transcript& script)
    {
        auto pop = Client(110);
        pop->StartOn(script.Transport());
        return pop;
    }
    // The failure of a Connect that must fail, and the server's line it kept.
    std::pair<std::string, std::string> Refusal(TNMPOP3& pop)
    {
        // Turns each outcome into a pair that can be compared. Only EAuthenticationFailed brings a
        // server line; other errors leave the second part empty, and a Connect that succeeds gives
        // "(no error)", so it fails the comparison.
        try {
            pop.Connect();
        } catch (const EAuthenticationFailed& e) {
            return {e.what(), e.ServerReply};
        } catch (const std::exception& e) {
            return {e.what(), ""};
        }
        return {"(no error)", ""};
    }
    void ExpectNoSecretIn(const std::vector<std::string>& texts)
    {
        // Neither the password nor the token may appear in plain text in what was reported.
        for (const auto& text : texts) {
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
            EXPECT_EQ(text.find(kToken), std::string::npos) << text;
            EXPECT_EQ(text.find(pop3::Base64Encode("user=ann")), std::string::npos) << text;
        }
    }
    std::vector<std::string> statuses;
};

// The response expected from a client made for a transcript. It fits port 110 only; a client on a
// real port needs its own, as the port is part of the OAUTHBEARER form.
std::string Response(pop3::TOAuthMechanism mechanism)
{
    return pop3::OAuthResponse(mechanism, "ann", "127.0.0.1", 110, kToken);
}

TEST_F(Pop3OAuth, TheLoginIsTheCommandThenTheResponseAfterThePlus)
{
    // Security None asks CAPA for the mechanisms; Auto has asked it already
    // (for STLS) and uses that answer.
    struct Case {
        const char* sasl;
        TSecurity security;
        pop3::TOAuthMechanism mechanism;
        const char* used;
    };
    const Case cases[] = {
        {"SASL PLAIN XOAUTH2 OAUTHBEARER", TSecurity::None, pop3::TOAuthMechanism::OAuthBearer, "oauthbearer"},
        {"SASL PLAIN XOAUTH2", TSecurity::None, pop3::TOAuthMechanism::XOAuth2, "xoauth2"},
        {"SASL PLAIN XOAUTH2 OAUTHBEARER", TSecurity::Auto, pop3::TOAuthMechanism::OAuthBearer, "oauthbearer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sasl);
        // Lines marked S are what the server says and lines marked C what the client must send.
        // The response has a line of its own after the plus and is not put on the AUTH line.
        Transcript script({
            "S: +OK ready",
            "C: CAPA",
            std::string("S: +OK\r\nUSER\r\n") + c.sasl + "\r\n.\r\n",
            std::string("C: AUTH ") + pop3::MechanismName(c.mechanism),
            "S: + ",
            "C: " + Response(c.mechanism),
            "S: +OK logged in",
            "C: STAT",
            "S: +OK 2 640",
            "C: QUIT",
            "S: +OK bye",
        });
        auto pop = Client(script);
        // With Auto the script still holds a single CAPA, so asking twice would show as a
        // difference. The reply offers no STLS, and the login goes on over the same stream.
        pop->Security = c.security;
        int connects = 0;
        pop->OnConnect = [&](TComponent*) { ++connects; };
        pop->Connect();
        // The count comes from the STAT reply: "+OK 2 640" means two messages.
        EXPECT_EQ(pop->MessageCount(), 2);
        EXPECT_EQ(connects, 1);
        EXPECT_STREQ(pop->AuthUsed(), c.used);
        // Must come before the comparison, because it is what sends the QUIT the script ends with.
        pop->Disconnect();
        EXPECT_EQ(script.Client(), script.Expected());
        // The statuses are not cleared between cases, so each check covers the earlier ones again.
        ExpectNoSecretIn(statuses);
    }
}

TEST_F(Pop3OAuth, ARefusalIsAnsweredThenItsLineKeepsTheCode)
{
    const std::string challenge = "+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=";
    struct Case {
        const char* sasl;
        pop3::TOAuthMechanism mechanism;
        // What the client must send after the challenge depends on the mechanism: a short fixed
        // line for OAUTHBEARER, an empty one for XOAUTH2. The server's refusal is read only after
        // that.
        const char* answer;
        const char* refusal;
    };
    const Case cases[] = {
        {"SASL OAUTHBEARER", pop3::TOAuthMechanism::OAuthBearer, "C: AQ==", "-ERR [AUTH] Invalid token"},
        {"SASL XOAUTH2", pop3::TOAuthMechanism::XOAuth2, "C: ", "-ERR [AUTH] Invalid token"},
        {"SASL XOAUTH2", pop3::TOAuthMechanism::XOAuth2, "C: ", "-ERR [SYS/TEMP] Try again later"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        Transcript script({
            "S: +OK ready",
            "C: CAPA",
            std::string("S: +OK\r\n") + c.sasl + "\r\n.\r\n",
            std::string("C: AUTH ") + pop3::MechanismName(c.mechanism),
            "S: + ",
            "C: " + Response(c.mechanism),
            "S: " + challenge,
            c.answer,
            std::string("S: ") + c.refusal,
            "C: QUIT",
            "S: +OK bye",
        });
        auto pop = Client(script);
        const auto [what, line] = Refusal(*pop);
        // Both refusal codes lead to the same general message. The difference between a bad token
        // and a passing fault survives only in the server's line, which is kept unchanged with its
        // line end.
        EXPECT_EQ(what, "Authentication failed");
        EXPECT_EQ(line, std::string(c.refusal) + "\r\n");
        // By the time the error is caught the client has sent QUIT and closed its side.
        EXPECT_FALSE(pop->IsConnected());
        EXPECT_EQ(script.Client(), script.Expected()) << "no USER or PASS after the refusal";
        ExpectNoSecretIn(statuses);
    }
}

TEST_F(Pop3OAuth, NoOAuthMechanismOrARefusedCommandNeverFallsBackToPass)
{
    struct Case {
        std::vector<std::string> lines;
        const char* failure;
    };
    // The three ways to fail are a SASL line without a fitting mechanism, a CAPA that is itself
    // refused, and an AUTH answered with -ERR in place of a plus. The first two give the same
    // message, since a refused CAPA counts as offering nothing. In the third the token has not
    // been sent yet.
    const Case cases[] = {
        {{"S: +OK", "C: CAPA", "S: +OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n", "C: QUIT", "S: +OK"},
         "The server offers no OAuth2 login (SASL OAUTHBEARER or XOAUTH2)"},
        {{"S: +OK", "C: CAPA", "S: -ERR no CAPA here", "C: QUIT", "S: +OK"},
         "The server offers no OAuth2 login (SASL OAUTHBEARER or XOAUTH2)"},
        {{"S: +OK", "C: CAPA", "S: +OK\r\nSASL XOAUTH2\r\n.\r\n", "C: AUTH XOAUTH2", "S: -ERR [SYS/PERM] disabled",
          "C: QUIT", "S: +OK"},
         "Authentication failed"},
    };
    for (const auto& c : cases) {
        // The third line is the CAPA reply, which differs in every case and so names it.
        SCOPED_TRACE(c.lines[2]);
        Transcript script(c.lines);
        auto pop = Client(script);
        EXPECT_EQ(Refusal(*pop).first, c.failure);
        // QUIT directly follows the failure in each script, so a USER or PASS in between would
        // make the lines differ.
        EXPECT_EQ(script.Client(), script.Expected());
    }
}

TEST_F(Pop3OAuth, ATokenWithALineBreakOpensNoConnection)
{
    for (const std::string& bad : {std::string("t\r\nDELE 1"), std::string("t\0x", 3), std::string("t\x01x")}) {
        // The peer has replies ready for a whole login, so a client that did connect would get
        // through and be counted as a session.
        Dialogue peer("+OK\r\n", {"+OK\r\nSASL XOAUTH2\r\n.\r\n", "+ \r\n", "+OK\r\n"});
        auto pop = Client(peer.Port());
        pop->AccessToken = bad;
        const std::string failure = Refusal(*pop).first;
        // Only part of the message is compared, enough to tell this refusal from a failed
        // connection or a failed login.
        EXPECT_NE(failure.find("access token holds"), std::string::npos) << failure;
        EXPECT_EQ(peer.Sessions(), 0);
    }
    // And no token is no login at all, as no password is for a password account.
    Dialogue peer("+OK\r\n", {});
    auto pop = Client(peer.Port());
    // The text equals that of a refusal by the server, so only the session count shows that none
    // was asked.
    pop->AccessToken.clear();
    EXPECT_EQ(Refusal(*pop).first, "Authentication failed");
    EXPECT_EQ(peer.Sessions(), 0);
}

TEST_F(Pop3OAuth, TheRefusalsMinusErrComesOnlyAfterTheAnswerAndTheClientDoesNotWaitForIt)
{
    // As a real server does: the -ERR follows the client's answer to the
    // challenge. A client that waited for it first would end in its
    // time-out; the failure shows which of the two it was.
    std::vector<std::string> sent;
    // The script runs while Connect blocks this thread, so the list is shared by two threads and
    // is locked on both sides.
    std::mutex mutex;
    ScriptedServer server([&](Peer& p) {
        auto record = [&](const std::string& line) {
            std::lock_guard lock(mutex);
            sent.push_back(line);
        };
        p.Send("+OK ready\r\n");
        record(p.ReadLine());
        p.Send("+OK\r\nSASL PLAIN OAUTHBEARER\r\n.\r\n");
        record(p.ReadLine());
        p.Send("+ \r\n");
        record(p.ReadLine());
        p.Send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
        const std::string answer = p.ReadLine();
        record(answer);
        if (answer.empty())
            return; // the client never answered
        p.Send("-ERR [AUTH] Invalid token\r\n");
        // QUIT is recorded before its reply goes out, so a client that waits for the reply returns
        // with the list complete.
        record(p.ReadLine());
        p.Send("+OK\r\n");
    });
    // This one goes over a real connection, where a client reading at the wrong moment really does
    // wait, up to the TimeOut set in Client().
    auto pop = Client(server.Port());
    const auto [what, line] = Refusal(*pop);
    EXPECT_EQ(what, "Authentication failed");
    EXPECT_EQ(line, "-ERR [AUTH] Invalid token\r\n");
    std::lock_guard lock(mutex);
    // Built with the port the server was given, which the client has put into its response.
    const std::string response =
        pop3::OAuthResponse(pop3::TOAuthMechanism::OAuthBearer, "ann", "127.0.0.1", server.Port(), kToken);
    // Line ends are part of what ReadLine returns. Five lines in this order show that the
    // challenge was answered once and that nothing came between the refusal and QUIT.
    EXPECT_EQ(sent, (std::vector<std::string>{"CAPA\r\n", "AUTH OAUTHBEARER\r\n", response + "\r\n", "AQ==\r\n",
                                              "QUIT\r\n"}));
}

} // namespace
