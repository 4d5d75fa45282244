#pragma once
// An account's tokens kept: the refresh token in a secret store (the
// desktop's keyring), the access token and its expiry in memory and in the
// store too, since the command-line tools start anew each time. A token is
// refreshed a minute before it expires, and at once when the server has
// refused it; a rotated refresh token replaces the old. A refused refresh
// removes the account's tokens, so nothing is tried again until the user
// signs in again.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/oauth/Protocol.h"
#include "app/oauth/SignIn.h"

namespace oauth {

// Where secrets are kept. Read answers nothing for an entry that is not
// there; every failure to reach the store is an exception of the store's
// own, whose text names no secret.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual std::optional<std::string> Read(const std::string& key) = 0;
    virtual void Write(const std::string& key, const std::string& secret) = 0;
    virtual void Remove(const std::string& key) = 0;
};

// An account as the sign-in sees it. row is the account's number (1..10),
// named in the "sign in again" text.
struct AccountAuth {
    int row = 0;
    std::string provider; // "microsoft", "google" or "custom"
    Endpoints endpoints;
    Client client;
    std::string login;
    std::string host;
};

// The entries' names: "oauth2:PROVIDER:LOGIN@HOST" for the refresh token,
// "oauth2-access:PROVIDER:LOGIN@HOST" for the access token (its expiry in
// seconds since 1970, a blank, the token).
std::string RefreshKey(const AccountAuth& account);
std::string AccessKey(const AccountAuth& account);

// "sign in again: nostrel-accounts signin NN (or Accounts… → Sign in)".
std::string SignInAgainText(int row);

class TokenSource {
public:
    TokenSource(SecretStore& store, Network& network) : store_(store), network_(network) {}

    // A token good for more than a minute: the one in memory, else the
    // store's, else a refresh's. refused: the server has just refused the
    // current one, so refresh whatever its expiry. Failure SignInAgain (its
    // text SignInAgainText) when there is no refresh token or the provider
    // refuses it; other failures of the refresh keep every token.
    std::string AccessToken(const AccountAuth& account, bool refused = false);

    // Keeps what a sign-in brought, replacing what was there.
    void Keep(const AccountAuth& account, const Tokens& tokens);

    // The clock, for tests that need a token to be old.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

private:
    struct Access {
        std::string token;
        std::chrono::system_clock::time_point expiresAt;
    };
    bool Fresh(const Access& access) const;
    SecretStore& store_;
    Network& network_;
    std::map<std::string, Access> cache_;
};

} // namespace oauth
