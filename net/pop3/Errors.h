#pragma once
// The failures of the POP3 client beside the socket layer's ESockError and
// EAbortError. Messages built from a server's line carry the line exactly as
// received, CR LF included; what the client sent (the password above all)
// is never part of a message.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Exceptions.h"

// A negative reply: the message is the server's line.
class EPop3Reply : public Exception {
    using Exception::Exception;
};

// A positive reply whose words do not say what the command asks for (a STAT
// reply without a count and a size): "Malformed reply: " and the line.
class EPop3Malformed : public Exception {
public:
    explicit EPop3Malformed(std::string reply) : Exception("Malformed reply: " + reply), Reply(std::move(reply)) {}
    std::string Reply;
};

// The server closed the connection before the terminating line of a
// multi-line reply.
class EPop3Closed : public Exception {
public:
    EPop3Closed() : Exception("Connection closed before the end of the message") {}
};

// A multi-line reply went beyond what a sound server sends (a message
// longer than LIST announced, a header beyond its bounds, a listing longer
// than STAT's count). Its rest is not read: the connection is dropped.
class EPop3TooLong : public Exception {
    using Exception::Exception;
};

// A command would carry CR, LF or NUL from outside input (a login or a
// password): refused before anything is sent, since those bytes would end
// the command early and smuggle in another one.
class EPop3Command : public Exception {
    using Exception::Exception;
};

// "Authentication failed": the login was refused or could not be tried. The
// refusing line of the server, if any, is kept in ServerReply.
class EAuthenticationFailed : public Exception {
public:
    explicit EAuthenticationFailed(std::string serverReply = {})
        : Exception("Authentication failed"), ServerReply(std::move(serverReply))
    {}
    std::string ServerReply;
};

// An OAuth2 login to a server whose CAPA offers neither SASL OAUTHBEARER nor
// XOAUTH2: nothing of the login was sent.
class ESaslUnavailable : public Exception {
public:
    ESaslUnavailable() : Exception("The server offers no OAuth2 login (SASL OAUTHBEARER or XOAUTH2)") {}
};

// What a failure of the client came to, for code that must tell failures
// apart (it never branches on a message) and for the line people read
// (app/poll/FailureText.h). The response codes are those of RFC 2449 and
// RFC 3206 in a negative reply ("-ERR [IN-USE] ...").
enum class TPop3FailureKind {
    LoginRefused,         // USER or PASS refused ([AUTH] or no code)
    MailboxInUse,         // [IN-USE]: the login was accepted, another session holds the mailbox
    LoginDelay,           // [LOGIN-DELAY]: the last login was too recent
    ServerBusy,           // [SYS/TEMP]: the server's own passing trouble
    ServerFailing,        // [SYS/PERM]: the server's own lasting trouble
    Refused,              // any other negative reply (a greeting, STAT, LIST ...)
    ClosedBeforeGreeting, // the server closed or reset the connection before greeting
    Closed,               // the server closed or reset it after greeting
    NoAnswer,             // a wait ran out of time (lookup, connection, a reply)
    ConnectionRefused,    // the TCP connection was refused or the host unreachable
    HostNotFound,         // the host name gave no address
    Certificate,          // the TLS certificate checks failed (chain, host, pin)
    Tls,                  // any other failure of the TLS layer
    NotSecure,            // the server cannot give the security asked for; nothing secret was sent
    Malformed,            // a reply that does not say what its command asks for, or breaks the framing
    NoCredentials,        // no login or password, or one that cannot be sent
    Cancelled,            // stopped by the user or the program
    // An OAuth2 account's token could not be had (told by the sign-in
    // layer, whose text says what to do): the sign-in is refused and must
    // be made again, or it failed for another reason (network, provider).
    SignInAgain,
    SignInFailed,
    Other,
};

struct TPop3Failure {
    TPop3FailureKind kind = TPop3FailureKind::Other;
    std::string serverText; // the server's line without its line end; empty when the server said nothing
    std::string
        systemText; // the client's or the system's text ("10061:Connection refused"); empty when serverText says it all
    std::string serverFingerprint; // Certificate: the server's certificate, "sha256:..." (may be empty)
};

namespace pop3 {

// The response code of a negative reply, upper-cased without its brackets
// ("IN-USE", "SYS/TEMP"), or empty when the reply carries none.
std::string ResponseCode(std::string_view reply);

// What an exception raised by the client or the socket layer came to.
// greeted: whether the connection got as far as the server's greeting
// (TNMPOP3::Greeted), which tells a close at the door from one later.
TPop3Failure Classify(std::exception_ptr error, bool greeted);

// A stable name of a kind for machines ("login-refused", "no-answer").
const char* FailureKindName(TPop3FailureKind kind);

} // namespace pop3
