#pragma once
// The server side of TLS for scripted peers: a blocking OpenSSL server
// session on a Peer's connection, presenting any of the test certificates.
// It records the plaintext the client sent, so a test can show that
// nothing (no password above all) crossed before a failed check.
#include <memory>
#include <string>

#include "tests/support/Certificates.h"
#include "tests/support/ScriptedServer.h"

typedef struct ssl_st SSL;

namespace testing_support {

class TlsPeer {
public:
    // maxVersion (TLS1_2_VERSION, ...) limits what the peer speaks; 0: any.
    TlsPeer(Peer& peer, const CertificateFiles& certificate, int maxVersion = 0);
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    // False when the client gave up on the handshake (a failed check).
    bool Accept();
    void Send(const std::string& bytes);
    // One line through its LF; empty when the client closed first.
    std::string ReadLine();
    // Everything until the client closes.
    std::string ReadToEnd();
    // Asks the client to update its keys too (TLS 1.3); sent with the next
    // Send.
    void RequestKeyUpdate();
    // The name the client sent as SNI; empty when it sent none.
    std::string ServerName() const;
    // Whether the client ended with close_notify.
    bool ClosedCleanly() const { return closedCleanly_; }

private:
    Peer& peer_;
    SSL* ssl_ = nullptr;
    std::string pending_;
    bool closedCleanly_ = false;
};

} // namespace testing_support
