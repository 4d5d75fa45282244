#pragma once
// A throwaway Dovecot POP3 server on 127.0.0.1 for the happy paths: its own
// config, passwd-file and maildirs under a temporary folder, started in the
// foreground as a child process and stopped when the object goes.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct CertificateFiles;

struct MailUser {
    std::string name;
    std::string password;
    int messages = 0;
};

class Dovecot {
public:
    // extraConfig is appended to the generated dovecot.conf (a section of
    // the same name as one before it adds to that one). With a certificate,
    // Port() offers STLS and TlsPort() speaks TLS from the first byte.
    explicit Dovecot(const std::vector<MailUser>& users, const std::string& extraConfig = "",
                     const CertificateFiles* tls = nullptr);
    ~Dovecot();
    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

    std::uint16_t Port() const { return port_; }
    std::uint16_t TlsPort() const { return tlsPort_; }
    const std::string& Folder() const { return dir_; }
    std::string Maildir(const std::string& user) const { return dir_ + "/home/" + user + "/Maildir"; }
    pid_t Pid() const { return pid_; }
    // Puts one more message into a user's mailbox.
    void Deliver(const std::string& user, int index);
    // Puts a message of exactly these bytes into a user's mailbox, after
    // those delivered so far.
    void DeliverRaw(const std::string& user, const std::string& message);

private:
    std::string dir_;
    std::uint16_t port_ = 0;
    std::uint16_t tlsPort_ = 0;
    pid_t pid_ = -1;
    int rawCount_ = 0;
};

} // namespace testing_support
