// POP3 sessions over TLS: each security mode against a real Dovecot with
// an implicit-TLS and an STLS listener; every certificate fault and a
// stripping man in the middle against peers of our own; STARTTLS
// injection and a refused STLS as transcripts, a silent and a resetting
// handshake on memory streams. In every failure nothing of the login
// crosses the wire.
#include <atomic>
#include <cctype>
#include <csignal>
#include <mutex>

#include <QTimer>

#include <gtest/gtest.h>

#include "net/pop3/Pop3.h"
#include "tests/support/Certificates.h"
#include "tests/support/Dovecot.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/StripTlsProxy.h"
#include "tests/support/TlsPeer.h"
#include "tests/support/Transcript.h"

using testing_support::CertificateFiles;
using testing_support::Dovecot;
using testing_support::MemoryStream;
using testing_support::Peer;
using testing_support::ScriptedServer;
using testing_support::TestCertificates;
using testing_support::TlsPeer;
using testing_support::Transcript;

namespace {

// The whole SecurityText of a checked certificate, protocol version included, so a peer that
// settled on an older TLS would fail the comparison. Over STLS the same text follows "STLS, ".
const std::string kTls13 = "TLS 1.3, certificate verified";

// Builds a client without connecting it; the connection is made in Connect. The host is an address
// and not a name, so a certificate is matched against 127.0.0.1. The default login is the mailbox
// of the Pop3OverTls fixture; tests that compare what a peer recorded pass their own.
std::unique_ptr<TNMPOP3> Client(std::uint16_t port, TSecurity security, std::string user = "three",
                                std::string password = "pw3")
{
    auto pop = std::make_unique<TNMPOP3>(nullptr);
    pop->Host = "127.0.0.1";
    pop->Port = port;
    pop->TimeOut = 3000;
    pop->UserID = std::move(user);
    pop->Password = std::move(password);
    pop->Security = security;
    return pop;
}

// Turns the outcome of Connect into one string, so a single comparison catches both a wrong
// message and an unexpected success. The exception's type is lost here: tests that need the kind
// of a socket error catch it themselves.
std::string Failure(TNMPOP3& pop)
{
    try {
        pop.Connect();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Pop3SecurityRules, SettingsAndCapabilities)
{
    // The port decides only for Auto: 995 turns it into Tls, while on 110 it stays Auto and the
    // session settles it. An explicit setting wins over the port, even None on 995.
    EXPECT_EQ(pop3::SecurityForPort(TSecurity::Auto, 995), TSecurity::Tls);
    EXPECT_EQ(pop3::SecurityForPort(TSecurity::Auto, 110), TSecurity::Auto);
    EXPECT_EQ(pop3::SecurityForPort(TSecurity::None, 995), TSecurity::None) << "as the user chose";
    EXPECT_EQ(pop3::SecurityForPort(TSecurity::StartTls, 995), TSecurity::StartTls);
    // The name is compared without regard to case and against the whole first word: "stls" answers
    // for STLS and "SASL PLAIN" for SASL, whatever parameters follow.
    const std::vector<std::string> capa = {"TOP\r\n", "stls\r\n", "SASL PLAIN\r\n", "STLSX\r\n"};
    EXPECT_TRUE(pop3::HasCapability(capa, "STLS"));
    EXPECT_TRUE(pop3::HasCapability(capa, "SASL"));
    // Neither a longer word that begins with the name nor the name as a second word counts as the
    // capability.
    EXPECT_FALSE(pop3::HasCapability({"STLSX\r\n", "X STLS\r\n"}, "STLS"));
    EXPECT_FALSE(pop3::HasCapability({}, "STLS"));
}

// One Dovecot serves the whole suite. The tests share its mailbox and several expect three
// messages in it, so a test that deleted mail would break the others.
class Pop3OverTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A mail user is a name, a password and a number of messages; this one fits the defaults
        // of Client and the count of 3 the tests expect.
        server = std::make_unique<Dovecot>(std::vector<testing_support::MailUser>{{"three", "pw3", 3}}, "",
                                           &TestCertificates::Get().good);
    }
    // Ends the server with the suite; left to the static pointer, it would live until the program
    // exits.
    static void TearDownTestSuite() { server.reset(); }
    static std::unique_ptr<Dovecot> server;
};
std::unique_ptr<Dovecot> Pop3OverTls::server;

