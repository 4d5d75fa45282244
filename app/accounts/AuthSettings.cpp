/*
 * Turns the login lines of one account into settings and later judges whether these suffice for
 * OAuth2. ApplyAuthLine takes one line at a time and does not ask whether the settings fit
 * together, since they may come in any order. OAuthProblem makes that check and so belongs after
 * the last line.
 */
#include "app/accounts/AuthSettings.h"

#include <cstdio>

namespace accounts {

namespace {

std::string Lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Key("OAuthClientId", 3) gives "OAuthClientId03", the spelling used in the configuration.
std::string Key(const char* name, int n)
{
    char number[8];
    std::snprintf(number, sizeof number, "%02d", n);
    return name + std::string(number);
}

} // namespace

bool ApplyAuthLine(Account& account, const std::string& key, const std::string& value, int lineNumber,
                   std::string& problem)
{
    if (key == "Auth") {
        // A later Auth line overrides an earlier one, so its complaint goes too. The OAuth keys
        // leave problem untouched.
        problem.clear();
        const std::string v = Lower(value);
        account.auth = v == "oauth2" ? Auth::OAuth2 : Auth::Password;
        // An empty value means password and is no error.
        if (!v.empty() && v != "oauth2" && v != "password")
            problem =
                "line " + std::to_string(lineNumber) + ": the auth '" + value + "' is neither password nor oauth2";
        return true;
    }
    OAuthSettings& o = account.oauth;
    std::string* field = key == "OAuthProvider"       ? &o.provider
                         : key == "OAuthClientId"     ? &o.clientId
                         : key == "OAuthClientSecret" ? &o.clientSecret
                         : key == "OAuthAuthorizeUrl" ? &o.authorizeUrl
                         : key == "OAuthTokenUrl"     ? &o.tokenUrl
                         : key == "OAuthDeviceUrl"    ? &o.deviceUrl
                         : key == "OAuthScope"        ? &o.scope
                                                      : nullptr;
    // Tells the caller that the key is none of these and the line is still to be handled.
    if (!field)
        return false;
    *field = key == "OAuthProvider" ? Lower(value) : value;
    return true;
}

// Reports the first problem found. The provider is compared in lower case, as ApplyAuthLine stores
// it, and an empty one is refused. A missing device URL is not reported.
std::string OAuthProblem(const Account& account, int n)
{
    if (account.auth != Auth::OAuth2)
        return {};
    const OAuthSettings& o = account.oauth;
    if (o.provider != "microsoft" && o.provider != "google" && o.provider != "custom")
        return Key("OAuthProvider", n) + " is none of microsoft, google or custom";
    if (o.clientId.empty())
        return "OAuth2 needs " + Key("OAuthClientId", n) + ", the client id of your own registration";
    if (o.provider == "custom" && (o.authorizeUrl.empty() || o.tokenUrl.empty() || o.scope.empty()))
        return "a custom OAuth2 provider needs " + Key("OAuthAuthorizeUrl", n) + ", " + Key("OAuthTokenUrl", n) +
               " and " + Key("OAuthScope", n);
    return {};
}

const char* AuthName(Auth auth)
{
    return auth == Auth::OAuth2 ? "oauth2" : "password";
}

} // namespace accounts
