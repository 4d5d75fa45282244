/*
 * Builds the texts of an OAuth2 sign-in and reads the answers, keeping no state between calls. In
 * the browser flow AuthorizeUrl sends out a state and the challenge of a verifier,
 * ParseRedirectRequest reads what comes back, and CodeGrant sends the code with the verifier
 * itself. In the device flow DeviceRequest leads through ParseDeviceAuthorization to DeviceGrant,
 * and DeviceStepFor sorts the refused polls. Answers that cannot be read come back as an empty
 * optional or an error code, not as an exception.
 */
#include "app/oauth/Protocol.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

namespace oauth {

namespace {

std::string Base64Url(const QByteArray& bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

// The count is of random bytes, not of characters: 32 bytes give 43 characters and 16 give 22. The
// system generator draws from the operating system's random source, as values that must not be
// guessed need.
std::string RandomText(int bytes)
{
    QByteArray random(bytes, '\0');
    QRandomGenerator::system()->generate(random.begin(), random.end());
    return Base64Url(random);
}

// A missing key and a value that is not a string both read as empty, so callers need to test only
// for empty text.
std::string Text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString().toStdString();
}

} // namespace

std::optional<Endpoints> BuiltinProvider(const std::string& name)
{
    if (name == "microsoft") {
        // The "common" tenant takes work, school and personal accounts alike.
        return Endpoints{"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
                         "https://login.microsoftonline.com/common/oauth2/v2.0/token",
                         "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
                         "https://outlook.office.com/POP.AccessAsUser.All offline_access",
                         "localhost",
                         {}};
    }
    if (name == "google") {
        // A refresh token comes only with offline access.
        return Endpoints{"https://accounts.google.com/o/oauth2/v2/auth",
                         "https://oauth2.googleapis.com/token",
                         "https://oauth2.googleapis.com/device/code",
                         "https://mail.google.com/",
                         "127.0.0.1",
                         {{"access_type", "offline"}, {"prompt", "consent"}}};
    }
    return std::nullopt;
}

std::string NewVerifier()
{
    return RandomText(32);
}

// The hash covers the verifier's text as it is later sent, not the 32 bytes behind it, because the
// token endpoint repeats the same computation on that text.
std::string ChallengeS256(const std::string& verifier)
{
    return Base64Url(QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256));
}

std::string NewState()
{
    return RandomText(16);
}

// The authorization request and the code grant must carry the same redirect URI, so one result has
// to serve both.
std::string RedirectUri(const Endpoints& endpoints, int port)
{
    return "http://" + endpoints.redirectHost + ":" + std::to_string(port);
}

// Pairs keep their order and duplicates stay. A blank becomes %20, not "+": the pairs a, "x y" and
// b, "&" give "a=x%20y&b=%26". An empty form gives an empty string.
std::string FormEncode(const Form& form)
{
    std::string out;
    for (const auto& [key, value] : form) {
        if (!out.empty())
            out += '&';
        out += QUrl::toPercentEncoding(QString::fromStdString(key)).toStdString();
        out += '=';
        out += QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
    }
    return out;
}

std::string AuthorizeUrl(const Endpoints& endpoints, const Client& client, const std::string& redirectUri,
                         const std::string& challenge, const std::string& state, const std::string& loginHint)
{
    Form form{{"response_type", "code"},        {"client_id", client.id}, {"redirect_uri", redirectUri},
              {"scope", endpoints.scope},       {"state", state},         {"code_challenge", challenge},
              {"code_challenge_method", "S256"}};
    if (!loginHint.empty())
        form.emplace_back("login_hint", loginHint);
    form.insert(form.end(), endpoints.authorizeExtras.begin(), endpoints.authorizeExtras.end());
    // An endpoint that already has a query is continued, not given a second "?": "/auth?x=1" goes
    // on with "&response_type=code".
    const char separator = endpoints.authorizeUrl.find('?') == std::string::npos ? '?' : '&';
    return endpoints.authorizeUrl + separator + FormEncode(form);
}

std::optional<Redirect> ParseRedirectRequest(const std::string& requestLine)
{
    if (requestLine.rfind("GET ", 0) != 0)
        return std::nullopt;
    // The target lies between the first two blanks: in "GET /?code=a HTTP/1.1" the second is at
    // 12, so 8 characters from position 4 give "/?code=a". Without a second blank the rest of the
    // line is taken.
    const std::size_t end = requestLine.find(' ', 4);
    const std::string target = requestLine.substr(4, end == std::string::npos ? std::string::npos : end - 4);
    const std::size_t question = target.find('?');
    Redirect redirect;
    // A GET without a query is still a request, so it yields a Redirect with empty fields rather
    // than none; the receiver's state check then turns it away.
    if (question == std::string::npos)
        return redirect;
    // A form's "+" is a blank; QUrlQuery would keep it.
    std::string query = target.substr(question + 1);
    // This must come before the percent-decoding: "a+b%2Bc" then reads as "a b+c", while the other
    // order would turn the encoded plus into a blank too.
    for (char& c : query) {
        if (c == '+')
            c = ' ';
    }
    const QUrlQuery items(QString::fromStdString(query));
    auto value = [&](const char* key) {
        return items.queryItemValue(QLatin1String(key), QUrl::FullyDecoded).toStdString();
    };
    redirect.code = value("code");
    redirect.state = value("state");
    redirect.error = value("error");
    redirect.errorDescription = value("error_description");
    return redirect;
}