TEST_F(Pop3OverTls, EachModeCountsAndTellsHowItWasReached)
{
    // The mode used differs from the setting in one row only: Auto on the plaintext port finds
    // STLS offered and ends up as StartTls.
    const struct {
        const char* name;
        TSecurity security;
        bool tlsPort;
        TSecurity used;
        std::string text;
    } cases[] = {
        {"tls", TSecurity::Tls, true, TSecurity::Tls, kTls13},
        {"starttls", TSecurity::StartTls, false, TSecurity::StartTls, "STLS, " + kTls13},
        {"absent, STLS offered", TSecurity::Auto, false, TSecurity::StartTls, "STLS, " + kTls13},
        {"none", TSecurity::None, false, TSecurity::None, "unencrypted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pop = Client(c.tlsPort ? server->TlsPort() : server->Port(), c.security);
        pop->Connect();
        EXPECT_EQ(pop->MessageCount(), 3);
        EXPECT_EQ(pop->SecurityUsed(), c.used);
        EXPECT_EQ(pop->SecurityText(), c.text);
        pop->Disconnect();
        EXPECT_FALSE(pop->IsConnected());
    }
}

TEST_F(Pop3OverTls, TlsToAPlaintextPortFailsClearly)
{
    auto pop = Client(server->Port(), TSecurity::Tls);
    // The server's plaintext greeting arrives where a TLS record header is due, so its bytes are
    // read as a protocol version that does not exist.
    EXPECT_EQ(Failure(*pop), "TLS: the server does not speak TLS (wrong version number)");
    EXPECT_FALSE(pop->IsConnected());
}

TEST_F(Pop3OverTls, TheNextConnectOfAnAccountResumesItsSession)
{
    for (const bool tlsPort : {true, false}) {
        SCOPED_TRACE(tlsPort ? "tls" : "starttls");
        // One client is kept for the three rounds of a port, and a new one made for the other
        // port. Round 0 over STLS must again be a full handshake, although sessions on the TLS
        // port came before it.
        auto pop = Client(tlsPort ? server->TlsPort() : server->Port(), tlsPort ? TSecurity::Tls : TSecurity::StartTls);
        for (int round = 0; round < 3; ++round) {
            pop->Connect();
            EXPECT_EQ(pop->MessageCount(), 3);
            EXPECT_EQ(pop->SessionResumed(), round > 0) << "round " << round;
            pop->Disconnect();
        }
    }
}

TEST_F(Pop3OverTls, AStrippingManInTheMiddleGetsNoLogin)
{
    testing_support::StripTlsProxy proxy(server->Port());
    auto pop = Client(proxy.Port(), TSecurity::StartTls);
    EXPECT_EQ(Failure(*pop), "the server does not offer STLS");
    EXPECT_FALSE(pop->IsConnected());
    // This loop has to run before the second client below, whose plaintext login goes through the
    // same proxy. Searching with rfind from position 0 tests the start of the line only, so 0
    // would mean that the line begins with the command.
    for (const auto& line : proxy.ClientLines()) {
        EXPECT_NE(line.rfind("USER", 0), 0u) << line;
        EXPECT_NE(line.rfind("PASS", 0), 0u) << line;
    }
    // Without a setting the account goes on in plaintext, and says so.
    auto absent = Client(proxy.Port(), TSecurity::Auto);
    absent->Connect();
    EXPECT_EQ(absent->MessageCount(), 3);
    EXPECT_EQ(absent->SecurityUsed(), TSecurity::None);
    EXPECT_EQ(absent->SecurityText(), "unencrypted");
    absent->Disconnect();
}

// A peer of our own: an optional plaintext part (greeting, CAPA, STLS),
// then TLS with a given certificate, a greeting over it, and a record of
// every line the client sent in the clear and over TLS.
class TlsDialogue {
public:
    // The lambda runs anew for each connection, while sent_ goes on growing over all of them. The
    // certificate is captured by reference and must outlive this object.
    TlsDialogue(const CertificateFiles& certificate, bool startTls)
        : server_([this, &certificate, startTls](Peer& p) {
              // Released from a destructor, so that the early returns below also count as an ended
              // session and Sent does not wait in vain. Being declared before tls, it is released
              // after tls is gone and closedCleanly_ is set.
              struct Done {
                  testing_support::Latch& latch;
                  ~Done() { latch.Release(); }
              } done{ended_};
              if (startTls) {
                  p.Send("+OK plain\r\n");
                  for (;;) {
                      const std::string line = p.ReadLine();
                      // Recorded before it is judged: a USER sent in the clear ends the session,
                      // but still shows up in Sent.
                      Record(line);
                      if (line == "CAPA\r\n")
                          p.Send("+OK\r\nUSER\r\nSTLS\r\n.\r\n");
                      else if (line == "STLS\r\n")
                          break;
                      else
                          return;
                  }
                  p.Send("+OK Begin TLS\r\n");
              }
              TlsPeer tls(p, certificate);
              // A client that refuses the certificate ends the session here, so Sent then holds
              // the plaintext part alone.
              if (!tls.Accept())
                  return;
              tls.Send("+OK secure\r\n");
              for (;;) {
                  const std::string line = tls.ReadLine();
                  // A blank line from the client would still carry its CR LF; an empty string
                  // means that nothing more comes.
                  if (line.empty())
                      break;
                  Record(line);
                  // Any user and password is accepted, and STAT reports 2 messages. CAPA over TLS
                  // no longer lists STLS.
                  tls.Send(line == "STAT\r\n"   ? "+OK 2 100\r\n"
                           : line == "CAPA\r\n" ? "+OK\r\nUSER\r\n.\r\n"
                                                : "+OK\r\n");
              }
              closedCleanly_ = tls.ClosedCleanly();
          })
    {}
    std::uint16_t Port() const { return server_.Port(); }
    // What the client sent, once the session has ended.
    std::string Sent()
    {
        // Each call waits for one more session to have ended, the first for one and the second for
        // two. Call it once per connection, after the client has let go of it.
        EXPECT_TRUE(ended_.Wait(++waited_)) << "the session did not end";
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Whether the client ended TLS with close_notify (after Sent).
    bool ClosedCleanly() const { return closedCleanly_; }

private:
    void Record(const std::string& text)
    {
        // The peer's session writes while the test may be reading, so both sides take the lock.
        std::lock_guard lock(mutex_);
        sent_ += text;
    }
    std::mutex mutex_;
    std::string sent_;
    std::atomic<bool> closedCleanly_{false};
    testing_support::Latch ended_;
    int waited_ = 0;
    // Declared last on purpose: the session uses the members above, so they must be constructed
    // before the server starts and destroyed after it has gone.
    ScriptedServer server_;
};

TEST(Pop3TlsChecks, EveryCertificateFaultFailsBeforeTheLogin)
{
    const auto& certs = TestCertificates::Get();
    // The last row shows a certificate that would pass by itself, under the pin of another: the
    // pin alone makes it fail, and the message names both fingerprints.
    const struct {
        const char* name;
        const CertificateFiles& certificate;
        std::string pin;
        std::string failure;
    } cases[] = {
        {"expired", certs.expired, "", "TLS: certificate has expired"},
        {"another host", certs.otherHost, "", "TLS: IP address mismatch"},
        {"self-signed", certs.selfSigned, "", "TLS: self-signed certificate"},
        {"pinned to another", certs.good, certs.selfSigned.fingerprint,
         "TLS: certificate fingerprint mismatch: expected " + certs.selfSigned.fingerprint + ", server has " +
             certs.good.fingerprint},
    };
    for (const bool startTls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (startTls ? ", starttls" : ", tls"));
            TlsDialogue peer(c.certificate, startTls);
            auto pop = Client(peer.Port(), startTls ? TSecurity::StartTls : TSecurity::Tls, "ann", "s3cret");
            pop->TlsFingerprint = c.pin;
            EXPECT_EQ(Failure(*pop), c.failure);
            EXPECT_FALSE(pop->IsConnected());
            // Sent waits for the session to end, so the client is destroyed first and cannot hold
            // the connection open.
            pop.reset();
            // CAPA and STLS are all that may go out in the clear; a USER line or the password
            // would make the strings differ.
            EXPECT_EQ(peer.Sent(), startTls ? "CAPA\r\nSTLS\r\n" : "");
        }
    }
}

