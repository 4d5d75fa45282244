// Why a check failed, in plain words: each failure of the client and the
// layers under it comes to a kind, and each kind to the one line people
// read (every text pinned here) and a few words for a status cell. Then
// real sessions against scripted peers that fail the way real servers do.
#include <gtest/gtest.h>

#include "app/poll/FailureText.h"
#include "net/pop3/Pop3.h"
#include "net/tls/TlsTransport.h"
#include "tests/support/ScriptedServer.h"

using testing_support::Peer;
using testing_support::ScriptedServer;

namespace {

// Wraps a value as if it had been thrown and caught. The exception keeps the static type E, so
// each case has to pass the exact type it means; passed as a base class, an error would lose its
// derived part. E need not be an exception class, which the case with 42 uses.
template <class E>
std::exception_ptr Raised(E error)
{
    return std::make_exception_ptr(std::move(error));
}

TEST(FailureText, EachFailureReadsAsOneLinePeopleCanActOn)
{
    // The members are the account number, the host, the port, the time limit in milliseconds, the
    // security setting and whether a fingerprint is pinned. The place supplies the names and hints
    // in a line; it has no influence on the kind.
    const failure::TPlace plain{1, "pop.example.org", 110, 5000, TSecurity::Auto, false};
    // Under Security Tls a time-out gets no hint about a TLS port, and a failed handshake suggests
    // that the port may be a plain one.
    const failure::TPlace tlsPort{1, "pop.example.org", 995, 5000, TSecurity::Tls, false};
    // The opposite mix: a server on a TLS port waits for a handshake and sends no greeting, so
    // both ends wait until the time limit. The line then asks whether it is a TLS port.
    const failure::TPlace starttlsOnTlsPort{1, "pop.example.org", 995, 5000, TSecurity::StartTls, false};
    // With a pinned fingerprint, a certificate failure means the certificate is no longer the one
    // expected, so the line offers the new fingerprint and does not mention a CA.
    const failure::TPlace pinned{3, "mail.home", 995, 5000, TSecurity::Tls, true};
    // An IPv6 address holds colons itself, so it needs brackets before the port. 2500 ms has to
    // read as 2.5 s, and account 10 as Security10.
    const failure::TPlace loopback6{10, "::1", 110, 2500, TSecurity::None, false};
    // Account number 0 means none is known, and the line then names the settings as HostNN and
    // PortNN instead of inventing an account.
    const failure::TPlace unnumbered{0, "pop.example.org", 110, 0, TSecurity::Auto, false};
    const std::string fingerprint = "sha256:" + std::string(64, 'a');
    struct Case {
        const char* why;
        // The type of the exception is the first thing that decides, then its details. An
        // EAuthenticationFailed with a reply is a refusal by the server, with an empty reply a
        // closed connection, and built without an argument a login that was never sent.
        std::exception_ptr error;
        // Whether the greeting had arrived. It separates failures that otherwise look the same: a
        // reset before the greeting suggests a wrong port or too many connections, while after it
        // the connection has simply closed.
        bool greeted;
        failure::TPlace place;
        TPop3FailureKind kind;
        // The short fixed name of the kind, free of host names and server text.
        const char* name;
        // A std::string because some lines contain the fingerprint put together above. The
        // server's reply appears in it without its CR LF.
        std::string line;
        const char* words;
    };
    // The kind held by a socket error outweighs its class and text: "Socket readln aborted" is
    // NoAnswer as a TimeOut but Cancelled when the user stopped it. Where a system code is
    // present, its own text is shown, so code 10061 gives "10061:Connection refused" instead of
    // "Connection Failed"; without a code the exception's text is used.
    const Case cases[] = {
        {"a wrong password", Raised(EAuthenticationFailed("-ERR [AUTH] Authentication failed.\r\n")), true, plain,
         TPop3FailureKind::LoginRefused, "login-refused",
         "pop.example.org:110 refused the login: -ERR [AUTH] Authentication failed.; check Login01 and Password01",
         "wrong password"},
        {"a refusal without a code is a refused login too", Raised(EAuthenticationFailed("-ERR nope\n")), true, plain,
         TPop3FailureKind::LoginRefused, "login-refused",
         "pop.example.org:110 refused the login: -ERR nope; check Login01 and Password01", "wrong password"},
        {"the mailbox is in use: the password is right",
         Raised(EAuthenticationFailed("-ERR [IN-USE] Mailbox in use\r\n")), true, plain, TPop3FailureKind::MailboxInUse,
         "mailbox-in-use",
         "pop.example.org:110 accepted the login, but another session holds the mailbox: -ERR [IN-USE] Mailbox in "
         "use; it works again once that session ends",
         "mailbox in use"},
        {"codes compare without case", Raised(EAuthenticationFailed("-ERR [login-delay] wait 5 minutes\r\n")), true,
         plain, TPop3FailureKind::LoginDelay, "login-delay",
         "pop.example.org:110 refused the login as too soon after the last one: -ERR [login-delay] wait 5 minutes; "
         "check less often (Timer00)",
         "too soon after the last login"},
        {"a busy greeting", Raised(EPop3Reply("-ERR [SYS/TEMP] server busy\r\n")), true, plain,
         TPop3FailureKind::ServerBusy, "server-busy",
         "pop.example.org:110 is busy or has a passing fault: -ERR [SYS/TEMP] server busy; a later check may work",
         "server busy"},
        {"a refined code counts by its first parts", Raised(EPop3Reply("-ERR [SYS/PERM/DISK] broken\r\n")), true, plain,
         TPop3FailureKind::ServerFailing, "server-failing",
         "pop.example.org:110 has a fault of its own: -ERR [SYS/PERM/DISK] broken; tell the server's administrator",
         "server fault"},
        {"a refused command", Raised(EPop3Reply("-ERR Syntax error\r\n")), true, plain, TPop3FailureKind::Refused,
         "refused", "pop.example.org:110 refused: -ERR Syntax error", "refused by the server"},
        {"an unknown code is a plain refusal", Raised(EPop3Reply("-ERR [UTF8] no\r\n")), true, plain,
         TPop3FailureKind::Refused, "refused", "pop.example.org:110 refused: -ERR [UTF8] no", "refused by the server"},
        {"closed with no greeting", Raised(EPop3Reply("")), false, plain, TPop3FailureKind::ClosedBeforeGreeting,
         "closed-before-greeting",
         "pop.example.org:110 closed the connection before its greeting; it may have too many connections, or it is "
         "not a POP3 port (Port01)",
         "closed before greeting"},
        {"reset before the greeting",
         Raised(ESockError("10054:Connection reset by peer", TSockErrorKind::Closed, 10054)), false, plain,
         TPop3FailureKind::ClosedBeforeGreeting, "closed-before-greeting",
         "pop.example.org:110 closed the connection before its greeting (10054:Connection reset by peer); it may have "
         "too many connections, or it is not a POP3 port (Port01)",
         "closed before greeting"},
        {"closed right after the greeting",
         Raised(ESockError("10057:Socket is not connected", TSockErrorKind::Closed, 10057)), true, plain,
         TPop3FailureKind::Closed, "closed",
         "pop.example.org:110 closed the connection (10057:Socket is not connected)", "connection closed"},
        {"closed instead of answering USER", Raised(EAuthenticationFailed("")), true, plain, TPop3FailureKind::Closed,
         "closed", "pop.example.org:110 closed the connection", "connection closed"},
        {"closed inside a listing", Raised(EPop3Closed()), true, plain, TPop3FailureKind::Closed, "closed",
         "pop.example.org:110 closed the connection (Connection closed before the end of the message)",
         "connection closed"},
        {"silence on a TLS port asked for STLS", Raised(EAbortError("Socket readln aborted", TSockErrorKind::TimeOut)),
         true, starttlsOnTlsPort, TPop3FailureKind::NoAnswer, "no-answer",
         "no answer from pop.example.org:995 within 5 s (Socket readln aborted); is it a TLS port? try Security01=tls",
         "no answer in time"},
        {"silence under TLS has no TLS hint", Raised(ESockError("Connection Timed out", TSockErrorKind::TimeOut)),
         false, tlsPort, TPop3FailureKind::NoAnswer, "no-answer",
         "no answer from pop.example.org:995 within 5 s (Connection Timed out)", "no answer in time"},
        {"an IPv6 literal in brackets, part seconds",
         Raised(ESockError("Connection Timed out", TSockErrorKind::TimeOut)), false, loopback6,
         TPop3FailureKind::NoAnswer, "no-answer",
         "no answer from [::1]:110 within 2.5 s (Connection Timed out); is it a TLS port? try Security10=tls",
         "no answer in time"},
        {"a refused port keeps the system's text",
         Raised(ESockError("Connection Failed", TSockErrorKind::Refused, 10061)), false, plain,
         TPop3FailureKind::ConnectionRefused, "connection-refused",
         "pop.example.org:110 refused the connection (10061:Connection refused); check Host01 and Port01",
         "connection refused"},
        {"no account number, no time limit", Raised(ESockError("Connection Failed", TSockErrorKind::Refused)), false,
         unnumbered, TPop3FailureKind::ConnectionRefused, "connection-refused",
         "pop.example.org:110 refused the connection (Connection Failed); check HostNN and PortNN",
         "connection refused"},
        {"a name that does not resolve", Raised(ESockError("Null Remote Address", TSockErrorKind::Lookup, 11001)),
         false, plain, TPop3FailureKind::HostNotFound, "host-not-found",
         "the host name pop.example.org has no address (11001:Host not found); check Host01", "host not found"},
        {"an untrusted certificate names the way to trust it",
         Raised(ETlsError(tls::ETlsFailure("self-signed certificate", fingerprint, true))), false, tlsPort,
         TPop3FailureKind::Certificate, "certificate",
         "TLS with pop.example.org:995 failed (TLS: self-signed certificate); the certificate is not trusted here: "
         "give its CA in SSL_CERT_FILE, or TlsFingerprint01=" +
             fingerprint + " trusts this one",
         "certificate not trusted"},
        {"a pinned certificate that changed",
         Raised(ETlsError(tls::ETlsFailure("certificate fingerprint mismatch", fingerprint, true))), false, pinned,
         TPop3FailureKind::Certificate, "certificate",
         "TLS with mail.home:995 failed (TLS: certificate fingerprint mismatch); if the server's certificate was "
         "changed on purpose, TlsFingerprint03=" +
             fingerprint + " trusts the new one",
         "certificate not trusted"},
        {"TLS spoken to a plain port", Raised(ETlsError(tls::ETlsFailure("wrong version number"))), false, tlsPort,
         TPop3FailureKind::Tls, "tls",
         "TLS with pop.example.org:995 failed (TLS: wrong version number); is it a plain port? try "
         "Security01=starttls",
         "TLS failed"},
        {"no STLS where it was asked for", Raised(ESecurityFailure("the server does not offer STLS")), true, plain,
         TPop3FailureKind::NotSecure, "not-secure",
         "pop.example.org:110 cannot secure the session (the server does not offer STLS); nothing of the login was "
         "sent",
         "no secure connection"},
        {"a STAT without numbers", Raised(EPop3Malformed("+OK lots\r\n")), true, plain, TPop3FailureKind::Malformed,
         "malformed-reply", "pop.example.org:110 sent a reply that does not fit its command: +OK lots",
         "malformed reply"},
        {"a line too long", Raised(ESockError("Line too long", TSockErrorKind::Protocol)), true, plain,
         TPop3FailureKind::Malformed, "malformed-reply",
         "pop.example.org:110 sent a reply that does not fit its command (Line too long)", "malformed reply"},
        {"no password to send", Raised(EAuthenticationFailed()), false, plain, TPop3FailureKind::NoCredentials,
         "no-credentials", "no login sent to pop.example.org:110 (Authentication failed); check Login01 and Password01",
         "no login or password"},
        {"a password with a line break", Raised(EPop3Command("The password holds CR, LF or NUL and was not sent")),
         false, plain, TPop3FailureKind::NoCredentials, "no-credentials",
         "no login sent to pop.example.org:110 (The password holds CR, LF or NUL and was not sent); check Login01 and "
         "Password01",
         "no login or password"},
        {"stopped", Raised(EAbortError("Socket readln aborted", TSockErrorKind::Cancelled)), true, plain,
         TPop3FailureKind::Cancelled, "cancelled",
         "the check of pop.example.org:110 was stopped (Socket readln aborted)", "stopped"},
        {"anything else keeps its text", Raised(std::runtime_error("disk full")), true, plain, TPop3FailureKind::Other,
         "other", "pop.example.org:110: disk full", "failed"},
        {"even a failure without a text says something", Raised(42), true, plain, TPop3FailureKind::Other, "other",
         "pop.example.org:110: unknown failure", "failed"},
    };
    // A mismatch does not end the loop, so one run reports all the wrong texts, each under its
    // case's description.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Classification needs only the exception and the greeting flag. The result carries the
        // server's and the system's words on to the functions that build texts.
        const TPop3Failure reason = pop3::Classify(c.error, c.greeted);
        EXPECT_EQ(reason.kind, c.kind);
        // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(pop3::FailureKindName(reason.kind), c.name);
        // The place comes in only here, so one reason can be described for different accounts.
        EXPECT_EQ(failure::Line(reason, c.place), c.line);
        // The few words depend on the reason alone and name neither host nor account.
        EXPECT_EQ(failure::Short(reason), c.words);
    }
    // The sign-in layer's failures (OAuth2) keep its own line, which names
    // its remedy: the POP3 server was not reached.
    const TPop3Failure again{TPop3FailureKind::SignInAgain, {}, "sign in again: nostrel-accounts signin 01", {}};
    // This reason is built by hand and already carries a finished line, so the line comes back
    // unchanged, without host and port in front.
    EXPECT_EQ(failure::Line(again, plain), "sign in again: nostrel-accounts signin 01");
    EXPECT_EQ(failure::Short(again), "sign in again");
    EXPECT_STREQ(pop3::FailureKindName(again.kind), "sign-in-again");
    // With no text of its own, the line is made from the place instead, so even then the account's
    // server is named.
    const TPop3Failure failed{TPop3FailureKind::SignInFailed, {}, {}, {}};
    EXPECT_EQ(failure::Line(failed, plain), "the sign-in for pop.example.org:110 failed");
    EXPECT_EQ(failure::Short(failed), "sign-in failed");
    EXPECT_STREQ(pop3::FailureKindName(failed.kind), "sign-in-failed");
}

