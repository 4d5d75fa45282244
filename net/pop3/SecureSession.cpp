// The security steps of TNMPOP3::Connect: TLS from the first byte, or STLS
// after the greeting (RFC 2595), before anything of the login is sent.
#include "net/pop3/Pop3.h"

#include "net/pop3/Multiline.h"
#include "net/pop3/Replies.h"
#include "net/tls/TlsTransport.h"

namespace {
// A CAPA reply longer than this is not a list of capabilities.
constexpr int kMaxCapabilities = 1000;
} // namespace

void TNMPOP3::SecureConnection(TSecurity security)
{
    if (security != TSecurity::Tls)
        return;
    securityText_ = StartTls();
    securityUsed_ = TSecurity::Tls;
}

void TNMPOP3::RefuseInsecure(const std::string& reason)
{
    // Nothing more is said to the server, so that no failing QUIT can hide
    // the reason.
    TPowersock::Disconnect();
    throw ESecurityFailure(reason);
}

void TNMPOP3::SecureSession(TSecurity security)
{
    if (security != TSecurity::StartTls && security != TSecurity::Auto)
        return;
    const auto capabilities = Capabilities();
    if (!capabilities || !pop3::HasCapability(*capabilities, "STLS")) {
        if (security == TSecurity::StartTls)
            RefuseInsecure("the server does not offer STLS");
        return; // Auto: the server speaks plaintext only, and SecurityText says so
    }
    // Offered is required from here on: a refusal or a failed handshake
    // ends the session, never a fall-back to plaintext.
    const std::string reply = Transaction("STLS");
    if (!pop3::IsPositive(reply))
        RefuseInsecure("the server does not offer STLS (it answered " + reply.substr(0, reply.find_first_of("\r\n")) +
                       ")");
    securityText_ = "STLS, " + StartTls();
    securityUsed_ = TSecurity::StartTls;
    // What the server said before TLS cannot be trusted: ask again.
    Capabilities();
}

std::string TNMPOP3::StartTls()
{
    StatusMessage(4, "Starting TLS");
    const TTlsTransport* layer = nullptr;
    // An IPv6 literal is checked against the certificate without its brackets.
    const bool bracketed = Host.size() > 2 && Host.front() == '[' && Host.back() == ']';
    const std::string host = bracketed ? Host.substr(1, Host.size() - 2) : Host;
    tls::TlsOptions options{host, TlsFingerprint.empty() ? "" : *tls::ParseFingerprint(TlsFingerprint), tickets_.get(),
                            static_cast<std::uint16_t>(Port)};
    try {
        StartTransport([&](std::unique_ptr<TTransport> plain) {
            auto wrapped = std::make_unique<TTlsTransport>(std::move(plain), std::move(options));
            layer = wrapped.get();
            return wrapped;
        });
    } catch (...) {
        // Nothing more goes over a connection that failed to become secure,
        // not even QUIT: drop it.
        TPowersock::Disconnect();
        throw;
    }
    sessionResumed_ = layer->Engine().Resumed();
    return layer->Engine().Description();
}

std::optional<std::vector<std::string>> TNMPOP3::Capabilities()
{
    capabilitiesAsked_ = true;
    capabilities_.reset();
    const std::string status = Transaction("CAPA");
    if (!pop3::IsPositive(status))
        return std::nullopt;
    std::vector<std::string> lines;
    pop3::MultilineReader reader(*this);
    std::string line;
    while (reader.Next(line)) {
        if (static_cast<int>(lines.size()) == kMaxCapabilities)
            throw ESockError("CAPA reply too long", TSockErrorKind::Protocol);
        lines.push_back(line);
    }
    capabilities_ = lines;
    return lines;
}
