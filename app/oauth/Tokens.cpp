/*
 * Finds an access token by trying the cache in memory, then the store's entry, then a refresh over
 * the network, and stops at the first that serves. A refresh ends in Keep, which writes both store
 * entries and the cache, so the next call finds the token in memory. Cache and store share one
 * name made of provider, login and host, so rows that agree in these three share their tokens.
 */
#include "app/oauth/Tokens.h"

#include <cstdio>

namespace oauth {

namespace {
// A token this close to its end is not used: a check takes a while, and the
// clocks of here and the provider differ.
constexpr auto kMargin = std::chrono::minutes(1);

std::string Name(const AccountAuth& account)
{
    return account.provider + ":" + account.login + "@" + account.host;
}
} // namespace

std::string RefreshKey(const AccountAuth& account)
{
    return "oauth2:" + Name(account);
}

std::string AccessKey(const AccountAuth& account)
{
    return "oauth2-access:" + Name(account);
}

std::string SignInAgainText(int row)
{
    char number[16];
    std::snprintf(number, sizeof number, "%02d", row);
    return std::string("sign in again: nostrel-accounts signin ") + number + " (or Accounts\u2026 \u2192 Sign in)";
}

// The comparison is strict: a token that ends at 12:10:00 counts as fresh up to, but not at,
// 12:09:00.
bool TokenSource::Fresh(const Access& access) const
{
    return !access.token.empty() && access.expiresAt - kMargin > now();
}

void TokenSource::Keep(const AccountAuth& account, const Tokens& tokens)
{
    // Written first, so that if the store throws here, the access entry and the cache are still as
    // they were.
    store_.Write(RefreshKey(account), tokens.refreshToken);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(tokens.expiresAt.time_since_epoch()).count();
    store_.Write(AccessKey(account), std::to_string(seconds) + " " + tokens.accessToken);
    cache_[Name(account)] = Access{tokens.accessToken, tokens.expiresAt};
}

std::string TokenSource::AccessToken(const AccountAuth& account, bool refused)
{
    const std::string name = Name(account);
    if (!refused) {
        if (auto it = cache_.find(name); it != cache_.end() && Fresh(it->second))
            return it->second.token;
        if (auto stored = store_.Read(AccessKey(account))) {
            // "1700000000 abc" gives the expiry 1700000000 and the token "abc", since strtoll
            // stops at the blank. An entry without a blank is passed over, and a refresh follows.
            const std::size_t blank = stored->find(' ');
            if (blank != std::string::npos) {
                Access access{stored->substr(blank + 1), std::chrono::system_clock::time_point(std::chrono::seconds(
                                                             std::strtoll(stored->c_str(), nullptr, 10)))};
                if (Fresh(access)) {
                    cache_[name] = access;
                    return access.token;
                }
            }
        }
    }
    cache_.erase(name);
    const auto refresh = store_.Read(RefreshKey(account));
    if (!refresh || refresh->empty())
        throw Failure(Failure::Kind::SignInAgain, SignInAgainText(account.row));
    Tokens tokens;
    try {
        tokens = Refresh(network_, account.endpoints, account.client, *refresh);
    } catch (const Failure& failure) {
        // Another kind, such as a time-out, leaves the store's entries in place for a later try.
        if (failure.kind() != Failure::Kind::SignInAgain)
            throw;
        // Refused for good: nothing is tried again until a sign-in.
        store_.Remove(AccessKey(account));
        store_.Remove(RefreshKey(account));
        // Thrown anew so that the text names this account's row.
        throw Failure(Failure::Kind::SignInAgain, SignInAgainText(account.row));
    }
    Keep(account, tokens);
    return tokens.accessToken;
}

} // namespace oauth
