// What a failure came to: the exception classes of the client, the socket
// layer and the TLS layer, and the response codes of a negative reply, into
// one TPop3Failure.
#include <cctype>

#include "net/pop3/Errors.h"
#include "net/pop3/Replies.h"
#include "net/pop3/Security.h"
#include "net/socket/ErrorText.h"
#include "net/tls/TlsTransport.h"

namespace pop3 {

namespace {

// A name counts when the code equals it or goes on with a slash: in "SYS/TEMP/DISK" the first
// eight characters match and code[8] is '/', giving ServerBusy, while "AUTHX" is no AUTH. The
// comparison heeds case and relies on ResponseCode having raised the letters. An empty or unlisted
// code, a bare "SYS" too, gives otherwise.
TPop3FailureKind KindOfCode(const std::string& code, TPop3FailureKind otherwise)
{
    // A code may be refined behind a slash ("SYS/TEMP/DISK"); its first
    // parts decide.
    const auto is = [&](std::string_view name) {
        return code.compare(0, name.size(), name) == 0 && (code.size() == name.size() || code[name.size()] == '/');
    };
    if (is("IN-USE"))
        return TPop3FailureKind::MailboxInUse;
    if (is("LOGIN-DELAY"))
        return TPop3FailureKind::LoginDelay;
    if (is("SYS/TEMP"))
        return TPop3FailureKind::ServerBusy;
    if (is("SYS/PERM"))
        return TPop3FailureKind::ServerFailing;
    if (is("AUTH"))
        return TPop3FailureKind::LoginRefused;
    return otherwise;
}

TPop3Failure FromReply(const std::string& line, TPop3FailureKind otherwise, bool greeted)
{
    TPop3Failure failure;
    failure.serverText = std::string(WithoutLineEnd(line));
    if (failure.serverText.empty()) {
        // A reply of nothing: the server closed instead of answering.
        failure.kind = greeted ? TPop3FailureKind::Closed : TPop3FailureKind::ClosedBeforeGreeting;
        return failure;
    }
    // The code outranks the caller's guess: a refused login passes LoginRefused as otherwise, yet
    // "-ERR [IN-USE] locked" comes out as MailboxInUse.
    failure.kind = KindOfCode(ResponseCode(line), otherwise);
    return failure;
}

TPop3FailureKind KindOfSocket(TSockErrorKind kind, bool greeted)
{
    switch (kind) {
    case TSockErrorKind::TimeOut:
        return TPop3FailureKind::NoAnswer;
    case TSockErrorKind::Cancelled:
        return TPop3FailureKind::Cancelled;
    case TSockErrorKind::Lookup:
        return TPop3FailureKind::HostNotFound;
    case TSockErrorKind::Refused:
        return TPop3FailureKind::ConnectionRefused;
    case TSockErrorKind::Closed:
        // Split by greeted just as FromReply splits an empty reply, so a close gives the same kind
        // whichever way it was noticed.
        return greeted ? TPop3FailureKind::Closed : TPop3FailureKind::ClosedBeforeGreeting;
    case TSockErrorKind::Protocol:
        return TPop3FailureKind::Malformed;
    case TSockErrorKind::Tls:
        return TPop3FailureKind::Tls;
    case TSockErrorKind::Other:
        break;
    }
    // Reached by Other and by a value the switch does not list.
    return TPop3FailureKind::Other;
}

} // namespace

// For "-ERR [sys/temp] later" the blank is at 4, the brackets at 5 and 14, and the 14 - 4 - 2 = 8
// characters from 6 on give "SYS/TEMP". A reply with no blank, no bracket right after the first
// blank, or no closing bracket gives an empty code, which KindOfCode treats as no code at all.
std::string ResponseCode(std::string_view reply)
{
    // "-ERR [CODE] text": the code opens the second word.
    const auto blank = reply.find(' ');
    if (blank == std::string_view::npos || blank + 1 >= reply.size() || reply[blank + 1] != '[')
        return {};
    const auto end = reply.find(']', blank + 2);
    if (end == std::string_view::npos)
        return {};
    std::string code(reply.substr(blank + 2, end - blank - 2));
    // std::toupper is undefined for negative values other than EOF, which a plain char above 127
    // can be; hence the cast.
    for (char& c : code)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return code;
}

// Throws the stored exception again so that its type picks the handler. Handlers are tried from
// top to bottom, so a derived class must stay above its base and std::exception below the named
// classes. error must hold an exception: rethrowing a null pointer is undefined.
TPop3Failure Classify(std::exception_ptr error, bool greeted)
{
    TPop3Failure failure;
    try {
        std::rethrow_exception(error);
    } catch (const EAuthenticationFailed& e) {
        // A reply carries more than the exception's class, so it is read first; its code may turn
        // a refused login into a busy mailbox or a login delay.
        if (!e.ServerReply.empty())
            return FromReply(e.ServerReply, TPop3FailureKind::LoginRefused, greeted);
        // Raised with no reply: before anything was sent, or when the
        // server closed instead of answering.
        failure.kind = greeted ? TPop3FailureKind::Closed : TPop3FailureKind::NoCredentials;
        if (!greeted)
            failure.systemText = e.what();
    } catch (const EPop3Reply& e) {
        // The text of this exception is the server's line itself, so it can be parsed for a code
        // like any reply.
        return FromReply(e.what(), TPop3FailureKind::Refused, greeted);
    } catch (const EPop3Malformed& e) {
        failure.kind = TPop3FailureKind::Malformed;
        failure.serverText = std::string(WithoutLineEnd(e.Reply));
        failure.systemText = "Malformed reply";
    } catch (const EPop3Closed& e) {
        // MultilineReader raises this in the middle of a reply, after the greeting, so greeted is
        // not asked.
        failure.kind = TPop3FailureKind::Closed;
        failure.systemText = e.what();
    } catch (const EPop3Command& e) {
        failure.kind = TPop3FailureKind::NoCredentials;
        failure.systemText = e.what();
    } catch (const ESecurityFailure& e) {
        failure.kind = TPop3FailureKind::NotSecure;
        failure.systemText = e.what();
    } catch (const ETlsError& e) {
        failure.kind = e.Certificate ? TPop3FailureKind::Certificate : TPop3FailureKind::Tls;
        failure.systemText = e.what();
        failure.serverFingerprint = e.ServerFingerprint;
    } catch (const ESockError& e) {
        // An error number of 0 means there is nothing to look up; then, or when the lookup gives
        // no text, the exception's own words are used.
        failure.kind = KindOfSocket(e.Kind(), greeted);
        // The system's own words where there are some ("10061:Connection
        // refused" behind "Connection Failed").
        const std::string system = e.ErrorNo() != 0 ? socket_errors::Text(e.ErrorNo()) : std::string();
        failure.systemText = system.empty() || system == e.what() ? e.what() : system;
    } catch (const std::exception& e) {
        // The kind stays at the value TPop3Failure starts with; only the text is known.
        failure.systemText = e.what();
    } catch (...) {
        failure.systemText = "unknown failure";
    }
    return failure;
}

// The names are string literals, so the pointer stays valid for the whole run and is never null.
// Other, or a value outside the enumeration, gives "other".
const char* FailureKindName(TPop3FailureKind kind)
{
    switch (kind) {
    case TPop3FailureKind::LoginRefused:
        return "login-refused";
    case TPop3FailureKind::MailboxInUse:
        return "mailbox-in-use";
    case TPop3FailureKind::LoginDelay:
        return "login-delay";
    case TPop3FailureKind::ServerBusy:
        return "server-busy";
    case TPop3FailureKind::ServerFailing:
        return "server-failing";
    case TPop3FailureKind::Refused:
        return "refused";
    case TPop3FailureKind::ClosedBeforeGreeting:
        return "closed-before-greeting";
    case TPop3FailureKind::Closed:
        return "closed";
    case TPop3FailureKind::NoAnswer:
        return "no-answer";
    case TPop3FailureKind::ConnectionRefused:
        return "connection-refused";
    case TPop3FailureKind::HostNotFound:
        return "host-not-found";
    case TPop3FailureKind::Certificate:
        return "certificate";
    case TPop3FailureKind::Tls:
        return "tls";
    case TPop3FailureKind::NotSecure:
        return "not-secure";
    case TPop3FailureKind::Malformed:
        return "malformed-reply";
    case TPop3FailureKind::NoCredentials:
        return "no-credentials";
    case TPop3FailureKind::Cancelled:
        return "cancelled";
    case TPop3FailureKind::SignInAgain:
        return "sign-in-again";
    case TPop3FailureKind::SignInFailed:
        return "sign-in-failed";
    case TPop3FailureKind::Other:
        break;
    }
    return "other";
}

} // namespace pop3
