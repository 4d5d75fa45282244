/*
 * Fills in the passwords that accounts keep in the keyring, either one after another in the
 * calling thread or through callbacks that lead to one call of done. Both ways skip the accounts
 * that FromKeyring turns down, and both pass a failed read to Fail, which disables that account
 * and lets the others go on. The remaining functions tell beforehand which entry a row uses,
 * whether another row uses it too, and whether the keyring is needed at all.
 */
#include "app/poll/KeyringPasswords.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

#include "app/keyring/Keyring.h"

namespace accounts {

namespace {

// An OAuth2 account logs in with a token, not the password.
bool FromKeyring(const Account& account)
{
    return account.enabled && account.keyring && account.auth != Auth::OAuth2;
}

std::string KeyOf(const Account& account)
{
    return keyring::PasswordKey(account.login, account.host, account.port);
}

void Fail(Account& account, const std::string& reason)
{
    account.enabled = false;
    account.problem = "the password from the keyring: " + reason;
}

} // namespace

std::optional<std::string> KeyringEntry(const Configuration& config, int n)
{
    const Account& a = config.accounts.at(static_cast<std::size_t>(n));
    // Unlike FromKeyring, this asks neither enabled nor auth, so a disabled row still counts as a
    // user of its entry in EntryShared.
    if (!a.keyring || a.host.empty() || a.login.empty() || a.port <= 0)
        return std::nullopt;
    return KeyOf(a);
}

bool EntryShared(const Configuration& config, int n, const std::string& entry)
{
    // A row without an entry gives nullopt, which never equals a string, so it cannot count as
    // sharing.
    for (int other = 1; other <= kAccountCount; ++other)
        if (other != n && KeyringEntry(config, other) == entry)
            return true;
    return false;
}

bool NeedsKeyring(const Configuration& config)
{
    for (int n = 1; n <= kAccountCount; ++n)
        if (FromKeyring(config.accounts[static_cast<std::size_t>(n)]))
            return true;
    return false;
}

void ReadKeyringPasswords(Configuration& config)
{
    for (int n = 1; n <= kAccountCount; ++n) {
        Account& account = config.accounts[static_cast<std::size_t>(n)];
        if (!FromKeyring(account))
            continue;
        try {
            account.password = keyring::Read(KeyOf(account));
        } catch (const keyring::Failure& e) {
            Fail(account, e.what());
        }
    }
}

void ReadKeyringPasswordsAsync(Configuration config, QObject* context, std::function<void(Configuration)> done)
{
    struct Reading {
        Configuration config;
        int pending = 0;
        QPointer<QObject> context;
        std::function<void(Configuration)> done;
        // With two keyring accounts, pending rises from 1 to 3, and two answers and the timer's
        // call bring it back to 0. The count is a plain int, so the answers have to arrive in one
        // thread. Once context is destroyed, done is not called.
        void Answered()
        {
            if (--pending == 0 && context)
                done(std::move(config));
        }
    };
    auto reading = std::make_shared<Reading>(Reading{std::move(config), 1, context, std::move(done)});
    for (int n = 1; n <= kAccountCount; ++n) {
        Account& account = reading->config.accounts[static_cast<std::size_t>(n)];
        if (!FromKeyring(account))
            continue;
        ++reading->pending;
        // The reference to account points into the configuration that reading owns, so the
        // callback has to hold reading as well.
        keyring::ReadAsync(KeyOf(account), [reading, &account](std::optional<std::string> secret, std::string reason) {
            if (secret)
                account.password = std::move(*secret);
            else
                Fail(account, reason);
            reading->Answered();
        });
    }
    // The count starts at one so that no answer can finish it early.
    QTimer::singleShot(0, [reading] { reading->Answered(); });
}

} // namespace accounts
