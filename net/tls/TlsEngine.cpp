/*
 * Runs OpenSSL as a TLS client over two memory buffers: Feed fills in_, and what OpenSSL wants to
 * send collects in out_ until TakeOutput. Handshake is repeated after more input until it returns
 * true, and only then may plaintext pass through ReadPlain and WritePlain. New sessions come back
 * through NewSession and are kept in the TlsTicket under a key built from the options, where a
 * later engine with the same key finds them. Fail and CheckPin drop that session before they throw
 * ETlsFailure.
 */
#include "net/tls/TlsEngine.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace tls {

namespace {

// The slot in which an SSL keeps its TlsEngine. It is allocated once per process, since the
// constructor and NewSession must use the same number.
int EngineIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int NewSession(SSL* ssl, SSL_SESSION* session)
{
    auto* engine = static_cast<TlsEngine*>(SSL_get_ex_data(ssl, EngineIndex()));
    if (!engine)
        return 0;
    engine->KeepSession(session);
    return 1; // the ticket holds the reference now
}

// A pinned certificate replaces the CA check: the chain is accepted here
// and the leaf compared with the pin once the handshake is done.
int AcceptChain(int, X509_STORE_CTX*)
{
    return 1;
}

// Whether the certificate names any host in subjectAltName.
bool NamesHosts(X509* cert)
{
    if (!cert)
        return false;
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool any = false;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i)
        any = any || sk_GENERAL_NAME_value(names, i)->type == GEN_DNS;
    GENERAL_NAMES_free(names);
    return any;
}

// Marks an SSL whose leaf failed the name check for want of any host name
// in subjectAltName, so that the failure can say why.
int NamelessIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Passes OpenSSL's verdict on unchanged, so it neither accepts nor rejects by itself. A
// certificate with only a common name gets the mark, while one that names other hosts does not.
int NoteNameless(int ok, X509_STORE_CTX* store)
{
    if (!ok && X509_STORE_CTX_get_error(store) == X509_V_ERR_HOSTNAME_MISMATCH &&
        !NamesHosts(X509_STORE_CTX_get_current_cert(store))) {
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        SSL_set_ex_data(ssl, NamelessIndex(), ssl);
    }
    return ok;
}

// One context for the process: loading the CA store once keeps every
// further connection cheap. It reads SSL_CERT_FILE/SSL_CERT_DIR when made.
struct ContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

SSL_CTX* Context()
{
    // Built on first use, by one thread only even when several connections start together. If
    // SSL_CTX_new fails, the exception leaves the static unset and the next call tries again.
    static const std::unique_ptr<SSL_CTX, ContextFree> context([] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx)
            throw ETlsFailure("TLS cannot be set up");
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // No TLS 1.2 renegotiation: a write then never has to wait for a
        // read, and a legacy hazard is gone.
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // New client sessions go to NewSession and are not stored in the context, so a session is
        // resumed only when TlsTicket finds one under the full key.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, NewSession);
        return ctx;
    }());
    return context.get();
}

bool IsAddress(const std::string& host)
{
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string VerifyReason(long code)
{
    switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "certificate is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
        return "host name mismatch";
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "IP address mismatch";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "self-signed certificate";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "certificate issuer is not trusted";
    case X509_V_ERR_CERT_REVOKED:
        return "certificate revoked";
    default:
        return X509_verify_cert_error_string(code);
    }
}

// Why the protocol failed; what a handshake failure usually means, in the
// user's words, before the handshake is done.
std::string ProtocolReason(unsigned long code, bool afterHandshake)
{
    // Reason numbers are unique only within one OpenSSL library, so the library is tested before
    // the reason. Once the handshake is done these codes no longer tell what the server supports,
    // and OpenSSL's own text is used.
    if (!afterHandshake && ERR_GET_LIB(code) == ERR_LIB_SSL) {
        switch (ERR_GET_REASON(code)) {
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
            return "the server offers no TLS version of 1.2 or newer";
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
            return "the server does not speak TLS (wrong version number)";
        default:
            break;
        }
    }
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "TLS protocol error";
}

// What a kept session is valid for: the server (host and port) and the
// check it passed, the name checked (none under a pin) and the pin.
std::string SessionKey(const TlsOptions& options)
{
    // Line breaks keep the parts apart. Host example.org on port 993 gives
    // "example.org\n993\nexample.org\n" without a pin; with one, the third part is empty and the
    // pin comes last, so a pinned session is not offered to a connection under the CA check.
    const std::string checkedName = options.pin.empty() ? options.host : "";
    return options.host + "\n" + std::to_string(options.port) + "\n" + checkedName + "\n" + options.pin;
}

std::string VersionText(const SSL* ssl)
{
    switch (SSL_version(ssl)) {
    case TLS1_3_VERSION:
        return "TLS 1.3";
    case TLS1_2_VERSION:
        return "TLS 1.2";
    default:
        return SSL_get_version(ssl);
    }
}

} // namespace

