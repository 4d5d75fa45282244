/*
 * Runs the sign-ins and the token refresh over HTTP as calls that block their caller while events
 * are still handled. The browser flow gets a code through a LoopbackReceiver and trades it for
 * tokens; the device flow shows a code and polls until the user has decided. These and Refresh all
 * reach the token endpoint through Network::PostForTokens, and every wait goes through WaitInLoop,
 * which heeds a time-out and a cancel. What goes wrong leaves as a Failure whose kind tells the
 * cases apart.
 */
#include "app/oauth/SignIn.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <cstdlib>
#include <utility>

#include "app/oauth/Receiver.h"
#include "platform/Wait.h"

namespace oauth {

// Returns true only when done held. On false, timedOut tells a time-out from a cancel; if both are
// there at once, it counts as a time-out. An empty cancelled means that the wait cannot be
// cancelled.
bool WaitInLoop(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                const std::function<bool()>& cancelled, bool& timedOut)
{
    timedOut = false;
    bool expired = false;
    // The timer is local, so it is gone before the flag its lambda writes to.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&] { expired = true; });
    deadline.start(timeout);
    bool ok = false;
    platform::WaitUntil([&] {
        // done is asked first, so a result that comes together with the deadline or a cancel still
        // counts.
        if (done()) {
            ok = true;
            return true;
        }
        return expired || (cancelled && cancelled());
    });
    timedOut = !ok && expired;
    return ok;
}

Network::Network() = default;
Network::~Network() = default;

// Returns the status and body of any HTTP answer, refusals such as 400 included, because OAuth
// puts the reason in the body. It throws only when no answer came.
std::pair<int, std::string> Network::Post(const std::string& url, const Form& form)
{
    // Made on the first request, in the thread that posts, and reused by later ones.
    if (!manager_)
        manager_ = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    request.setRawHeader("Accept", "application/json");
    request.setTransferTimeout(static_cast<int>(requestTimeout.count()));
    // Qt leaves deleting the reply to the caller, so the unique_ptr frees it on the throwing paths
    // too.
    std::unique_ptr<QNetworkReply> reply(manager_->post(request, QByteArray::fromStdString(FormEncode(form))));
    bool timedOut = false;
    // The transfer time-out ends the reply itself; this deadline is a bound above it.
    const bool finished =
        WaitInLoop([&] { return reply->isFinished(); }, requestTimeout + std::chrono::seconds(5), cancelled, timedOut);
    if (!finished) {
        reply->abort();
        if (timedOut)
            throw Failure(Failure::Kind::TimedOut, "no answer from " + url + " in time");
        throw Failure(Failure::Kind::Cancelled, "the sign-in was cancelled");
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Without an HTTP answer the attribute is missing and reads as 0: a failed name lookup, a
    // refused connection or the transfer time-out.
    if (status == 0)
        throw Failure(Failure::Kind::Network, "cannot reach " + url + ": " + reply->errorString().toStdString());
    return {status, reply->readAll().toStdString()};
}

TokenAnswer Network::PostForTokens(const std::string& url, const Form& form)
{
    const auto [status, body] = Post(url, form);
    TokenAnswer answer = ParseTokenAnswer(body, std::chrono::system_clock::now());
    // Tokens count only with status 200; under any other status they are dropped and the answer is
    // treated as unreadable.
    if (answer.tokens && status != 200) {
        answer.tokens.reset();
        answer.error = "invalid_response";
    }
    // An unreadable answer has no description of its own, so the status stands in: a gateway's
    // HTML page gives "HTTP status 502".
    if (answer.error == "invalid_response")
        answer.description = "HTTP status " + std::to_string(status);
    return answer;
}

// On success error is left untouched; on an empty return it holds text fit for a message. A 200
// whose JSON lacks a needed field also falls through, and "{}" gives "HTTP status 200".
std::optional<DeviceAuthorization> Network::PostForDevice(const std::string& url, const Form& form, std::string& error)
{
    const auto [status, body] = Post(url, form);
    if (status == 200) {
        if (auto device = ParseDeviceAuthorization(body))
            return device;
    }
    const TokenAnswer refusal = ParseTokenAnswer(body, std::chrono::system_clock::now());
    error = refusal.error.empty() || refusal.error == "invalid_response" ? "HTTP status " + std::to_string(status)
                                                                         : refusal.error;
    if (!refusal.description.empty())
        error += " (" + refusal.description + ")";
    return std::nullopt;
}

// True means that a program was started, not that a page opened. BROWSER is a list separated by
// colons, tried in order until one starts; xdg-open is the last resort.
bool OpenBrowser(const std::string& url)
{
    const QString link = QString::fromStdString(url);
    if (const char* browsers = std::getenv("BROWSER"); browsers && *browsers) {
        for (const QString& command : QString::fromLocal8Bit(browsers).split(':', Qt::SkipEmptyParts)) {
            // The command is split before the URL goes in, so the URL stays within one argument
            // and no shell reads its "&". With "one -n:two %s" the first try runs "one -n URL", as
            // a command without %s gets the URL at its end.
            QStringList words = QProcess::splitCommand(command);
            if (words.isEmpty())
                continue;
            bool placed = false;
            for (QString& word : words) {
                if (word.contains("%s")) {
                    word.replace("%s", link);
                    placed = true;
                }
            }
            if (!placed)
                words << link;
            const QString program = words.takeFirst();
            if (QProcess::startDetached(program, words))
                return true;
        }
    }
    return QProcess::startDetached("xdg-open", {link});
}

namespace {

// The network heeds a sign-in's cancel while the sign-in runs, and only then.
class CancelScope {
public:
    CancelScope(Network& network, std::function<bool()> cancelled)
        : network_(network), saved_(std::exchange(network.cancelled, std::move(cancelled)))
    {}
    // This runs on a throw too, so a failed sign-in does not leave its own cancel function in the
    // network.
    ~CancelScope() { network_.cancelled = std::move(saved_); }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    Network& network_;
    std::function<bool()> saved_;
};

// Callers rely on this not returning: they read the tokens right after it, without an else.
[[noreturn]] void Refused(const std::string& what, const TokenAnswer& answer)
{
    throw Failure(Failure::Kind::Refused,
                  what + ": " + answer.error + (answer.description.empty() ? "" : " (" + answer.description + ")"));
}

} // namespace

Tokens SignInWithBrowser(Network& network, const Endpoints& endpoints, const Client& client,
                         const std::string& loginHint, const BrowserSignIn& how)
{
    // The receiver comes first because its port is part of the redirect URI, and it already
    // listens when the browser opens. The verifier, the state and the URI are made once and used
    // on both sides of the redirect.
    LoopbackReceiver receiver;
    const std::string verifier = NewVerifier();
    const std::string state = NewState();
    const std::string redirectUri = RedirectUri(endpoints, receiver.Port());
    const std::string url = AuthorizeUrl(endpoints, client, redirectUri, ChallengeS256(verifier), state, loginHint);
    if (how.showUrl)
        how.showUrl(url);
    if (how.open)
        how.open(url); // a browser that did not start leaves the URL shown to open by hand
    const Redirect redirect = receiver.Wait(state, how.waiting);

    // The wait for the browser takes the cancel function directly; only the request below needs it
    // set on the network.
    const CancelScope scope(network, how.waiting.cancelled);
    const TokenAnswer answer =
        network.PostForTokens(endpoints.tokenUrl, CodeGrant(client, redirect.code, verifier, redirectUri));
    if (!answer.tokens)
        Refused("the token endpoint refused the sign-in", answer);
    // An access token alone is not enough, since it could not be renewed once it expires.
    if (answer.tokens->refreshToken.empty())
        throw Failure(Failure::Kind::Refused, "the provider gave no refresh token: check the scope (offline access)");
    return *answer.tokens;
}

Tokens SignInWithDevice(Network& network, const Endpoints& endpoints, const Client& client, const DeviceSignIn& how)
{
    if (endpoints.deviceUrl.empty())
        throw Failure(Failure::Kind::Refused, "this provider has no device sign-in (no device URL)");
    const CancelScope scope(network, how.cancelled);
    std::string error;
    const auto device = network.PostForDevice(endpoints.deviceUrl, DeviceRequest(client, endpoints.scope), error);
    if (!device)
        throw Failure(Failure::Kind::Refused, "the device endpoint refused: " + error);
    if (how.show)
        how.show(*device);

    // Counted on the steady clock, so a change of the system time does not move it, and from the
    // moment show returns.
    const auto deadline = std::chrono::steady_clock::now() + device->expiresIn;
    std::chrono::milliseconds interval = device->interval;
    for (;;) {
        bool timedOut = false;
        // A condition that never holds turns the wait into a pause that can be cancelled; false
        // with timedOut set is its normal end. The pause comes before the first poll as well.
        if (!WaitInLoop([] { return false; }, interval, how.cancelled, timedOut) && !timedOut)
            throw Failure(Failure::Kind::Cancelled, "the sign-in was cancelled");
        // Tested after the pause, so no poll goes out past the deadline: with 12 seconds to live
        // and an interval of 5, polls go out at about 5 and 10, and at 15 the sign-in ends as
        // expired.
        if (std::chrono::steady_clock::now() >= deadline)
            throw Failure(Failure::Kind::Expired, "the code expired before the sign-in: start again");
        const TokenAnswer answer = network.PostForTokens(endpoints.tokenUrl, DeviceGrant(client, device->deviceCode));
        if (answer.tokens) {
            if (answer.tokens->refreshToken.empty())
                throw Failure(Failure::Kind::Refused,
                              "the provider gave no refresh token: check the scope (offline access)");
            return *answer.tokens;
        }
        switch (DeviceStepFor(answer.error)) {
        case DeviceStep::KeepWaiting:
            break;
        case DeviceStep::SlowDown:
            // The interval is kept across rounds: two slow_down answers take it from 5 to 15
            // seconds.
            interval += std::chrono::seconds(5);
            break;
        case DeviceStep::Expired:
            throw Failure(Failure::Kind::Expired, "the code expired before the sign-in: start again");
        case DeviceStep::Denied:
            throw Failure(Failure::Kind::Denied, "the sign-in was refused");
        case DeviceStep::Failed:
            Refused("the token endpoint refused the sign-in", answer);
        }
    }
}

Tokens Refresh(Network& network, const Endpoints& endpoints, const Client& client, const std::string& refreshToken)
{
    const TokenAnswer answer = network.PostForTokens(endpoints.tokenUrl, RefreshGrant(client, refreshToken));
    // Tested before the general refusal, so that the caller can tell a sign-in that has ended from
    // a refusal for another reason.
    if (answer.error == "invalid_grant")
        throw Failure(Failure::Kind::SignInAgain, "the provider no longer takes the sign-in");
    if (!answer.tokens)
        Refused("the token endpoint refused the refresh", answer);
    Tokens tokens = *answer.tokens;
    // A provider that does not rotate refresh tokens sends none back; the old one is carried over,
    // so the result can replace the stored tokens without losing it.
    if (tokens.refreshToken.empty())
        tokens.refreshToken = refreshToken;
    return tokens;
}

} // namespace oauth
