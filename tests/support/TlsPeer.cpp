#include "tests/support/TlsPeer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace testing_support {

namespace {

// One context per certificate for the process, so that its session
// tickets are honoured by the next connection.
SSL_CTX* ServerContext(const CertificateFiles& certificate)
{
    struct Free {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<SSL_CTX, Free>> contexts;
    std::lock_guard hold(lock);
    auto& ctx = contexts[certificate.cert];
    if (ctx)
        return ctx.get();
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), certificate.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), certificate.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot set up the test TLS server");
    return ctx.get();
}

} // namespace

TlsPeer::TlsPeer(Peer& peer, const CertificateFiles& certificate, int maxVersion) : peer_(peer)
{
    SSL_CTX* ctx = ServerContext(certificate);
    ssl_ = SSL_new(ctx);
    if (maxVersion != 0) {
        // An old server: its versions, at the security level they need.
        SSL_set_security_level(ssl_, 0);
        SSL_set_min_proto_version(ssl_, TLS1_VERSION);
        SSL_set_max_proto_version(ssl_, maxVersion);
    }
    // OpenSSL writes with write(2): a client that has gone must not kill the
    // test through SIGPIPE. Blocked on this peer's thread only, so a SIGPIPE
    // of the client's threads still would.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Blocking steps give up as the plain peer's do.
    const timeval limit{10, 0};
    ::setsockopt(peer_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_set_fd(ssl_, peer_.fd());
}

TlsPeer::~TlsPeer()
{
    SSL_free(ssl_);
}

bool TlsPeer::Accept()
{
    return SSL_accept(ssl_) == 1;
}

void TlsPeer::Send(const std::string& bytes)
{
    std::size_t written = 0;
    if (!bytes.empty())
        SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
}

std::string TlsPeer::ServerName() const
{
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
}

void TlsPeer::RequestKeyUpdate()
{
    SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
}

std::string TlsPeer::ReadLine()
{
    for (;;) {
        const auto lf = pending_.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending_.substr(0, lf + 1);
            pending_.erase(0, lf + 1);
            return line;
        }
        char buffer[4096];
        std::size_t got = 0;
        const int rc = SSL_read_ex(ssl_, buffer, sizeof buffer, &got);
        if (rc != 1) {
            closedCleanly_ = SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN;
            return {};
        }
        pending_.append(buffer, got);
    }
}

std::string TlsPeer::ReadToEnd()
{
    std::string all = std::move(pending_);
    pending_.clear();
    for (;;) {
        char buffer[4096];
        std::size_t got = 0;
        const int rc = SSL_read_ex(ssl_, buffer, sizeof buffer, &got);
        if (rc != 1) {
            closedCleanly_ = SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN;
            return all;
        }
        all.append(buffer, got);
    }
}

} // namespace testing_support
