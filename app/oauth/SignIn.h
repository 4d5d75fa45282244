#pragma once
// Signing in to a mail provider and keeping the access fresh, over
// QtNetwork: the authorization code flow with PKCE on a loopback redirect,
// the device flow (RFC 8628) and the refresh (RFC 6749 6). Everything waits
// in the calling thread's event loop (a QCoreApplication or better), under a
// deadline and a cancel that the caller's events may set.
//
// Failures are oauth::Failure. No token, code or verifier is ever part of a
// failure's text, a status line or a process's argument list.
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/oauth/Protocol.h"

class QNetworkAccessManager;

namespace oauth {

class Failure : public std::runtime_error {
public:
    enum class Kind {
        SignInAgain, // the refresh token was refused (invalid_grant) or there is none
        Denied,      // the user or the provider said no (access_denied)
        Expired,     // the device code ran out before the user signed in
        State,       // the redirect's state was not this request's
        TimedOut,
        Cancelled,
        Network, // the endpoint could not be reached, or answered nothing usable
        Refused, // any other error the endpoint answered
    };
    Failure(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// How long a step may wait, and what ends it early: cancelled is asked
// after every batch of events.
struct Waiting {
    std::chrono::milliseconds timeout{std::chrono::minutes(5)};
    std::function<bool()> cancelled;
};

// The connection to the endpoints: one network access manager, made on first use.
class Network {
public:
    Network();
    ~Network();
    // Posts the form and reads the JSON answer. Each request may take
    // requestTimeout; Failure Network when no answer comes.
    TokenAnswer PostForTokens(const std::string& url, const Form& form);
    std::optional<DeviceAuthorization> PostForDevice(const std::string& url, const Form& form, std::string& error);
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
    // Asked during each request; the sign-ins set it to their own cancel
    // for as long as they run.
    std::function<bool()> cancelled;

private:
    // The status and the body; Failure Network without an answer.
    std::pair<int, std::string> Post(const std::string& url, const Form& form);
    std::unique_ptr<QNetworkAccessManager> manager_;
};

// Opens url in the user's browser: the first command of $BROWSER (a list
// separated by ":"; "%s" stands for the URL, else it is appended), else
// xdg-open. False when none could be started.
bool OpenBrowser(const std::string& url);

struct BrowserSignIn {
    // Opens the URL; OpenBrowser unless replaced.
    std::function<bool(const std::string& url)> open = OpenBrowser;
    // Shown the URL before it is opened, so that a user can open it by hand.
    std::function<void(const std::string& url)> showUrl;
    Waiting waiting;
};
// The authorization code flow with PKCE: a receiver on 127.0.0.1 (a port
// from the system) takes the browser's redirect, checks its state and
// answers with a page saying it is done; the code is exchanged for tokens.
Tokens SignInWithBrowser(Network& network, const Endpoints& endpoints, const Client& client,
                         const std::string& loginHint, const BrowserSignIn& how);

struct DeviceSignIn {
    // Shown the verification URI and the user code to enter there.
    std::function<void(const DeviceAuthorization& device)> show;
    std::function<bool()> cancelled;
};
// The device flow: asks for a user code, shows it, and polls the token
// endpoint at the interval given (longer by 5 s after each slow_down) until
// the user has signed in, refused (Denied), or the code expired (Expired).
Tokens SignInWithDevice(Network& network, const Endpoints& endpoints, const Client& client, const DeviceSignIn& how);

// New tokens for a refresh token. The answer's refresh token, when it has
// one, replaces the old (rotation); else the old stays. invalid_grant is
// Failure SignInAgain.
Tokens Refresh(Network& network, const Endpoints& endpoints, const Client& client, const std::string& refreshToken);

// Runs the thread's events until done() is true (true), the time-out or
// cancelled() (false, and which in timedOut).
bool WaitInLoop(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                const std::function<bool()>& cancelled, bool& timedOut);

} // namespace oauth
