#pragma once
// The failures of the POP3 client beside the socket layer's ESockError and
// EAbortError. Messages built from a server's line carry the line exactly as
// received, CR LF included; what the client sent (the password above all)
// is never part of a message.
#include <string>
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
