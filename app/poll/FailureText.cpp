/*
 * Turns a classified POP3 failure, and the place where it happened, into words. Line joins the
 * pieces made by HostAndPort, Words and Key into a sentence, with a remedy for some kinds, while
 * Short picks a fixed phrase by the kind alone. Both switches list the kinds without a default
 * branch, so a compiler that warns of unhandled enumerators points to both when a kind is added.
 * Nothing here keeps state between calls.
 */
#include "app/poll/FailureText.h"

#include <cstdio>

#include "net/pop3/Pop3.h"

namespace failure {

namespace {

// "pop.example.org:110", "[::1]:110".
std::string HostAndPort(const TPlace& place)
{
    const std::string host = place.host.empty() ? std::string("the server") : place.host;
    // The port is held apart, so a colon in the host marks an IPv6 literal. The brackets keep its
    // last group distinct from the port: "::1" with 110 becomes "[::1]:110", and a host already in
    // brackets stays as it is.
    const bool literal6 = host.find(':') != std::string::npos && host.front() != '[';
    return (literal6 ? "[" + host + "]" : host) + ":" + std::to_string(place.port);
}

// "Port01", or "PortNN" when the account is not known.
std::string Key(const char* name, const TPlace& place)
{
    // The range also fits the buffer below, which holds two digits and the closing zero; 100 would
    // be cut to "10" and name another account's key.
    if (place.account < 1 || place.account > 99)
        return std::string(name) + "NN";
    char number[3];
    std::snprintf(number, sizeof number, "%02d", place.account);
    return name + std::string(number);
}

// ": the server's text" or " (the system's text)", whichever there is.
std::string Words(const TPop3Failure& failure)
{
    // The server's own words win; the system's text is used only when the server said nothing.
    if (!failure.serverText.empty())
        return ": " + failure.serverText;
    if (!failure.systemText.empty())
        return " (" + failure.systemText + ")";
    return {};
}

// Seconds with at most one decimal, cut and not rounded: 30000 gives "30", 2500 gives "2.5" and
// 2560 gives "2.5" as well.
std::string Seconds(std::int32_t ms)
{
    return ms % 1000 == 0 ? std::to_string(ms / 1000)
                          : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
}

} // namespace

TPlace PlaceOf(const TNMPOP3& pop, int account)
{
    // The values follow the order of TPlace's fields, so a field added or moved there has to be
    // matched here. Of the fingerprint only its presence is passed on.
    return {account, pop.Host, pop.Port, pop.TimeOut, pop.Security, !pop.TlsFingerprint.empty()};
}

std::string Line(const TPop3Failure& failure, const TPlace& place)
{
    const std::string at = HostAndPort(place);
    // Words brings its own leading colon or blank, so the sentences below add it without a
    // separator, and an empty one leaves no gap.
    const std::string said = Words(failure);
    switch (failure.kind) {
    case TPop3FailureKind::LoginRefused:
        return at + " refused the login" + said + "; check " + Key("Login", place) + " and " + Key("Password", place);
    case TPop3FailureKind::MailboxInUse:
        return at + " accepted the login, but another session holds the mailbox" + said +
               "; it works again once that session ends";
    case TPop3FailureKind::LoginDelay:
        // Timer00 is written out, not made by Key: the same key is named whichever account failed.
        return at + " refused the login as too soon after the last one" + said + "; check less often (Timer00)";
    case TPop3FailureKind::ServerBusy:
        return at + " is busy or has a passing fault" + said + "; a later check may work";
    case TPop3FailureKind::ServerFailing:
        return at + " has a fault of its own" + said + "; tell the server's administrator";
    case TPop3FailureKind::Refused:
        return at + " refused" + said;
    case TPop3FailureKind::ClosedBeforeGreeting:
        return at + " closed the connection before its greeting" + said +
               "; it may have too many connections, or it is not a POP3 port (" + Key("Port", place) + ")";
    case TPop3FailureKind::Closed:
        return at + " closed the connection" + said;
    // Built in steps because two parts are optional. Port 995 of mail.example.org, account 2, a
    // wait of 30000 ms and security Auto give "no answer from mail.example.org:995 within 30 s; is
    // it a TLS port? try Security02=tls".
    case TPop3FailureKind::NoAnswer: {
        std::string line = "no answer from " + at;
        if (place.timeOutMs > 0)
            line += " within " + Seconds(place.timeOutMs) + " s";
        line += said;
        // A server that expects TLS from the first byte waits for the client, while a plain POP3
        // client waits for the greeting, so both stay silent until the time-out. An account
        // already set to tls is not given this hint.
        if (place.security != TSecurity::Tls)
            line += "; is it a TLS port? try " + Key("Security", place) + "=tls";
        return line;
    }
    case TPop3FailureKind::ConnectionRefused:
        return at + " refused the connection" + said + "; check " + Key("Host", place) + " and " + Key("Port", place);
    case TPop3FailureKind::HostNotFound:
        // The port plays no part in looking up a name, so the host stands alone here, and an empty
        // one is shown as "(empty)" instead of HostAndPort's "the server".
        return "the host name " + (place.host.empty() ? std::string("(empty)") : place.host) + " has no address" +
               said + "; check " + Key("Host", place);
    case TPop3FailureKind::Certificate: {
        // When the failure carries no fingerprint, the dots show the form of the value that the
        // key takes.
        const std::string fingerprint = failure.serverFingerprint.empty() ? "sha256:..." : failure.serverFingerprint;
        // A pinned account is told about a changed certificate and offered the new fingerprint;
        // the advice about a CA file goes only to accounts without a pin.
        if (place.pinned)
            return "TLS with " + at + " failed" + said + "; if the server's certificate was changed on purpose, " +
                   Key("TlsFingerprint", place) + "=" + fingerprint + " trusts the new one";
        return "TLS with " + at + " failed" + said +
               "; the certificate is not trusted here: give its CA in SSL_CERT_FILE, or " +
               Key("TlsFingerprint", place) + "=" + fingerprint + " trusts this one";
    }
    case TPop3FailureKind::Tls:
        // The opposite of the hint under NoAnswer: with security tls the handshake starts at once,
        // and a plain port answers it with something that is not TLS. Other settings get no hint.
        return "TLS with " + at + " failed" + said +
               (place.security == TSecurity::Tls ? "; is it a plain port? try " + Key("Security", place) + "=starttls"
                                                 : std::string());
    case TPop3FailureKind::NotSecure:
        return at + " cannot secure the session" + said + "; nothing of the login was sent";
    case TPop3FailureKind::Malformed:
        return at + " sent a reply that does not fit its command" + said;
    case TPop3FailureKind::NoCredentials:
        return "no login sent to " + at + said + "; check " + Key("Login", place) + " and " + Key("Password", place);
    case TPop3FailureKind::Cancelled:
        return "the check of " + at + " was stopped" + said;
    case TPop3FailureKind::SignInAgain:
    case TPop3FailureKind::SignInFailed:
        // The sign-in layer's own line, which names its remedy; the POP3
        // server was not reached.
        if (!failure.systemText.empty())
            return failure.systemText;
        // Reached only when the sign-in layer left no text, so that the line is not empty.
        return "the sign-in for " + at + " failed";
    case TPop3FailureKind::Other:
        break;
    }
    // The fallback words keep the line from ending at the colon.
    return at + ": " + (failure.systemText.empty() ? std::string("failed for a reason not known") : failure.systemText);
}

// The phrases hold no host, key or server text; a caller that wants those asks Line about the same
// failure.
std::string Short(const TPop3Failure& failure)
{
    switch (failure.kind) {
    case TPop3FailureKind::LoginRefused:
        return "wrong password";
    case TPop3FailureKind::MailboxInUse:
        return "mailbox in use";
    case TPop3FailureKind::LoginDelay:
        return "too soon after the last login";
    case TPop3FailureKind::ServerBusy:
        return "server busy";
    case TPop3FailureKind::ServerFailing:
        return "server fault";
    case TPop3FailureKind::Refused:
        return "refused by the server";
    case TPop3FailureKind::ClosedBeforeGreeting:
        return "closed before greeting";
    case TPop3FailureKind::Closed:
        return "connection closed";
    case TPop3FailureKind::NoAnswer:
        return "no answer in time";
    case TPop3FailureKind::ConnectionRefused:
        return "connection refused";
    case TPop3FailureKind::HostNotFound:
        return "host not found";
    case TPop3FailureKind::Certificate:
        return "certificate not trusted";
    case TPop3FailureKind::Tls:
        return "TLS failed";
    case TPop3FailureKind::NotSecure:
        return "no secure connection";
    case TPop3FailureKind::Malformed:
        return "malformed reply";
    case TPop3FailureKind::NoCredentials:
        return "no login or password";
    case TPop3FailureKind::Cancelled:
        return "stopped";
    case TPop3FailureKind::SignInAgain:
        return "sign in again";
    case TPop3FailureKind::SignInFailed:
        return "sign-in failed";
    case TPop3FailureKind::Other:
        break;
    }
    // Other and any value outside the enumeration end here, so a cell is never left blank.
    return "failed";
}

} // namespace failure