std::optional<std::string> ParseFingerprint(std::string_view text)
{
    constexpr std::string_view prefix = "sha256:";
    if (text.size() < prefix.size())
        return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return std::nullopt;
    }
    std::string hex;
    // True only right after a complete pair of digits, so "ab:cd" gets through the loop while
    // "a:b", "ab::cd" and a colon directly after the prefix are refused.
    bool afterDigitPair = false;
    for (char c : text.substr(prefix.size())) {
        if (c == ':' && afterDigitPair) {
            afterDigitPair = false;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        afterDigitPair = hex.size() % 2 == 0;
    }
    // The loop lets a colon follow the last pair, so the end is tested here. The 64 digits are the
    // 32 bytes of a SHA-256; a bare "sha256:" fails with none.
    if (hex.size() != 64 || text.back() == ':')
        return std::nullopt;
    return hex;
}

std::string Fingerprint(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "sha256:";
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// ---------------------------------------------------------------- ticket

void TlsTicket::Free::operator()(SSL_SESSION* s) const
{
    SSL_SESSION_free(s);
}

TlsTicket::TlsTicket() = default;
TlsTicket::~TlsTicket() = default;

bool TlsTicket::Empty() const
{
    const std::lock_guard lock(mutex_);
    return sessions_.empty();
}

void TlsTicket::Clear()
{
    const std::lock_guard lock(mutex_);
    sessions_.clear();
}

TlsTicket::Session TlsTicket::Find(const std::string& key) const
{
    const std::lock_guard lock(mutex_);
    const auto at = sessions_.find(key);
    if (at == sessions_.end())
        return nullptr;
    // The map keeps its own reference, so the session handed out survives a Keep or Forget of the
    // same key on another thread. The count has to go up while the lock is held.
    SSL_SESSION_up_ref(at->second.get());
    return Session(at->second.get());
}

void TlsTicket::Keep(const std::string& key, SSL_SESSION* session)
{
    const std::lock_guard lock(mutex_);
    sessions_[key].reset(session);
}

void TlsTicket::Forget(const std::string& key)
{
    const std::lock_guard lock(mutex_);
    sessions_.erase(key);
}

// ---------------------------------------------------------------- engine

TlsEngine::TlsEngine(TlsOptions options) : options_(std::move(options)), key_(SessionKey(options_))
{
    ssl_ = SSL_new(Context());
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (!ssl_ || !in_ || !out_) {
        // The destructor does not run when a constructor throws, so whatever was made is freed
        // here; the free functions accept null. After SSL_set_bio the SSL owns both BIOs, and
        // SSL_free alone releases all three.
        BIO_free(in_);
        BIO_free(out_);
        SSL_free(ssl_);
        throw ETlsFailure("TLS cannot be set up");
    }
    // An empty input is "try again", not the end of the stream.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_ex_data(ssl_, EngineIndex(), this);
    SSL_set_connect_state(ssl_);

    const bool address = IsAddress(options_.host);
    if (!options_.pin.empty()) {
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, AcceptChain);
    } else if (address) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), options_.host.c_str());
    } else {
        // The name must be in subjectAltName: a CN is never taken for it.
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        SSL_set1_host(ssl_, options_.host.c_str());
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, NoteNameless);
    }
    // SNI carries names only, never an address.
    if (!address && !options_.host.empty())
        SSL_set_tlsext_host_name(ssl_, options_.host.c_str());
    if (options_.ticket) {
        // SSL_set_session takes a reference of its own, so the one from Find may end with this
        // statement. If the server declines the session, a full handshake follows.
        if (const auto session = options_.ticket->Find(key_))
            SSL_set_session(ssl_, session.get());
    }
}

TlsEngine::~TlsEngine()
{
    SSL_free(ssl_);
}

// Takes over the caller's reference on both paths. Under TLS 1.2 this runs within the handshake,
// before CheckPin; TLS 1.3 sessions arrive after it, so the call can come from inside ReadPlain.
void TlsEngine::KeepSession(SSL_SESSION* session)
{
    // A session that fails its pin check afterwards is cleared again.
    if (!options_.ticket) {
        SSL_SESSION_free(session);
        return;
    }
    options_.ticket->Keep(key_, session);
}

void TlsEngine::Feed(const char* data, std::size_t length)
{
    if (length > 0)
        BIO_write(in_, data, static_cast<int>(length));
}

bool TlsEngine::HasOutput() const
{
    return BIO_ctrl_pending(out_) > 0;
}

std::string TlsEngine::TakeOutput()
{
    std::string bytes(BIO_ctrl_pending(out_), '\0');
    if (!bytes.empty())
        bytes.resize(
            static_cast<std::size_t>(std::max(BIO_read(out_, bytes.data(), static_cast<int>(bytes.size())), 0)));
    return bytes;
}

