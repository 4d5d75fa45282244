#pragma once
// Certificates the tests make for themselves: a test CA and server
// certificates signed by it (127.0.0.1 and localhost; another host name;
// an expired one; one whose only name is its CN), and a self-signed one.
// All are made once per test process, in a temporary folder, and the CA
// is trusted through SSL_CERT_FILE before the client makes its first TLS
// context.
#include <string>

namespace testing_support {

struct CertificateFiles {
    std::string cert;
    std::string key;
    std::string fingerprint; // "sha256:" and hex, as a pin setting takes it
};

class TestCertificates {
public:
    // Made on first use; sets SSL_CERT_FILE to the CA.
    static const TestCertificates& Get();

    std::string caFile;
    CertificateFiles good;           // 127.0.0.1 and localhost, from the CA
    CertificateFiles otherHost;      // mail.example.org, from the CA
    CertificateFiles expired;        // 127.0.0.1 and localhost, from the CA, expired
    CertificateFiles selfSigned;     // 127.0.0.1 and localhost, signed by itself
    CertificateFiles commonNameOnly; // CN localhost, no subjectAltName, from the CA

    ~TestCertificates();

private:
    TestCertificates();
    std::string dir_;
};

} // namespace testing_support