// A session against a peer that fails the way a real server does: the kind
// and the server's words reach the caller.
TEST(FailureText, RealSessionsComeToTheirKind)
{
    using Script = std::function<void(Peer&)>;
    // The part that several endings could share: greeting, USER accepted, PASS read but not yet
    // answered. The script using it has to send the answer, or the client waits until its time
    // limit.
    const auto login = [](Peer& p) {
        p.Send("+OK ready\r\n");
        p.ReadLine();
        p.Send("+OK\r\n");
        p.ReadLine();
    };
    struct Case {
        const char* why;
        Script script;
        TPop3FailureKind kind;
        // What the server said, without the line end; empty where the connection closed instead of
        // giving a reply.
        std::string serverText;
    };
    const Case cases[] = {
        {"mailbox in use after PASS (GNU Mailutils)",
         [&](Peer& p) {
             // login is captured by reference. That holds because it is declared before the cases
             // and outlives each server started in the loop.
             login(p);
             p.Send("-ERR [IN-USE] Mailbox in use\r\n");
             p.Close();
         },
         TPop3FailureKind::MailboxInUse, "-ERR [IN-USE] Mailbox in use"},
        {"a busy greeting",
         [](Peer& p) {
             p.Send("-ERR [SYS/TEMP] server busy\r\n");
             // The peer takes one more line before it closes. Closing a TCP socket with unread
             // input can send a reset, and that can cost the client a reply it has not read yet.
             p.ReadLine();
             p.Close();
         },
         TPop3FailureKind::ServerBusy, "-ERR [SYS/TEMP] server busy"},
        {"closed without a greeting (Solid POP3 at its limit)", [](Peer& p) { p.Close(); },
         TPop3FailureKind::ClosedBeforeGreeting, ""},
        {"closed right after the greeting",
         [](Peer& p) {
             p.Send("+OK ready\r\n");
             // The greeting is the only difference from the case before, so the two kinds can be
             // told apart only by what Greeted() reports.
             p.Close();
         },
         TPop3FailureKind::Closed, ""},
        {"closed after USER was accepted",
         [](Peer& p) {
             p.Send("+OK ready\r\n");
             p.ReadLine();
             p.Send("+OK\r\n");
             // The close takes the place of the reply to the password. It has to count as a closed
             // connection and not as a refused login, or people would be told to check a password
             // nobody rejected.
             p.Close();
         },
         TPop3FailureKind::Closed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A new peer for each case, so no connection or script state carries over to the next.
        ScriptedServer server(c.script);
        TNMPOP3 pop(nullptr);
        pop.Host = "127.0.0.1";
        // The port is known only once the server exists, so it is read from there and not fixed.
        pop.Port = server.Port();
        // A limit on waiting: a script that stalls ends as NoAnswer and fails the comparison
        // instead of hanging the run.
        pop.TimeOut = 5000;
        pop.UserID = "ann";
        pop.Password = "s3cret";
        // Declared outside the try so that the handler can fill it and the checks below can read
        // it.
        TPop3Failure reason;
        try {
            pop.Connect();
            ADD_FAILURE() << "logged in";
        } catch (...) {
            // current_exception() has a value only while the handler runs, so classification
            // happens here. The client still knows after the failure whether it was greeted, and
            // the handler takes every type because Classify sorts them out.
            reason = pop3::Classify(std::current_exception(), pop.Greeted());
        }
        EXPECT_EQ(reason.kind, c.kind) << reason.systemText;
        EXPECT_EQ(reason.serverText, c.serverText);
        // The place is taken from the client itself, with 1 as the account number, so host and
        // port in the line are those really used.
        const std::string line = failure::Line(reason, failure::PlaceOf(pop, 1));
        // The blank after the port belongs to the comparison: without it a longer number beginning
        // with the same digits would pass.
        EXPECT_EQ(line.rfind("127.0.0.1:" + std::to_string(server.Port()) + " ", 0), 0u) << line;
        // These lines are shown to people, so the password that was set must not appear in them,
        // whatever went wrong.
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
}

// A code counts only in brackets directly after "-ERR" and is returned in capitals, which lets the
// kinds be compared without regard to case. Everything else gives an empty text, which Classify
// treats as a refusal without a code.
TEST(FailureText, ResponseCodes)
{
    EXPECT_EQ(pop3::ResponseCode("-ERR [IN-USE] locked\r\n"), "IN-USE");
    EXPECT_EQ(pop3::ResponseCode("-ERR [sys/temp] later\r\n"), "SYS/TEMP");
    // The code may be all there is; text after it is not required.
    EXPECT_EQ(pop3::ResponseCode("-ERR [AUTH]\r\n"), "AUTH");
    // Brackets further on are part of the server's sentence. Reading them as a code would turn an
    // ordinary refusal into a mailbox in use.
    EXPECT_EQ(pop3::ResponseCode("-ERR no code [IN-USE]\r\n"), "") << "only right after the status";
    EXPECT_EQ(pop3::ResponseCode("-ERR [IN-USE locked\r\n"), "") << "unclosed";
    EXPECT_EQ(pop3::ResponseCode("-ERR\r\n"), "");
}

} // namespace