bool TlsEngine::Handshake()
{
    if (done_)
        return true;
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier OpenSSL
    // work could turn a plain wait for input into a failure. The read and write calls clear it for
    // the same reason.
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    if (rc != 1) {
        const int error = SSL_get_error(ssl_, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return false;
        Fail(error);
    }
    if (!options_.pin.empty())
        CheckPin();
    // Set only after CheckPin, so a wrong pin leaves it false: Shutdown then queues nothing, and a
    // repeated call compares the pin again.
    done_ = true;
    return true;
}

void TlsEngine::CheckPin()
{
    X509* leaf = SSL_get0_peer_certificate(ssl_);
    const std::string seen = Fingerprint(leaf);
    // The comparison is exact, so the pin must be the bare lower-case digits that ParseFingerprint
    // returns; one with the prefix or with capitals never matches.
    if (seen != "sha256:" + options_.pin) {
        if (options_.ticket)
            options_.ticket->Forget(key_);
        throw ETlsFailure("certificate fingerprint mismatch: expected sha256:" + options_.pin + ", server has " +
                              (seen.empty() ? "no certificate" : seen),
                          seen, true);
    }
}

X509* TlsEngine::PeerLeaf() const
{
    // A chain that failed its checks is not the session's peer certificate,
    // but the chain as received is kept.
    if (X509* leaf = SSL_get0_peer_certificate(ssl_))
        return leaf;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    return chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
}

// Turns an OpenSSL failure into an ETlsFailure. The session is dropped first, so that the next
// connection does not offer it again. The certificate verdict comes before the error queue, which
// would say only that verification failed.
void TlsEngine::Fail(int sslError)
{
    failed_ = true;
    if (options_.ticket)
        options_.ticket->Forget(key_);
    // The chain's verdict explains a failed handshake under the CA check;
    // a pinned chain is judged by the pin alone, and a later failure is
    // the protocol's.
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK && options_.pin.empty() && !done_) {
        if (verify == X509_V_ERR_HOSTNAME_MISMATCH && SSL_get_ex_data(ssl_, NamelessIndex()))
            throw ETlsFailure(
                "host name mismatch: the certificate names no host in subjectAltName "
                "(its common name is not checked)",
                Fingerprint(PeerLeaf()), true);
        throw ETlsFailure(VerifyReason(verify), Fingerprint(PeerLeaf()), true);
    }
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code != 0)
        throw ETlsFailure(ProtocolReason(code, done_));
    if (sslError == SSL_ERROR_ZERO_RETURN || sslError == SSL_ERROR_SYSCALL)
        throw ETlsFailure("the server closed the connection during the TLS handshake");
    throw ETlsFailure("TLS protocol error");
}

// Needs a Handshake that returned true: SSL_read_ex would carry on an unfinished one by itself,
// without CheckPin. NeedInput means that no complete record is at hand, so the caller must Feed
// more before it reads again.
TlsEngine::Read TlsEngine::ReadPlain(char* out, std::size_t capacity, std::size_t& count)
{
    count = 0;
    ERR_clear_error();
    std::size_t got = 0;
    const int rc = SSL_read_ex(ssl_, out, capacity, &got);
    if (rc == 1) {
        count = got;
        return Read::Data;
    }
    const int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return Read::NeedInput;
    if (error == SSL_ERROR_ZERO_RETURN)
        return Read::Closed;
    Fail(error);
}

// Needs a finished handshake, since OpenSSL would otherwise want input from the peer, and a result
// other than 1 counts as a failure here. The memory buffer grows as needed, so a write does not
// wait for room.
void TlsEngine::WritePlain(std::string_view plain)
{
    while (!plain.empty()) {
        ERR_clear_error();
        std::size_t written = 0;
        const int rc = SSL_write_ex(ssl_, plain.data(), plain.size(), &written);
        if (rc != 1)
            Fail(SSL_get_error(ssl_, rc));
        plain.remove_prefix(written);
    }
}

std::size_t TlsEngine::Pending() const
{
    return static_cast<std::size_t>(std::max(SSL_pending(ssl_), 0));
}

bool TlsEngine::Shutdown()
{
    // OpenSSL must not be asked to shut down after a fatal error. The close_notify only lands in
    // out_, so the caller still has to send what TakeOutput returns.
    if (shutdownSent_ || !done_ || failed_)
        return false;
    shutdownSent_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    return true;
}

bool TlsEngine::HasInput() const
{
    return BIO_ctrl_pending(in_) > 0;
}

bool TlsEngine::Resumed() const
{
    return SSL_session_reused(ssl_) == 1;
}

std::string TlsEngine::Description() const
{
    return VersionText(ssl_) + (options_.pin.empty() ? ", certificate verified" : ", certificate pinned");
}

} // namespace tls
