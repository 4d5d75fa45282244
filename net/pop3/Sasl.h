#pragma once
// The OAuth2 sign-in of POP3 (SASL, RFC 5034; OAUTHBEARER, RFC 7628; and
// XOAUTH2, the form Microsoft and Google take), as plain functions over
// lines: which mechanism the server's CAPA offers, the line the client
// sends, and how the server's reply to it reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pop3 {

enum class TOAuthMechanism { OAuthBearer, XOAuth2 };

// "OAUTHBEARER" or "XOAUTH2", as the AUTH command names it.
const char* MechanismName(TOAuthMechanism mechanism);

// The mechanisms of the CAPA line "SASL M1 M2 ...", upper case, in the
// server's order; empty when no such line.
std::vector<std::string> SaslMechanisms(const std::vector<std::string>& capabilities);

// OAUTHBEARER when offered (the standard one), else XOAUTH2; empty when
// neither.
std::optional<TOAuthMechanism> ChooseOAuthMechanism(const std::vector<std::string>& mechanisms);

// The client's first response, base64 encoded (no line end):
//   XOAUTH2      user=LOGIN ^A auth=Bearer TOKEN ^A ^A
//   OAUTHBEARER  n,a=LOGIN, ^A host=HOST ^A port=PORT ^A auth=Bearer TOKEN ^A ^A
// Raises EPop3Command when the login, the host or the token holds CR, LF or
// NUL, or ^A (which would end a field of the response early).
std::string OAuthResponse(TOAuthMechanism mechanism, std::string_view login, std::string_view host, std::int32_t port,
                          std::string_view token);

// What the client answers to an error challenge so that the server sends
// its final -ERR: an empty line for XOAUTH2, "AQ==" (a lone ^A) for
// OAUTHBEARER.
const char* ChallengeAnswer(TOAuthMechanism mechanism);

// A continuation, "+" alone or "+ " and base64 (not "+OK"): the server
// waits for a line from the client.
bool IsContinuation(std::string_view reply);

// A refusal whose response code (RFC 3206) says the credentials, here the
// access token, were refused: "-ERR [AUTH] ...".
bool TokenRefused(std::string_view reply);

std::string Base64Encode(std::string_view bytes);

} // namespace pop3
