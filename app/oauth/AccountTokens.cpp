/*
 * Joins account settings and the desktop keyring to the token code: AuthFor makes the sign-in
 * data, KeyringStore keeps the secrets.
 */
#include "app/oauth/AccountTokens.h"

#include "app/keyring/Keyring.h"

namespace oauth {

AccountAuth AuthFor(const accounts::Account& account, int row)
{
    const accounts::OAuthSettings& o = account.oauth;
    AccountAuth auth;
    auth.row = row;
    auth.provider = o.provider;
    auth.client = Client{o.clientId, o.clientSecret};
    auth.login = account.login;
    auth.host = account.host;
    // A built-in name wins over any URLs in the settings; those are read only for other names.
    if (auto builtin = BuiltinProvider(o.provider))
        auth.endpoints = *builtin;
    else
        auth.endpoints = Endpoints{o.authorizeUrl, o.tokenUrl, o.deviceUrl, o.scope, "127.0.0.1", {}};
    return auth;
}

std::optional<std::string> KeyringStore::Read(const std::string& key)
{
    try {
        return keyring::Read(key);
    } catch (const keyring::Failure& failure) {
        // Only a missing entry reads as none; rethrowing keeps a locked keyring from looking like
        // an account without tokens.
        if (failure.kind == keyring::Failure::Kind::NotFound)
            return std::nullopt;
        throw;
    }
}

void KeyringStore::Write(const std::string& key, const std::string& secret)
{
    keyring::Write(key, secret);
}

void KeyringStore::Remove(const std::string& key)
{
    keyring::Remove(key);
}

} // namespace oauth