TEST(Pop3TlsChecks, APinnedSelfSignedServerIsTrustedAndClosedWithCloseNotify)
{
    const auto& certs = TestCertificates::Get();
    // Colons and capitals, as a fingerprint is often copied.
    std::string pin = "SHA256:";
    // Starts at 7, behind "sha256:", and takes two digits at a time with a colon before each pair
    // but the first: "sha256:ab12cd" becomes "SHA256:ab:12:cd", and capitals after the next loop.
    for (std::size_t i = 7; i < certs.selfSigned.fingerprint.size(); i += 2)
        pin += (i > 7 ? ":" : "") + certs.selfSigned.fingerprint.substr(i, 2);
    // The inner cast matters because toupper is undefined for negative values, which a plain char
    // can have.
    for (auto& c : pin)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    TlsDialogue peer(certs.selfSigned, false);
    auto pop = Client(peer.Port(), TSecurity::Tls, "ann", "s3cret");
    pop->TlsFingerprint = pin;
    pop->Connect();
    EXPECT_EQ(pop->MessageCount(), 2);
    EXPECT_EQ(pop->SecurityText(), "TLS 1.3, certificate pinned");
    pop->Disconnect();
    EXPECT_EQ(peer.Sent(), "USER ann\r\nPASS s3cret\r\nSTAT\r\nQUIT\r\n");
    EXPECT_TRUE(peer.ClosedCleanly());

    // The next connection resumes, still pinned; a ticket is no way around
    // a pin that changed since.
    pop->Connect();
    EXPECT_TRUE(pop->SessionResumed());
    EXPECT_EQ(pop->SecurityText(), "TLS 1.3, certificate pinned");
    pop->Disconnect();
    // Waits for the second session to end. The text now covers both sessions, so it is searched
    // and not compared.
    EXPECT_NE(peer.Sent().find("STAT"), std::string::npos);
    pop->TlsFingerprint = certs.good.fingerprint;
    EXPECT_EQ(Failure(*pop), "TLS: certificate fingerprint mismatch: expected " + certs.good.fingerprint +
                                 ", server has " + certs.selfSigned.fingerprint);
    pop.reset();

    // A broken record after the handshake is the protocol's failure, not the
    // certificate's (the pin accepted a self-signed one).
    ScriptedServer broken([&](Peer& p) {
        TlsPeer tls(p, certs.selfSigned);
        // Sent past the TLS layer, straight onto the connection: a header for application data of
        // 5 bytes, then "hello" where ciphertext belongs. The length of 10 is given because the
        // header holds a NUL, at which the string would otherwise stop.
        if (tls.Accept())
            p.Send(std::string("\x17\x03\x03\x00\x05hello", 10));
        // Keeps the connection open until the client leaves, so that it meets the bad record and
        // not a close.
        p.ReadToEnd();
    });
    auto garbled = Client(broken.Port(), TSecurity::Tls);
    garbled->TlsFingerprint = certs.selfSigned.fingerprint;
    EXPECT_EQ(Failure(*garbled), "TLS: decryption failed or bad record mac");

    auto bad = Client(peer.Port(), TSecurity::Tls);
    // Four digits where 64 are due: the error speaks of the setting and not of a mismatch with the
    // server's certificate.
    bad->TlsFingerprint = "sha256:1234";
    EXPECT_EQ(Failure(*bad), "the TLS fingerprint is not sha256: followed by 64 hex digits");
}

