/*
 * Builds a small certificate set with OpenSSL the first time Get is called, and points OpenSSL's
 * default trust settings at its CA through the environment. The constructor makes the folder, then
 * the CA and its key, then one server key that the server certificates share. Make builds and
 * signs each certificate, and the store lambda records its paths and fingerprint and writes it
 * out. The CA has to come first because its key signs every server certificate but the self-signed
 * one. The destructor of the one shared object removes the folder.
 */
#include "tests/support/Certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "net/tls/TlsEngine.h"

namespace testing_support {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey()
{
    Key key(EVP_EC_gen("P-256"));
    if (!key)
        throw std::runtime_error("cannot make a test key");
    return key;
}

// Turns the textual value into an extension and appends it. The context gives OpenSSL both
// certificates, which a value such as "hash" needs: that one is computed from the subject's public
// key, so the key must be set before this runs.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("cannot make a certificate extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for subject key `key`, signed by issuerKey (issuer null:
// self-signed), valid from `fromDays` to `toDays` relative to now.
Cert Make(const std::string& commonName, const char* altNames, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
          long fromDays, long toDays, bool ca, long serial)
{
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 version 3, the version that permits extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Days become seconds around the current time: -1 gives -86400, a start one day ago, so the
    // certificate is already valid when it is used.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nostrel tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // With no issuer the certificate names itself, so its subject must be complete before the
    // issuer name is copied from it.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        if (altNames)
            AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    }
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign a test certificate");
    return cert;
}

void WriteCert(const std::string& path, X509* cert)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f || PEM_write_X509(f, cert) != 1)
        throw std::runtime_error("cannot write " + path);
    std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key)
{
    FILE* f = std::fopen(path.c_str(), "w");
    // No cipher and no passphrase: the key is stored as plain PEM, so a server can load it
    // unattended.
    if (!f || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot write " + path);
    std::fclose(f);
}

} // namespace

const TestCertificates& TestCertificates::Get()
{
    static const TestCertificates certificates;
    return certificates;
}

TestCertificates::TestCertificates()
{
    char pattern[] = "/tmp/nostrel-certs-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("cannot make a folder for test certificates");
    dir_ = pattern;
    // mkdtemp leaves the folder open to its owner alone; the execute bits let other users reach a
    // file by its path without listing the folder.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);

    const Key caKey = NewKey();
    const Cert ca = Make("Nostrel Test CA", nullptr, caKey.get(), nullptr, nullptr, -1, 30, true, 1);
    caFile = dir_ + "/ca.crt";
    WriteCert(caFile, ca.get());

    const Key serverKey = NewKey();
    const std::string keyFile = dir_ + "/server.key";
    WriteKey(keyFile, serverKey.get());
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                              std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    const char* local = "DNS:localhost,IP:127.0.0.1";
    auto store = [&](CertificateFiles& files, const char* name, const Cert& cert) {
        files.cert = dir_ + "/" + name + ".crt";
        files.key = keyFile;
        files.fingerprint = tls::Fingerprint(cert.get());
        WriteCert(files.cert, cert.get());
    };
    store(good, "good", Make("localhost", local, serverKey.get(), ca.get(), caKey.get(), -1, 30, false, 2));
    store(otherHost, "other-host",
          Make("mail.example.org", "DNS:mail.example.org", serverKey.get(), ca.get(), caKey.get(), -1, 30, false, 3));
    // Valid from ten days ago until two days ago; names, key and issuer match the good
    // certificate, so only the dates can make a check fail.
    store(expired, "expired", Make("localhost", local, serverKey.get(), ca.get(), caKey.get(), -10, -2, false, 4));
    store(commonNameOnly, "common-name-only",
          Make("localhost", nullptr, serverKey.get(), ca.get(), caKey.get(), -1, 30, false, 6));
    store(selfSigned, "self-signed", Make("localhost", local, serverKey.get(), nullptr, nullptr, -1, 30, false, 5));

    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir_.c_str(), 1);
}

TestCertificates::~TestCertificates()
{
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

} // namespace testing_support
