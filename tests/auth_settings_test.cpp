// An account's login lines, without a window: AuthNN and the OAuth2
// settings, what an OAuth2 account needs to be checked, and that it needs
// no password.
#include <gtest/gtest.h>

#include "app/accounts/AuthSettings.h"
#include "app/accounts/ConfigEdit.h"
#include "app/accounts/Configuration.h"
#include "platform/StringList.h"

namespace {

using accounts::Auth;
using accounts::ConfigText;

const std::string kAccount2 = "Host02=outlook.office365.com\nPort02=995\nLogin02=ann@example.org\n";

TEST(AuthSettings, AnOAuth2AccountNeedsAProviderAndAClientIdButNoPassword)
{
    struct Case {
        std::string lines;
        Auth auth;
        const char* problem; // empty: the account is enabled
    };
    // The third case has no problem text and is still not enabled, because password login needs a
    // password. The custom provider needs both addresses and a scope, the named ones just the
    // client id.
    const Case cases[] = {
        {"Password02=pw\n", Auth::Password, ""},
        {"Auth02=password\nPassword02=pw\n", Auth::Password, ""},
        {"", Auth::Password, ""}, // not complete: no password
        {"Auth02=oauth2\nOAuthProvider02=microsoft\nOAuthClientId02=id\n", Auth::OAuth2, ""},
        {"Auth02=OAuth2\nOAuthProvider02=Google\nOAuthClientId02=id\nOAuthClientSecret02=s\n", Auth::OAuth2, ""},
        {"Auth02=kerberos\nPassword02=pw\n", Auth::Password,
         "line 4: the auth 'kerberos' is neither password nor oauth2"},
        {"Auth02=oauth2\nOAuthClientId02=id\n", Auth::OAuth2, "OAuthProvider02 is none of microsoft, google or custom"},
        {"Auth02=oauth2\nOAuthProvider02=yahoo\nOAuthClientId02=id\n", Auth::OAuth2,
         "OAuthProvider02 is none of microsoft, google or custom"},
        {"Auth02=oauth2\nOAuthProvider02=microsoft\n", Auth::OAuth2,
         "OAuth2 needs OAuthClientId02, the client id of your own registration"},
        {"Auth02=oauth2\nOAuthProvider02=custom\nOAuthClientId02=id\nOAuthTokenUrl02=https://t\n", Auth::OAuth2,
         "a custom OAuth2 provider needs OAuthAuthorizeUrl02, OAuthTokenUrl02 and OAuthScope02"},
        {"Auth02=oauth2\nOAuthProvider02=custom\nOAuthClientId02=id\nOAuthAuthorizeUrl02=https://a\n"
         "OAuthTokenUrl02=https://t\nOAuthScope02=mail\n",
         Auth::OAuth2, ""},
        {"Auth02=oauth2\nAuth02=\nPassword02=pw\n", Auth::Password, ""}, // the later line wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const auto config = accounts::ParseLines(platform::SplitLines(kAccount2 + c.lines));
        ASSERT_FALSE(config.Stopped());
        // The index is the account's number: Host02 fills accounts[2].
        const auto& account = config.accounts[2];
        EXPECT_EQ(account.auth, c.auth);
        EXPECT_EQ(account.problem, c.problem);
        // An account is enabled when it has no problem and either uses OAuth2 or has a password.
        // An OAuth2 account without a password therefore counts as complete.
        EXPECT_EQ(account.enabled,
                  std::string(c.problem).empty() && (c.auth == Auth::OAuth2 || !account.password.empty()));
    }
}

TEST(AuthSettings, TheCustomProvidersValuesAreKeptAsWritten)
{
    // Values may hold further equals signs and spaces: "a=b" and "?x=1" have to come through
    // whole, so a line is split at its first equals sign only.
    const auto config =
        accounts::ParseLines(platform::SplitLines(
            kAccount2 + "Auth02=oauth2\nOAuthProvider02=custom\nOAuthClientId02=Id-1\nOAuthClientSecret02=a=b\n"
                        "OAuthAuthorizeUrl02=https://id.example/auth?x=1\nOAuthTokenUrl02=https://id.example/token\n"
                        "OAuthDeviceUrl02=https://id.example/device\nOAuthScope02=mail offline_access\n"));
    const auto& o = config.accounts[2].oauth;
    EXPECT_EQ(o.provider, "custom");
    EXPECT_EQ(o.clientId, "Id-1");
    EXPECT_EQ(o.clientSecret, "a=b");
    EXPECT_EQ(o.authorizeUrl, "https://id.example/auth?x=1");
    EXPECT_EQ(o.tokenUrl, "https://id.example/token");
    EXPECT_EQ(o.deviceUrl, "https://id.example/device");
    EXPECT_EQ(o.scope, "mail offline_access");
}

TEST(AuthSettings, TheEditorKnowsTheLoginKeysAndRefusesBadValues)
{
    for (const char* key : {"Auth", "OAuthProvider", "OAuthClientId", "OAuthClientSecret", "OAuthAuthorizeUrl",
                            "OAuthTokenUrl", "OAuthDeviceUrl", "OAuthScope"})
        EXPECT_TRUE(accounts::IsEditableKey(key)) << key;
    // Case does not matter, and an empty value is accepted. The parser reads an empty Auth line as
    // password login.
    for (const char* good : {"oauth2", "Password", ""})
        EXPECT_NO_THROW(accounts::CheckValue("Auth", good));
    for (const char* good : {"microsoft", "Google", "custom"})
        EXPECT_NO_THROW(accounts::CheckValue("OAuthProvider", good));
    // One text object takes all three refused edits, so the comparison at the end would show a
    // change left by any of them.
    ConfigText text("Host01=a\r\n");
    EXPECT_THROW(text.Set(1, "Auth", "kerberos"), accounts::EEdit);
    EXPECT_THROW(text.Set(1, "OAuthProvider", "yahoo"), accounts::EEdit);
    // Written as it is, this value would end its line and add a Password01 line of its own, so a
    // line break in a value has to be refused.
    EXPECT_THROW(text.Set(1, "OAuthClientId", "a\r\nPassword01=x"), accounts::EEdit);
    EXPECT_EQ(text.Bytes(), "Host01=a\r\n");
}

} // namespace