TEST(Pop3TlsChecks, NothingSentBeforeTheHandshakeIsTakenAsAReply)
{
    // STARTTLS injection: a reply smuggled behind the STLS answer.
    Transcript injected({
        "S: +OK plain",
        "C: CAPA",
        "S: +OK\r\nUSER\r\nSTLS\r\n.\r\n",
        "C: STLS",
        "S: +OK Begin TLS",
        "S: +OK injected",
    });
    auto pop = Client(110, TSecurity::StartTls, "ann", "s3cret");
    pop->StartOn(injected.Transport());
    try {
        pop->Connect();
        ADD_FAILURE() << "the session went on";
    } catch (const ESockError& e) {
        EXPECT_EQ(e.Kind(), TSockErrorKind::Protocol);
        EXPECT_STREQ(e.what(), "Data received before the transport switch");
    }
    EXPECT_FALSE(pop->IsConnected());
    // The client's side ends with STLS: no login followed, and no QUIT either.
    EXPECT_EQ(injected.Client(), injected.Expected());

    // STLS offered, then refused: no fall-back to plaintext.
    Transcript refused({
        "S: +OK plain",
        "C: CAPA",
        "S: +OK\r\nUSER\r\nSTLS\r\n.\r\n",
        "C: STLS",
        "S: -ERR not now",
    });
    // Auto on port 110 stays Auto, so the offer in the CAPA reply decides. Once STLS has been
    // offered, a refusal ends the session instead of leading to USER.
    auto absent = Client(110, TSecurity::Auto, "ann", "s3cret");
    absent->StartOn(refused.Transport());
    EXPECT_EQ(Failure(*absent), "the server does not offer STLS (it answered -ERR not now)");
    EXPECT_EQ(refused.Client(), refused.Expected());
}

