#pragma once
// A TLS client on OpenSSL 3 that never touches a socket: ciphertext goes in
// through Feed and comes out through TakeOutput, so the socket component's
// own non-blocking sends (no SIGPIPE) and receives carry it, under its
// notification, time-out and cancel rules.
//
// Checks, all before Handshake reports Done: TLS 1.2 or newer; without a
// pin, the chain against OpenSSL's default CA paths (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured) and the host against the certificate (a name
// through SSL_set1_host and sent as SNI; an IPv4 or IPv6 address as an
// IP address, no SNI); with a pin, exactly the certificate whose SHA-256 is given,
// in place of the CA and host checks (a home server's self-signed one).
// A failed check throws ETlsFailure whose text names the reason. A server's
// request to renegotiate TLS 1.2 is declined.
#include <openssl/types.h>

typedef struct ssl_session_st SSL_SESSION;

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tls {

class ETlsFailure : public std::runtime_error {
public:
    // serverFingerprint: for a failure of the certificate checks (the chain,
    // the host, the pin), the server's certificate as ParseFingerprint takes
    // it ("sha256:..."), so that a user can choose to trust it; empty for any
    // other failure.
    explicit ETlsFailure(const std::string& message, std::string serverFingerprint = {}, bool certificate = false)
        : std::runtime_error(message), ServerFingerprint(std::move(serverFingerprint)), Certificate(certificate)
    {}
    std::string ServerFingerprint;
    bool Certificate; // the certificate checks failed, not the protocol
};

// "sha256:" followed by 64 hex digits, colons between them optional, any
// case. The 64 digits in lower case, or nothing when the text is not one.
std::optional<std::string> ParseFingerprint(std::string_view text);
// "sha256:" and the lower-case hex digits of a certificate's SHA-256, as
// ParseFingerprint accepts it.
std::string Fingerprint(X509* certificate);

// The sessions of earlier connections, offered to the next one so that it
// resumes instead of paying a full handshake. Each is kept for the server
// and the check it was made with (host, port, the name checked and the
// pin) and offered only to a connection with the same four: a session
// never carries a check over to another name or pin. One account keeps
// its own; the accounts of one poll may share one, so that the first
// handshake with a server serves the accounts after it. The sessions may
// be used from several threads.
class TlsTicket {
public:
    TlsTicket();
    ~TlsTicket();
    TlsTicket(const TlsTicket&) = delete;
    TlsTicket& operator=(const TlsTicket&) = delete;

    bool Empty() const;
    void Clear();

private:
    friend class TlsEngine;
    struct Free {
        void operator()(SSL_SESSION* s) const;
    };
    using Session = std::unique_ptr<SSL_SESSION, Free>;
    // A new reference to the session kept for key, or null.
    Session Find(const std::string& key) const;
    void Keep(const std::string& key, SSL_SESSION* session);
    void Forget(const std::string& key);

    mutable std::mutex mutex_;
    std::map<std::string, Session> sessions_;
};

struct TlsOptions {
    std::string host;            // the account's host: a name or an IP address
    std::string pin;             // lower-case SHA-256 hex from ParseFingerprint; empty: CA check
    TlsTicket* ticket = nullptr; // where sessions for resumption are kept; may be null
    std::uint16_t port = 0;      // the server's port: sessions are kept per port
};

class TlsEngine {
public:
    explicit TlsEngine(TlsOptions options);
    ~TlsEngine();
    TlsEngine(const TlsEngine&) = delete;
    TlsEngine& operator=(const TlsEngine&) = delete;

    // Ciphertext received from the peer.
    void Feed(const char* data, std::size_t length);
    // Ciphertext to send to the peer, taken out of the engine.
    bool HasOutput() const;
    std::string TakeOutput();

    // Runs the handshake as far as the input allows: true once it is done
    // and every check has passed; false when it needs more from the peer.
    // Throws ETlsFailure when it fails.
    bool Handshake();

    enum class Read { Data, NeedInput, Closed };
    // Plaintext into out (at most capacity bytes): Data with count set, or
    // NeedInput, or Closed once the peer sent close_notify.
    Read ReadPlain(char* out, std::size_t capacity, std::size_t& count);
    // Encrypts all of plain into the output.
    void WritePlain(std::string_view plain);
    // Plaintext OpenSSL holds already decrypted.
    std::size_t Pending() const;
    // Ciphertext fed but not yet taken up by OpenSSL.
    bool HasInput() const;
    // Queues close_notify (once, after a completed handshake, never after a
    // failure); does not wait for the peer's. Whether it queued one.
    bool Shutdown();

    bool Resumed() const;
    // "TLS 1.3, certificate verified" or "TLS 1.2, certificate pinned".
    std::string Description() const;

    // The session callback finds its engine through the SSL object.
    void KeepSession(SSL_SESSION* session);

private:
    [[noreturn]] void Fail(int sslError);
    void CheckPin();
    // The server's certificate as received, checked or not; null without one.
    X509* PeerLeaf() const;

    TlsOptions options_;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;  // owned by ssl_
    BIO* out_ = nullptr; // owned by ssl_
    bool done_ = false;
    bool shutdownSent_ = false;
    bool failed_ = false;
    std::string key_;
};

} // namespace tls
