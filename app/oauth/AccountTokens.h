#pragma once
// The tokens of the configured accounts: the sign-in of an account as its
// settings give it, and its tokens kept in the desktop's keyring (service
// "nostrel") and refreshed over the network.
#include <optional>
#include <string>

#include "app/accounts/Configuration.h"
#include "app/oauth/SignIn.h"
#include "app/oauth/Tokens.h"

namespace oauth {

// The sign-in of account number row: a built-in provider's endpoints and
// scope, or the custom one's from its settings.
AccountAuth AuthFor(const accounts::Account& account, int row);

// Secrets in the keyring; an entry that is not there reads as none. The
// keyring's own failures (no keyring, a locked one) pass as they are.
class KeyringStore : public SecretStore {
public:
    std::optional<std::string> Read(const std::string& key) override;
    void Write(const std::string& key, const std::string& secret) override;
    void Remove(const std::string& key) override;
};

// What a program that checks mail holds: the keyring, the network and the
// tokens in memory, for the life of the program.
class AccountTokens {
public:
    AccountTokens() : source_(store_, network_) {}
    // For the poller: a good access token of the account, refreshed when
    // refused is set.
    std::string AccessToken(int row, const accounts::Account& account, bool refused)
    {
        return source_.AccessToken(AuthFor(account, row), refused);
    }
    TokenSource& Source() { return source_; }
    Network& Net() { return network_; }

private:
    KeyringStore store_;
    Network network_;
    TokenSource source_;
};

} // namespace oauth
