/*
 * Takes the browser's redirect on a short-lived HTTP listener and turns it into a Redirect or a
 * Failure. The constructor binds the port, so it is known before the authorization URL is built.
 * Wait then picks one connection, stops listening, checks the request and sends a page before it
 * returns or throws. As the listener is closed by then, one receiver serves one sign-in.
 */
#include "app/oauth/Receiver.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <vector>

namespace oauth {

namespace {

// A request header longer than this is no redirect of ours.
constexpr qsizetype kMaxRequest = 16 * 1024;

// The text goes into the HTML as it is, so text from outside must pass through HtmlEscaped first.
// Content-Length is in bytes, which std::string::size gives for UTF-8 as well.
std::string Page(bool ok, const std::string& text)
{
    const std::string html =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Nostrel</title></head>"
        "<body><h1>" +
        std::string(ok ? "Signed in" : "Not signed in") + "</h1><p>" + text + "</p></body></html>";
    return std::string(ok ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request") +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(html.size()) + "\r\n\r\n" + html;
}

// Going byte by byte is sound for UTF-8, since these four ASCII characters do not occur inside a
// multi-byte sequence.
std::string HtmlEscaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

LoopbackReceiver::LoopbackReceiver() : server_(std::make_unique<QTcpServer>())
{
    // Port 0 lets the system choose a free one, which Port then reports.
    if (!server_->listen(QHostAddress::LocalHost, 0))
        throw Failure(Failure::Kind::Network,
                      "cannot listen for the sign-in on 127.0.0.1: " + server_->errorString().toStdString());
}

// Defaulted here, where QTcpServer is a complete type, as unique_ptr needs to delete it; the
// header only declares the class.
LoopbackReceiver::~LoopbackReceiver() = default;

int LoopbackReceiver::Port() const
{
    return server_->serverPort();
}

Redirect LoopbackReceiver::Wait(const std::string& expectedState, const Waiting& waiting)
{
    // The connections belong to the server (their parent) and go with it.
    std::vector<QTcpSocket*> connections;
    QTcpSocket* chosen = nullptr;
    auto arrived = [&] {
        while (server_->hasPendingConnections())
            connections.push_back(server_->nextPendingConnection());
        for (QTcpSocket* socket : connections) {
            if (socket->state() != QAbstractSocket::ConnectedState)
                continue;
            // peek leaves the bytes in the socket, so a header that comes in pieces is seen from
            // its start at each pass and readAll below still gets all of it. The one extra byte
            // tells a request of exactly 16384 bytes, which may go on, from a longer one, which is
            // dropped.
            const QByteArray seen = socket->peek(kMaxRequest + 1);
            if (seen.contains("\r\n\r\n") || seen.contains("\n\n")) {
                chosen = socket;
                return true;
            }
            if (seen.size() > kMaxRequest)
                socket->abort();
        }
        return false;
    };
    bool timedOut = false;
    if (!WaitInLoop(arrived, waiting.timeout, waiting.cancelled, timedOut)) {
        server_->close();
        if (timedOut)
            throw Failure(Failure::Kind::TimedOut, "no answer from the browser in time: the sign-in was given up");
        throw Failure(Failure::Kind::Cancelled, "the sign-in was cancelled");
    }
    // Closing ends the listening but not the chosen connection, which can still be answered.
    server_->close(); // one request only

    const QByteArray head = chosen->readAll();
    const std::string requestLine = head.left(head.indexOf('\n')).trimmed().toStdString();
    const auto redirect = ParseRedirectRequest(requestLine);

    // Held, not thrown at once, so that the browser gets its page first. The order of the tests
    // matters: error and code are looked at only after the state has matched.
    std::optional<Failure> failure;
    if (!redirect) {
        failure.emplace(Failure::Kind::Refused, "the sign-in answer was not a redirect");
    } else if (redirect->state != expectedState) {
        // Another page, or someone else, sent the browser here: its code
        // (if any) is not ours to take.
        failure.emplace(Failure::Kind::State,
                        "the sign-in answer did not carry this sign-in's state: refused, nothing was signed in");
    } else if (!redirect->error.empty()) {
        failure.emplace(
            Failure::Kind::Denied,
            "the provider refused the sign-in: " + redirect->error +
                (redirect->errorDescription.empty() ? std::string() : " (" + redirect->errorDescription + ")"));
    } else if (redirect->code.empty()) {
        failure.emplace(Failure::Kind::Refused, "the sign-in answer carried no code");
    }
    const std::string page =
        failure ? Page(false, HtmlEscaped(failure->what()))
                : Page(true, "Nostrel has what it needs. You may close this window and go back to Nostrel.");
    chosen->write(page.data(), static_cast<qint64>(page.size()));
    // The disconnect lets pending bytes go out first, which needs the event loop; hence the wait
    // below. Its result is ignored, because the outcome of the sign-in is already settled.
    chosen->disconnectFromHost();
    bool unused = false;
    WaitInLoop([&] { return chosen->state() == QAbstractSocket::UnconnectedState; }, std::chrono::seconds(5),
               waiting.cancelled, unused);
    if (failure)
        throw *failure;
    return *redirect;
}

} // namespace oauth
