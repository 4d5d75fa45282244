// Signing in with OAuth2: the protocol rules as plain functions, the
// loopback receiver on its own, and the browser flow, the device flow and
// the refresh against the tests' mock authorization server on loopback.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QTcpSocket>
#include <QTimer>
#include <fstream>
#include <map>

#include "app/oauth/Protocol.h"
#include "app/oauth/Receiver.h"
#include "app/oauth/SignIn.h"
#include "app/oauth/Tokens.h"
#include "tests/support/OAuthMock.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waiting.h"

using testing_support::OAuthMock;
using testing_support::TempFolder;

namespace {

TEST(OAuthProtocol, TheChallengeIsS256OfTheVerifier)
{
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(oauth::ChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // 43 characters is the shortest verifier that PKCE allows, and the set below holds the only
    // characters it may contain.
    const std::string verifier = oauth::NewVerifier();
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
              std::string::npos);
    // Two calls in a row must differ: a verifier or state that repeated could no longer tie an
    // answer to one sign-in.
    EXPECT_NE(verifier, oauth::NewVerifier());
    EXPECT_NE(oauth::NewState(), oauth::NewState());
}

TEST(OAuthProtocol, TheProvidersComeWithTheirMailScopes)
{
    const auto microsoft = oauth::BuiltinProvider("microsoft");
    ASSERT_TRUE(microsoft);
    EXPECT_EQ(microsoft->scope, "https://outlook.office.com/POP.AccessAsUser.All offline_access");
    EXPECT_EQ(oauth::RedirectUri(*microsoft, 4711), "http://localhost:4711");
    const auto google = oauth::BuiltinProvider("google");
    ASSERT_TRUE(google);
    EXPECT_EQ(google->scope, "https://mail.google.com/");
    EXPECT_EQ(oauth::RedirectUri(*google, 4711), "http://127.0.0.1:4711");
    // "custom" has no built-in entry; the accounts that use it in these tests bring their own
    // endpoint addresses.
    EXPECT_FALSE(oauth::BuiltinProvider("custom"));
}

TEST(OAuthProtocol, TheAuthorizeUrlCarriesEveryParameterEncoded)
{
    // This address already has a query, so the parameters must be joined on with "&" and not with
    // a second "?".
    const oauth::Endpoints endpoints{"https://id.example/auth?tenant=a", "", "", "mail offline_access", "", {}};
    const std::string url =
        oauth::AuthorizeUrl(endpoints, {"my id", "not sent"}, "http://127.0.0.1:5/", "CH", "ST", "ann+x@example.org");
    // The whole text is compared, so the client's secret, "not sent", can't slip in unseen. A
    // space becomes %20, and the plus in the login becomes %2B, because a bare plus in a query may
    // be read as a space.
    EXPECT_EQ(url,
              "https://id.example/auth?tenant=a&response_type=code&client_id=my%20id"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2F&scope=mail%20offline_access&state=ST"
              "&code_challenge=CH&code_challenge_method=S256&login_hint=ann%2Bx%40example.org");
}

TEST(OAuthProtocol, APublicClientSendsNoSecret)
{
    // A form is a sequence of name and value pairs, so looking up a key means walking through it.
    auto has = [](const oauth::Form& form, const std::string& key) {
        for (const auto& item : form) {
            if (item.first == key)
                return true;
        }
        return false;
    };
    const oauth::Client publicClient{"id", ""};
    const oauth::Client desktopClient{"id", "shh"};
    // One form for each kind of request: the code exchange, the refresh, the device poll and the
    // request for a device code.
    for (const auto& form : {oauth::CodeGrant(publicClient, "c", "v", "r"), oauth::RefreshGrant(publicClient, "r"),
                             oauth::DeviceGrant(publicClient, "d"), oauth::DeviceRequest(publicClient, "s")}) {
        EXPECT_TRUE(has(form, "client_id"));
        // The key has to be absent altogether; sending it with an empty value would fail here.
        EXPECT_FALSE(has(form, "client_secret"));
    }
    // The opposite case: a client with a secret does send it, so the check above doesn't pass
    // merely because the key is never written.
    EXPECT_TRUE(has(oauth::RefreshGrant(desktopClient, "r"), "client_secret"));
}

TEST(OAuthProtocol, TheRedirectRequestLine)
{
    struct Case {
        const char* line;
        bool redirect;
        const char* code;
        const char* state;
        const char* error;
    };
    // The parameters may come in either order and are percent-decoded: "x%2By" is read as "x+y"
    // and "a%2Fb" as "a/b". A GET without parameters still parses, with all three fields empty,
    // while another method or an empty line gives no value at all.
    const Case cases[] = {
        {"GET /?code=abc&state=xyz HTTP/1.1", true, "abc", "xyz", ""},
        {"GET /?state=x%2By&code=a%2Fb HTTP/1.1", true, "a/b", "x+y", ""},
        {"GET /?error=access_denied&state=s HTTP/1.1", true, "", "s", "access_denied"},
        {"GET /favicon.ico HTTP/1.1", true, "", "", ""},
        {"POST /?code=abc HTTP/1.1", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto redirect = oauth::ParseRedirectRequest(c.line);
        ASSERT_EQ(redirect.has_value(), c.redirect);
        if (redirect) {
            EXPECT_EQ(redirect->code, c.code);
            EXPECT_EQ(redirect->state, c.state);
            EXPECT_EQ(redirect->error, c.error);
        }
    }
}

TEST(OAuthProtocol, TokenAnswers)
{
    // A fixed clock, so the expiry can be worked out by hand: 1000 + 3599 = 4599, 1000 + 60 =
    // 1060, and without expires_in 1000 + 3600 = 4600.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    struct Case {
        const char* json;
        const char* error;
        long long expiresAt;
        const char* why;
    };
    // The error is the server's own code where it sent one, and "invalid_response" where the
    // answer has no token or is not JSON. The 0 in the failing rows is never compared, as there
    // are no tokens to look at.
    const Case cases[] = {
        {R"({"access_token":"a","refresh_token":"r","expires_in":3599})", "", 4599, "the usual"},
        {R"({"access_token":"a","expires_in":"60"})", "", 1060, "expiry as text; no rotation"},
        {R"({"access_token":"a"})", "", 4600, "no expiry: an hour"},
        {R"({"error":"invalid_grant","error_description":"revoked"})", "invalid_grant", 0, "refused"},
        {R"({"token_type":"Bearer"})", "invalid_response", 0, "no token"},
        {"<html>busy</html>", "invalid_response", 0, "not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto answer = oauth::ParseTokenAnswer(c.json, now);
        EXPECT_EQ(answer.error, c.error);
        // Tokens are present exactly when the expected error is empty; the comparison with '\0'
        // tests for an empty C string.
        ASSERT_EQ(answer.tokens.has_value(), *c.error == '\0');
        if (answer.tokens) {
            EXPECT_EQ(
                std::chrono::duration_cast<std::chrono::seconds>(answer.tokens->expiresAt.time_since_epoch()).count(),
                c.expiresAt);
        }
    }
    // This answer spells the address key verification_url, where the one further down has
    // verification_uri. It also has no interval, for which the parser puts in 5 seconds.
    const auto google = oauth::ParseDeviceAuthorization(
        R"({"device_code":"d","user_code":"U","verification_url":"https://www.google.com/device","expires_in":1800})");
    ASSERT_TRUE(google);
    EXPECT_EQ(google->verificationUri, "https://www.google.com/device");
    EXPECT_EQ(google->interval, std::chrono::seconds(5));
    // With neither a user_code nor an expires_in the answer gives no value, so a caller never gets
    // a half-filled authorization.
    EXPECT_FALSE(oauth::ParseDeviceAuthorization(R"({"device_code":"d","verification_uri":"u"})"));
    // Two answers let the polling go on and the others end it. access_denied and
    // authorization_declined are two spellings of the same refusal, while an error that is about
    // neither waiting nor the user, such as invalid_client, becomes Failed.
    EXPECT_EQ(oauth::DeviceStepFor("authorization_pending"), oauth::DeviceStep::KeepWaiting);
    EXPECT_EQ(oauth::DeviceStepFor("slow_down"), oauth::DeviceStep::SlowDown);
    EXPECT_EQ(oauth::DeviceStepFor("expired_token"), oauth::DeviceStep::Expired);
    EXPECT_EQ(oauth::DeviceStepFor("access_denied"), oauth::DeviceStep::Denied);
    EXPECT_EQ(oauth::DeviceStepFor("authorization_declined"), oauth::DeviceStep::Denied);
    EXPECT_EQ(oauth::DeviceStepFor("invalid_client"), oauth::DeviceStep::Failed);
}

// The kind of failure fn raises, and its text.
template <class Fn>
std::pair<std::optional<oauth::Failure::Kind>, std::string> FailureOf(Fn&& fn)
{
    // Only oauth::Failure is turned into a value; any other exception passes through and fails the
    // test. A kind of nullopt means that fn returned normally, which lets the tables below list
    // success beside the failures.
    try {
        fn();
    } catch (const oauth::Failure& failure) {
        return {failure.kind(), failure.what()};
    }
    return {std::nullopt, "(no failure)"};
}

TEST(OAuthReceiver, TheFirstWholeRequestIsTakenAndItsStateChecked)
{
    struct Case {
        const char* request;
        std::optional<oauth::Failure::Kind> failure;
        const char* status;
    };
    // Four outcomes are told apart: a code with the right state, a wrong state, an error sent by
    // the provider, and a right state with neither code nor error. Only the first gets a 200 page;
    // the others must tell the browser that the sign-in failed.
    const Case cases[] = {
        {"GET /?code=c1&state=S HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt, "HTTP/1.1 200 OK"},
        {"GET /?code=c1&state=forged HTTP/1.1\r\n\r\n", oauth::Failure::Kind::State, "HTTP/1.1 400 Bad Request"},
        {"GET /?error=access_denied&state=S HTTP/1.1\r\n\r\n", oauth::Failure::Kind::Denied,
         "HTTP/1.1 400 Bad Request"},
        {"GET /?state=S HTTP/1.1\r\n\r\n", oauth::Failure::Kind::Refused, "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Each case has a receiver of its own, since one that has taken its request stops
        // listening.
        oauth::LoopbackReceiver receiver;
        // A connection that never says anything (a browser's speculative
        // one) must not hold the receiver.
        QTcpSocket idle, browser;
        // The silent socket connects first, so a receiver that served its connections strictly in
        // turn would get stuck on it.
        idle.connectToHost("127.0.0.1", static_cast<quint16>(receiver.Port()));
        browser.connectToHost("127.0.0.1", static_cast<quint16>(receiver.Port()));
        // The connection stands before Wait is called: the receiver listens from its construction,
        // so a browser that is quicker than the caller isn't turned away.
        ASSERT_TRUE(testing_support::WaitFor([&] { return browser.state() == QAbstractSocket::ConnectedState; }));
        browser.write(c.request);
        const auto [kind, text] = FailureOf([&] {
            const auto redirect = receiver.Wait("S", {std::chrono::seconds(20), {}});
            // Reached only in the first case; in the others Wait throws and FailureOf catches it.
            EXPECT_EQ(redirect.code, "c1");
        });
        EXPECT_EQ(kind, c.failure) << text;
        // The receiver closes the connection after its answer. Once the socket is unconnected the
        // whole page has arrived, and readAll still hands out what was buffered.
        ASSERT_TRUE(testing_support::WaitFor([&] { return browser.state() == QAbstractSocket::UnconnectedState; }));
        const std::string page = browser.readAll().toStdString();
        // Compares the status line alone, cutting at the first line end.
        EXPECT_EQ(page.substr(0, page.find("\r\n")), c.status);
        // One request only: nobody listens any more.
        QTcpSocket late;
        // The receiver object is still alive here, so a failed connection shows that it stopped
        // listening by itself and not because it was destroyed.
        late.connectToHost("127.0.0.1", static_cast<quint16>(receiver.Port()));
        EXPECT_FALSE(late.waitForConnected(5000));
    }
}

TEST(OAuthReceiver, ATimeOutOrACancelEndsTheWait)
{
    // Nobody connects in either half of this test: the first wait can end only by its limit of 50
    // ms, the second by the cancel callback long before its five minutes are up.
    oauth::LoopbackReceiver quiet;
    EXPECT_EQ(FailureOf([&] {
                  quiet.Wait("S", {std::chrono::milliseconds(50), {}});
              }).first,
              oauth::Failure::Kind::TimedOut);
    oauth::LoopbackReceiver cancelled;
    bool cancel = false;
    // A timer of 0 ms fires only when the event loop runs, so cancel is still false when Wait
    // starts. The test passes only if Wait keeps the loop going and asks the callback again.
    QTimer::singleShot(0, [&] { cancel = true; }); // the user's click, an event of the loop
    EXPECT_EQ(FailureOf([&] {
                  cancelled.Wait("S", {std::chrono::minutes(5), [&] { return cancel; }});
              }).first,
              oauth::Failure::Kind::Cancelled);
}

// Runs the flows with real HTTP requests against a mock that is new for each test, so Posts()
// starts at zero. The browser flow is driven by a script named in BROWSER, which makes the
// redirect reach the receiver without a person.
class OAuthFlows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A stand-in browser: follows the authorize redirect to the receiver.
        std::ofstream(browser_) << "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n";
        // The stream above was a temporary, closed at the end of its statement, so the script is
        // completely written before it is made executable and run.
        std::filesystem::permissions(browser_, std::filesystem::perms::owner_all);
        ::setenv("BROWSER", browser_.c_str(), 1);
    }
    // The environment belongs to the whole process, so the variable is taken back before another
    // test runs.
    void TearDown() override { ::unsetenv("BROWSER"); }

    OAuthMock mock;
    oauth::Network network;
    const oauth::Client client{"nostrel-test", ""};
    TempFolder folder{"nostrel-oauth"};
    // Its initializer reads folder, which therefore has to be declared before it.
    std::string browser_ = (folder.Path() / "browser").string();
};

TEST_F(OAuthFlows, TheBrowserFlowGetsTokensWithPkceAndNoSecret)
{
    std::string shown;
    oauth::BrowserSignIn how;
    // Keeps the address that the flow shows, for the check of the challenge method further down.
    how.showUrl = [&](const std::string& url) { shown = url; };
    const oauth::Tokens tokens = oauth::SignInWithBrowser(network, mock.Endpoints(), client, "ann", how);
    // The mock starts its access tokens with "at-" and its refresh tokens with "rt-", so the two
    // can't be swapped unnoticed.
    EXPECT_EQ(tokens.accessToken.substr(0, 3), "at-");
    EXPECT_EQ(tokens.refreshToken.substr(0, 3), "rt-");
    EXPECT_NE(shown.find("code_challenge_method=S256"), std::string::npos);
    // The two halves of PKCE travel apart: the challenge goes in the address that the browser
    // opens, the verifier in the request to the token endpoint, which is looked for in the mock's
    // log.
    const std::string log = mock.Log();
    EXPECT_NE(log.find("\"code_verifier\""), std::string::npos) << log;
    EXPECT_EQ(log.find("client_secret"), std::string::npos) << log;
}

TEST_F(OAuthFlows, AForgedStateEndsTheWaitWithAClearError)
{
    // The mock now sends back a state other than the one it was given, so the receiver must refuse
    // the answer although it comes by the right way.
    mock.Control(R"({"forge_state": true})");
    const auto [kind, text] =
        FailureOf([&] { oauth::SignInWithBrowser(network, mock.Endpoints(), client, "ann", {}); });
    EXPECT_EQ(kind, oauth::Failure::Kind::State);
    EXPECT_EQ(text, "the sign-in answer did not carry this sign-in's state: refused, nothing was signed in");
    EXPECT_EQ(mock.Posts(), 0) << "the code was not exchanged";
}

TEST_F(OAuthFlows, TheDeviceFlowHonoursEachAnswer)
{
    struct Case {
        const char* answers;
        std::optional<oauth::Failure::Kind> failure;
        int polls;
    };
    // polls counts requests to the token endpoint. In the first row two answers ask to wait and a
    // third request brings the tokens, so 3; the other rows end with their last listed answer,
    // after 2 and 1.
    const Case cases[] = {
        {R"(["authorization_pending", "slow_down"])", std::nullopt, 3},
        {R"(["authorization_pending", "expired_token"])", oauth::Failure::Kind::Expired, 2},
        {R"(["access_denied"])", oauth::Failure::Kind::Denied, 1},
    };
    // Posts() runs on through the whole test, so each case is measured as the difference from the
    // one before.
    int before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers);
        // The list is put in as JSON; the last row, for instance, sends {"device":
        // ["access_denied"]}.
        mock.Control(std::string(R"({"device": )") + c.answers + "}");
        std::string userCode;
        oauth::DeviceSignIn how;
        how.show = [&](const oauth::DeviceAuthorization& device) { userCode = device.userCode; };
        const auto [kind, text] = FailureOf([&] {
            const auto tokens = oauth::SignInWithDevice(network, mock.Endpoints(), client, how);
            EXPECT_FALSE(tokens.refreshToken.empty());
        });
        EXPECT_EQ(kind, c.failure) << text;
        // Holds for the failing cases too, so the code is shown to the user before the outcome is
        // known.
        EXPECT_EQ(userCode, "WDJB-MJHT");
        const int posts = mock.Posts();
        // The request for the device code is not in this number: the row with a single refusal
        // counts 1, which is the poll alone.
        EXPECT_EQ(posts - before, c.polls);
        before = posts;
    }
    EXPECT_EQ(mock.Log().find("client_secret"), std::string::npos);
}

// The keyring's stand-in: entries in memory.
class MemoryStore : public oauth::SecretStore {
public:
    std::optional<std::string> Read(const std::string& key) override
    {
        // A missing entry is reported as nullopt, which the token source can tell from a stored
        // value.
        auto it = entries.find(key);
        return it == entries.end() ? std::nullopt : std::optional(it->second);
    }
    void Write(const std::string& key, const std::string& secret) override { entries[key] = secret; }
    void Remove(const std::string& key) override { entries.erase(key); }
    std::map<std::string, std::string> entries;
};

TEST_F(OAuthFlows, TokensAreRefreshedAMinuteBeforeTheyExpireAndRotate)
{
    MemoryStore store;
    const oauth::AccountAuth account{3, "custom", mock.Endpoints(), client, "ann", "127.0.0.1"};
    // The entry's name is made from provider, login and host. The row, 3, is not part of it, so
    // the name stays the same if the account moves to another row.
    EXPECT_EQ(oauth::RefreshKey(account), "oauth2:custom:ann@127.0.0.1");
    mock.Control(R"({"ttl": 3600})");
    {
        // This source lives only to the end of the block, so afterwards the store is the one thing
        // that still holds the tokens.
        oauth::TokenSource source(store, network);
        source.Keep(account, oauth::SignInWithBrowser(network, mock.Endpoints(), client, "ann", {}));
    }
    const int afterSignIn = mock.Posts();
    // A new process (a command-line tool) takes the stored token as it is.
    oauth::TokenSource tool(store, network);
    // The tool has nothing in memory yet, and still no post follows. The access token must
    // therefore have come out of the store, not from a refresh.
    const std::string first = tool.AccessToken(account);
    EXPECT_EQ(mock.Posts(), afterSignIn);

    // Refused by the server: refreshed at once, and the refresh token rotates.
    const std::string oldRefresh = store.entries.at(oauth::RefreshKey(account));
    // The true argument forces a refresh though the token has most of its hour left.
    const std::string second = tool.AccessToken(account, true);
    EXPECT_NE(second, first);
    EXPECT_NE(store.entries.at(oauth::RefreshKey(account)), oldRefresh);
    EXPECT_EQ(mock.Posts(), afterSignIn + 1);

    // Within a minute of its end a token is not used.
    tool.now = [] { return std::chrono::system_clock::now() + std::chrono::minutes(59) + std::chrono::seconds(30); };
    // The token lives for 3600 s and the source's clock now stands 59 min 30 s ahead, so about 30
    // s remain. That is less than a minute, so a new token is fetched; only this source's clock
    // has moved, not the mock's.
    const std::string third = tool.AccessToken(account);
    EXPECT_NE(third, second);
    EXPECT_EQ(mock.Posts(), afterSignIn + 2);
    for (const auto& [key, secret] : store.entries)
        EXPECT_EQ(key.find("at-"), std::string::npos) << "no token in an entry's name";
}

TEST_F(OAuthFlows, ARevokedRefreshTokenAsksToSignInAgainAndIsNotTriedAgain)
{
    MemoryStore store;
    const oauth::AccountAuth account{7, "custom", mock.Endpoints(), client, "ann", "127.0.0.1"};
    oauth::TokenSource source(store, network);
    source.Keep(account, oauth::SignInWithBrowser(network, mock.Endpoints(), client, "ann", {}));
    mock.Control(R"({"revoke": true})");
    const int before = mock.Posts();
    // The first round posts one refresh, which is refused; the second must fail with the same
    // message without any post. Passing true in both rounds keeps the access token from being
    // reused.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto [kind, text] = FailureOf([&] { source.AccessToken(account, true); });
        EXPECT_EQ(kind, oauth::Failure::Kind::SignInAgain);
        // The row is written with two digits, 7 as 07, as in the keys of the configuration.
        EXPECT_EQ(text, "sign in again: nostrel-accounts signin 07 (or Accounts\u2026 \u2192 Sign in)");
    }
    EXPECT_EQ(mock.Posts(), before + 1) << "one refused refresh, then no more tries";
    // A refused refresh token is removed from the store, so a later process can't pick it up and
    // try again.
    EXPECT_TRUE(store.entries.empty());
}

} // namespace
