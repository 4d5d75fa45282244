// The OAuth2 login of TNMPOP3::Connect (SASL, RFC 5034): always in two
// steps, the command and then the response after the server's "+", never
// the response on the command line (Microsoft refuses it, and RFC 5034
// forbids it past 255 octets, which every access token passes).
#include "net/pop3/Pop3.h"

#include "net/pop3/Replies.h"

void TNMPOP3::SaslLogin()
{
    if (!capabilitiesAsked_)
        Capabilities();
    const auto mechanism =
        pop3::ChooseOAuthMechanism(pop3::SaslMechanisms(capabilities_.value_or(std::vector<std::string>{})));
    if (!mechanism)
        throw ESaslUnavailable();
    // Refused before the command, so a bad value never leaves the client
    // half-way into an exchange.
    const std::string response = pop3::OAuthResponse(*mechanism, UserID, Host, Port, AccessToken);

    const std::string go = Transaction(std::string("AUTH ") + pop3::MechanismName(*mechanism));
    if (!pop3::IsContinuation(go))
        throw EAuthenticationFailed(go);
    // The verdict on the token may come late, as a refused password does.
    std::string reply = LoginTransaction(response);
    if (pop3::IsContinuation(reply)) {
        // A refusal with details (a base64 JSON status): the server sends
        // its -ERR only after the client has answered the challenge.
        reply = LoginTransaction(pop3::ChallengeAnswer(*mechanism));
        throw EAuthenticationFailed(reply);
    }
    if (!pop3::IsPositive(reply))
        throw EAuthenticationFailed(reply);
    mechanismUsed_ = *mechanism;
}
