#pragma once
// The OAuth2 rules a mail client needs, as plain functions over texts: the
// providers' endpoints, PKCE (RFC 7636, S256), the authorization request
// and the redirect that answers it (RFC 6749 4.1, RFC 8252 loopback), the
// forms posted to the token endpoint and the device endpoint (RFC 8628)
// and how their JSON answers read. No network here (Http.h, SignIn.h).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace oauth {

// Where a provider signs in, and what mail access is asked for.
struct Endpoints {
    std::string authorizeUrl;
    std::string tokenUrl;
    std::string deviceUrl; // empty: the provider has no device flow
    std::string scope;     // blank-separated
    // The host the redirect names: the receiver always listens on 127.0.0.1,
    // but Microsoft accepts for a desktop client only "localhost", with any port.
    std::string redirectHost = "127.0.0.1";
    // Parameters of the authorization request beyond the standard ones.
    std::vector<std::pair<std::string, std::string>> authorizeExtras;
};

// "microsoft" and "google" with their endpoints and mail scopes; empty for
// any other name ("custom" brings its own).
std::optional<Endpoints> BuiltinProvider(const std::string& name);

// The application's registration with the provider. A public client (no
// secret) never sends client_secret; Google's desktop clients come with one
// that is not secret and is sent.
struct Client {
    std::string id;
    std::string secret;
};

// A PKCE verifier (43 characters of the unreserved set from 32 random
// bytes), and its S256 challenge: base64url of its SHA-256, unpadded.
std::string NewVerifier();
std::string ChallengeS256(const std::string& verifier);
// A random state value for one authorization request.
std::string NewState();

// "http://HOST:PORT" without a path, so that it matches a registered
// "http://localhost" (whose port the provider ignores) path and all.
std::string RedirectUri(const Endpoints& endpoints, int port);

// The URL the browser opens.
std::string AuthorizeUrl(const Endpoints& endpoints, const Client& client, const std::string& redirectUri,
                         const std::string& challenge, const std::string& state, const std::string& loginHint);

// What the redirect to the loopback receiver carried, from its request line
// ("GET /?code=...&state=... HTTP/1.1"); empty when the line is no GET.
struct Redirect {
    std::string code;
    std::string state;
    std::string error; // the provider's refusal (access_denied, ...)
    std::string errorDescription;
};
std::optional<Redirect> ParseRedirectRequest(const std::string& requestLine);

// application/x-www-form-urlencoded, every byte outside the unreserved set
// percent-encoded.
using Form = std::vector<std::pair<std::string, std::string>>;
std::string FormEncode(const Form& form);

// The token requests; client_secret only when the client has one.
Form CodeGrant(const Client& client, const std::string& code, const std::string& verifier,
               const std::string& redirectUri);
Form RefreshGrant(const Client& client, const std::string& refreshToken);
Form DeviceGrant(const Client& client, const std::string& deviceCode);
Form DeviceRequest(const Client& client, const std::string& scope);

struct Tokens {
    std::string accessToken;
    std::string refreshToken; // empty when the answer brought none (a refresh that does not rotate)
    std::chrono::system_clock::time_point expiresAt{};
};

// A token endpoint's answer: the tokens, or the error code and its
// description ("invalid_grant", "authorization_pending", ...). An answer
// that is neither (not JSON, no access_token, no error) has error
// "invalid_response".
struct TokenAnswer {
    std::optional<Tokens> tokens;
    std::string error;
    std::string description;
};
TokenAnswer ParseTokenAnswer(const std::string& json, std::chrono::system_clock::time_point now);

// A device endpoint's answer (RFC 8628 3.2; Google says verification_url).
struct DeviceAuthorization {
    std::string deviceCode;
    std::string userCode;
    std::string verificationUri;
    std::string verificationUriComplete;
    std::chrono::seconds expiresIn{0};
    std::chrono::seconds interval{5};
};
// Empty when the answer lacks a device code, a user code or a URI.
std::optional<DeviceAuthorization> ParseDeviceAuthorization(const std::string& json);

// What one refused poll of the device flow means (RFC 8628 3.5).
enum class DeviceStep {
    KeepWaiting, // authorization_pending
    SlowDown,    // slow_down: the interval grows by 5 seconds for good
    Expired,     // expired_token: the code is no longer valid
    Denied,      // access_denied (Microsoft: authorization_declined): the user said no
    Failed,      // anything else
};
DeviceStep DeviceStepFor(const std::string& error);

} // namespace oauth
