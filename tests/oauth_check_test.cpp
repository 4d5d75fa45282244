// OAuth2 accounts checked by the poller against a real Dovecot whose oauth2
// passdb asks the tests' mock authorization server about each token: the
// mechanism chosen, a token that expired or was refused refreshed once, a
// revoked sign-in, and a transient refusal that keeps the token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/accounts/Configuration.h"
#include "app/oauth/AccountTokens.h"
#include "app/poll/Poller.h"
#include "net/pop3/Pop3.h"
#include "platform/StringList.h"
#include "tests/support/Dovecot.h"
#include "tests/support/OAuthMock.h"
#include "tests/support/TempFolder.h"

using testing_support::Dovecot;
using testing_support::OAuthMock;
using testing_support::TempFolder;

namespace {

// A map that the tests can look into directly: the transient-refusal test copies entries before a
// poll and compares them after it.
class MemoryStore : public oauth::SecretStore {
public:
    // An unknown key gives nullopt, not an empty string, so a missing entry stays distinct from
    // one whose secret is empty.
    std::optional<std::string> Read(const std::string& key) override
    {
        auto it = entries.find(key);
        return it == entries.end() ? std::nullopt : std::optional(it->second);
    }
    void Write(const std::string& key, const std::string& secret) override { entries[key] = secret; }
    void Remove(const std::string& key) override { entries.erase(key); }
    std::map<std::string, std::string> entries;
};

class OAuthCheck : public ::testing::Test {
protected:
    // A Dovecot offering these SASL mechanisms, with ann's three messages.
    std::unique_ptr<Dovecot> Server(const std::string& mechanisms)
    {
        // The 3 is the number of messages, which the polls below must report as their count.
        return std::make_unique<Dovecot>(std::vector<testing_support::MailUser>{{"ann", "unused", 3}},
                                         testing_support::DovecotOAuthConfig(mock, folder.Path().string(), mechanisms));
    }
    accounts::Configuration Config(const Dovecot& server)
    {
        // Only row 01 is filled, which is why the tests read accounts[1] and Result(1). The port
        // is that of the given server, so a configuration is good only for the Dovecot it was made
        // from.
        const std::string lines = "Host01=127.0.0.1\nPort01=" + std::to_string(server.Port()) +
                                  "\nLogin01=ann\nSecurity01=none\nAuth01=oauth2\nOAuthProvider01=custom\n"
                                  "OAuthClientId01=nostrel-test\nOAuthAuthorizeUrl01=" +
                                  mock.Url("/authorize") + "\nOAuthTokenUrl01=" + mock.Url("/token") +
                                  "\nOAuthDeviceUrl01=" + mock.Url("/device") + "\nOAuthScope01=mail\n";
        return accounts::ParseLines(platform::SplitLines(lines));
    }
    // Signs ann in through the device flow, as nostrel-accounts would.
    void SignIn(const accounts::Configuration& config)
    {
        // Check maps the account through the same AuthFor with the same row, so the poll finds the
        // tokens kept here.
        const oauth::AccountAuth auth = oauth::AuthFor(config.accounts[1], 1);
        source.Keep(auth, oauth::SignInWithDevice(network, auth.endpoints, auth.client, {}));
    }
    // One poll of the configuration; row 1's result.
    TRowResult Check(const accounts::Configuration& config)
    {
        // A new poller for each call: whatever token carries over from one Check to the next is
        // held by source and store, not by the poller.
        TPoller poller(nullptr);
        // The refused flag goes straight on to the token source: true means that the server turned
        // down the token last given, so a refresh is due even if that token has not expired.
        poller.AccessToken = [&](int row, const accounts::Account& account, bool refused) {
            return source.AccessToken(oauth::AuthFor(account, row), refused);
        };
        poller.ApplyAccounts(config);
        // Set after ApplyAccounts and before Poll, so this limit is the one in force during the
        // poll.
        for (TNMPOP3* pop : poller.Pop)
            pop->TimeOut = 20000;
        poller.Poll();
        return poller.Result(1);
    }
    static std::string Log(const Dovecot& server)
    {
        // If the log can't be opened the text stays empty, so a search for a login line fails
        // instead of passing by accident.
        std::ifstream in(server.Folder() + "/dovecot.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    OAuthMock mock;
    TempFolder folder{"nostrel-oauth-check"};
    MemoryStore store;
    oauth::Network network;
    // Built from store and network, so it is declared after them: members are constructed in this
    // order and destroyed in reverse.
    oauth::TokenSource source{store, network};
};

TEST_F(OAuthCheck, OAuthBearerWhenOfferedXOAuth2WhereOnlyThatIs)
{
    struct Case {
        const char* mechanisms;
        const char* used;
        const char* logged;
    };
    // The first row lists xoauth2 before oauthbearer and still expects oauthbearer, so the choice
    // can't simply follow the order in which the server offers them.
    const Case cases[] = {
        {"plain login xoauth2 oauthbearer", "oauthbearer", "method=OAUTHBEARER"},
        {"plain xoauth2", "xoauth2", "method=XOAUTH2"}, // as Microsoft offers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mechanisms);
        const auto server = Server(c.mechanisms);
        const auto config = Config(*server);
        ASSERT_TRUE(config.accounts[1].enabled) << config.accounts[1].problem;
        SignIn(config);
        // Read after SignIn, because the device flow itself posts to the token endpoint. Any rise
        // from here on would be a refresh.
        const int posts = mock.Posts();
        const TRowResult result = Check(config);
        ASSERT_TRUE(result.ok) << result.failure;
        EXPECT_EQ(result.count, 3);
        EXPECT_EQ(result.auth, c.used);
        EXPECT_EQ(mock.Posts(), posts) << "a fresh token needs no refresh";
        const std::string log = Log(*server);
        // result.auth is the client's account of the mechanism; the log line is the server's. Both
        // have to agree.
        EXPECT_NE(log.find("Login: user=<ann>, " + std::string(c.logged)), std::string::npos) << log;
    }
}

TEST_F(OAuthCheck, AnExpiredOrRefusedTokenIsRefreshedOnceAndTheAccountCounted)
{
    const auto server = Server("plain login xoauth2 oauthbearer");
    const auto config = Config(*server);
    // Expired: a token of 30 s is within the minute before its end.
    mock.Control(R"({"ttl": 30})");
    // The sign-in comes after Control, so that the token it receives already has the 30 s
    // lifetime.
    SignIn(config);
    int posts = mock.Posts();
    TRowResult result = Check(config);
    ASSERT_TRUE(result.ok) << result.failure;
    EXPECT_EQ(result.count, 3);
    // The ttl is still 30, so the refreshed token is also within its last minute. Exactly one more
    // post shows that it is used all the same, not refreshed again and again.
    EXPECT_EQ(mock.Posts(), posts + 1);

    // Refused: the provider has dropped every access token; the server's
    // [AUTH] refusal brings one refresh and the check goes on.
    mock.Control(R"({"ttl": 3600})");
    // The token held until now is a 30 s one, so this check refreshes it for one of 3600 s.
    // Without this step the next check would refresh because of expiry and prove nothing about a
    // refusal.
    Check(config); // a long-lived token in hand
    mock.Control(R"({"drop_access": true})");
    // Read again, since the check just above made a refresh of its own.
    posts = mock.Posts();
    result = Check(config);
    ASSERT_TRUE(result.ok) << result.failure;
    EXPECT_EQ(result.count, 3);
    EXPECT_EQ(mock.Posts(), posts + 1);
    EXPECT_EQ(mock.Log().find("client_secret"), std::string::npos) << "a public client sends none";
}

TEST_F(OAuthCheck, ARevokedSignInAsksToSignInAgain)
{
    const auto server = Server("plain login xoauth2 oauthbearer");
    const auto config = Config(*server);
    SignIn(config);
    // Both switches are needed. drop_access makes the server refuse the token in hand, which leads
    // to a refresh; revoke makes that refresh fail. With drop_access alone the check would
    // recover, as in the test before.
    mock.Control(R"({"drop_access": true, "revoke": true})");
    const TRowResult result = Check(config);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failure, "sign in again: nostrel-accounts signin 01 (or Accounts\u2026 \u2192 Sign in)");
    // Read after the first failing check, whose own refresh attempt may post. The second check
    // must give the same text without reaching the token endpoint.
    const int posts = mock.Posts();
    EXPECT_EQ(Check(config).failure, result.failure);
    EXPECT_EQ(mock.Posts(), posts) << "no further tries until signed in";
}

TEST_F(OAuthCheck, ATransientRefusalKeepsTheToken)
{
    const auto server = Server("plain login xoauth2 oauthbearer");
    const auto config = Config(*server);
    SignIn(config);
    // A copy, not a reference, so that it still shows the state before the refused poll.
    const auto kept = store.entries;
    mock.Control(R"({"temporary": true})");
    const int posts = mock.Posts();
    const TRowResult refused = Check(config);
    EXPECT_FALSE(refused.ok);
    // The server marks this refusal [SYS/TEMP] and not [AUTH]. It says nothing against the token,
    // so neither a refresh nor a change to the store may follow.
    EXPECT_NE(refused.failure.find("[SYS/TEMP]"), std::string::npos) << refused.failure;
    EXPECT_EQ(mock.Posts(), posts) << "no refresh";
    EXPECT_EQ(store.entries, kept);
    mock.Control(R"({"temporary": false})");
    const TRowResult later = Check(config);
    ASSERT_TRUE(later.ok) << later.failure;
    // posts dates from before the first check, so neither poll refreshed: the second one succeeded
    // with the token that was kept.
    EXPECT_EQ(mock.Posts(), posts);
}

} // namespace
