#pragma once
// TLS under the socket component: a transport wrapping the plain one, put
// in place by TPowersock::StartTransport, whose Start drives the handshake
// (and every check of TlsEngine) under the component's TimeOut and Cancel.
// From then on the component's reads and writes go through OpenSSL
// unchanged. Ciphertext moves only through the wrapped transport, so sends
// never raise SIGPIPE and waits follow the socket's notifications.
#include <memory>
#include <string>

#include "net/socket/ErrorText.h"
#include "net/socket/Transport.h"
#include "net/tls/TlsEngine.h"

// A failure of the secure layer: an ESockError of kind Tls ("TLS: " and the
// reason) that also tells whether the certificate checks failed, and the
// server's certificate then (ETlsFailure).
class ETlsError : public ESockError {
public:
    explicit ETlsError(const tls::ETlsFailure& failure)
        : ESockError(std::string("TLS: ") + failure.what(), TSockErrorKind::Tls),
          ServerFingerprint(failure.ServerFingerprint), Certificate(failure.Certificate)
    {}
    std::string ServerFingerprint;
    bool Certificate;
};

class TTlsTransport : public TTransport {
public:
    TTlsTransport(std::unique_ptr<TTransport> inner, tls::TlsOptions options);

    Result Receive(char* data, std::size_t length) override;
    Result Send(const char* data, std::size_t length) override;
    bool HasPending() const override;
    Result Start() override;
    bool Close() override;

    const tls::TlsEngine& Engine() const { return engine_; }

private:
    // Writes what the engine produced; Done once nothing is left.
    Result Flush();
    // One receive from the wrapped transport into the engine.
    Result Pull();

    std::unique_ptr<TTransport> inner_;
    tls::TlsEngine engine_;
    std::string out_; // ciphertext not yet taken by the wrapped transport
    std::size_t outDone_ = 0;
    // The engine holds only part of a record: nothing more can be read
    // until the socket brings the rest.
    bool partialRecord_ = false;
};