namespace {
// The client is named in the form body, not in an Authorization header. The form is taken by
// value, so the grants can pass a temporary and get it back extended.
Form WithClient(Form form, const Client& client)
{
    form.emplace_back("client_id", client.id);
    if (!client.secret.empty())
        form.emplace_back("client_secret", client.secret);
    return form;
}
} // namespace

Form CodeGrant(const Client& client, const std::string& code, const std::string& verifier,
               const std::string& redirectUri)
{
    return WithClient({{"grant_type", "authorization_code"},
                       {"code", code},
                       {"code_verifier", verifier},
                       {"redirect_uri", redirectUri}},
                      client);
}

Form RefreshGrant(const Client& client, const std::string& refreshToken)
{
    return WithClient({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}}, client);
}

Form DeviceGrant(const Client& client, const std::string& deviceCode)
{
    return WithClient({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", deviceCode}},
                      client);
}

Form DeviceRequest(const Client& client, const std::string& scope)
{
    return WithClient({{"scope", scope}}, client);
}

// Exactly one of tokens and error is set on return. The expiry is counted from the caller's now,
// so the time the request took is not subtracted.
TokenAnswer ParseTokenAnswer(const std::string& json, std::chrono::system_clock::time_point now)
{
    TokenAnswer answer;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json));
    const QJsonObject object = document.object();
    // An array or malformed JSON ends here; object is then empty and holds nothing to read.
    if (!document.isObject()) {
        answer.error = "invalid_response";
        return answer;
    }
    answer.error = Text(object, "error");
    answer.description = Text(object, "error_description");
    // An error wins even if the same answer also carries an access token.
    if (!answer.error.empty())
        return answer;
    Tokens tokens;
    tokens.accessToken = Text(object, "access_token");
    tokens.refreshToken = Text(object, "refresh_token");
    if (tokens.accessToken.empty()) {
        answer.error = "invalid_response";
        return answer;
    }
    // expires_in is a number, though some servers send it as text; without
    // one the token is taken to last an hour, as the providers' do.
    const QJsonValue expires = object.value(QLatin1String("expires_in"));
    // The text "7200" gives 7200; the text "soon" parses as 0, and the next line turns zero and
    // negative values into 3600.
    const long long seconds = expires.isString() ? expires.toString().toLongLong() : expires.toInteger(3600);
    tokens.expiresAt = now + std::chrono::seconds(seconds > 0 ? seconds : 3600);
    answer.tokens = std::move(tokens);
    return answer;
}

std::optional<DeviceAuthorization> ParseDeviceAuthorization(const std::string& json)
{
    // Malformed JSON gives an empty object, so its fields stay empty and the check at the end
    // rejects it.
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
    DeviceAuthorization device;
    device.deviceCode = Text(object, "device_code");
    device.userCode = Text(object, "user_code");
    device.verificationUri = Text(object, "verification_uri");
    if (device.verificationUri.empty())
        device.verificationUri = Text(object, "verification_url");
    device.verificationUriComplete = Text(object, "verification_uri_complete");
    // Without the number the code is taken to live 600 seconds.
    device.expiresIn = std::chrono::seconds(object.value(QLatin1String("expires_in")).toInteger(600));
    const long long interval = object.value(QLatin1String("interval")).toInteger(5);
    // An interval of zero or less would make the device flow poll without a pause, so it becomes 5
    // seconds.
    device.interval = std::chrono::seconds(interval > 0 ? interval : 5);
    if (device.deviceCode.empty() || device.userCode.empty() || device.verificationUri.empty())
        return std::nullopt;
    return device;
}

// Only the two waiting answers keep the device flow going. Any code not listed, "invalid_response"
// included, is Failed, so one unreadable answer to a poll ends the sign-in.
DeviceStep DeviceStepFor(const std::string& error)
{
    if (error == "authorization_pending")
        return DeviceStep::KeepWaiting;
    if (error == "slow_down")
        return DeviceStep::SlowDown;
    if (error == "expired_token")
        return DeviceStep::Expired;
    // Microsoft says authorization_declined for RFC 8628's access_denied.
    if (error == "access_denied" || error == "authorization_declined")
        return DeviceStep::Denied;
    return DeviceStep::Failed;
}

} // namespace oauth