TEST(Pop3TlsChecks, WritingToAServerThatWentAwayRaisesNoSigpipe)
{
    // SIGPIPE keeps its default action here: raised, it would end the test.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    const auto& certs = TestCertificates::Get();
    // Declared before the server, whose session refers to it, so that it is destroyed later.
    testing_support::Latch gone;
    ScriptedServer vanishing([&](Peer& p) {
        TlsPeer tls(p, certs.good);
        if (tls.Accept())
            tls.Send("+OK\r\n");
        p.Reset();
        gone.Release();
    });
    // The login goes out as the reset comes in, and closing says
    // close_notify into the reset connection.
    auto pop = Client(vanishing.Port(), TSecurity::Tls);
    pop->TimeOut = 2000;
    // Which call meets the reset is a matter of timing, so any error will do, but there must be
    // one.
    EXPECT_NE(Failure(*pop), "(no error)");
    ASSERT_TRUE(gone.Wait());
    EXPECT_FALSE(pop->IsConnected());
}

TEST(Pop3TlsChecks, ASilentOrResettingHandshakeFailsAsAWait)
{
    MemoryStream silent;
    silent.Silent();
    auto pop = Client(995, TSecurity::Tls);
    pop->TimeOut = 300;
    pop->StartOn(silent.Transport());
    try {
        pop->Connect();
        ADD_FAILURE() << "connected";
    } catch (const ESockError& e) {
        EXPECT_EQ(e.Kind(), TSockErrorKind::TimeOut) << e.what();
    }
    EXPECT_FALSE(pop->IsConnected());
    // Shows that the time-out struck during the handshake and not before it began.
    EXPECT_FALSE(silent.Sent().empty()) << "the client's hello went out";

    // Cancelled from outside during the handshake, as closing the window does.
    MemoryStream quiet;
    quiet.Silent();
    // Far above the 100 ms of the timer, so the error below cannot be a time-out that came first.
    pop->TimeOut = 5000;
    pop->StartOn(quiet.Transport());
    // Connect has not returned when this is due. The timer belongs to the same thread, so it fires
    // only because the wait inside Connect lets Qt handle events.
    QTimer::singleShot(100, [&] { pop->Abort(); });
    try {
        pop->Connect();
        ADD_FAILURE() << "connected";
    } catch (const ESockError& e) {
        EXPECT_EQ(e.Kind(), TSockErrorKind::Cancelled) << e.what();
    }
    EXPECT_FALSE(pop->IsConnected());

    // Reset once the hello is out: the handshake's read meets it.
    MemoryStream resetting;
    resetting.FailAt(2, platform::sock::WSAECONNRESET);
    auto reset = Client(995, TSecurity::Tls);
    reset->StartOn(resetting.Transport());
    // The text starts with the Winsock number, 10054 for WSAECONNRESET.
    EXPECT_EQ(Failure(*reset), "10054:Connection reset by peer");
    EXPECT_FALSE(reset->IsConnected());
}

} // namespace
