/*
 * Runs a real Dovecot as a child process for the life of one object. The constructor writes the
 * password file and mailboxes, hands the mail to another user when running as root, then writes a
 * config and forks the server, up to five times, until it accepts connections. Mail, config, log
 * and runtime state sit under dir_, which the destructor deletes after the child has ended. A
 * negative pid_ means that no child is running, so another attempt may start. Deliver and
 * DeliverRaw write files straight into a maildir, without going through the server.
 */
#include "tests/support/Dovecot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/Certificates.h"
#include "tests/support/ScriptedServer.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// Mail files belong to an unprivileged user when the tests run as root.
constexpr int kMailUid = 65534;

bool Accepts(std::uint16_t port)
{
    const int fd = ConnectLoopback(port);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

} // namespace

Dovecot::Dovecot(const std::vector<MailUser>& users, const std::string& extraConfig, const CertificateFiles* tls)
{
    char pattern[] = "/tmp/nostrel-dovecot-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("cannot make a folder for dovecot");
    dir_ = pattern;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const bool root = ::geteuid() == 0;
    const int uid = root ? kMailUid : static_cast<int>(::geteuid());
    const int gid = root ? kMailUid : static_cast<int>(::getegid());
    {
        // The enclosing block ends the stream's life, so the file is flushed before Dovecot reads
        // it.
        std::ofstream passwd(dir_ + "/passwd");
        for (const auto& user : users) {
            const std::string home = dir_ + "/home/" + user.name;
            for (const char* sub : {"new", "cur", "tmp"})
                fs::create_directories(home + "/Maildir/" + sub);
            // The fields are name, password, uid, gid, an empty comment, home and an empty shell.
            // User ann with password pw and uid and gid 1000 becomes "ann:{PLAIN}pw:1000:1000::",
            // then her home and "::".
            passwd << user.name << ":{PLAIN}" << user.password << ":" << uid << ":" << gid << "::" << home << "::\n";
        }
    }
    for (const auto& user : users) {
        for (int i = 1; i <= user.messages; ++i)
            Deliver(user.name, i);
    }
    if (root) {
        // The iterator yields what lies below home but not home itself, hence the separate call
        // after the loop.
        for (const auto& entry : fs::recursive_directory_iterator(dir_ + "/home"))
            ::lchown(entry.path().c_str(), kMailUid, kMailUid);
        ::lchown((dir_ + "/home").c_str(), kMailUid, kMailUid);
    }
    const char* user = std::getenv("USER");
    const std::string self = user && *user ? user : "root";
    const std::string confPath = dir_ + "/dovecot.conf";
    // Captures by reference, so each call tests the ports of the current attempt.
    const auto ready = [&] { return Accepts(port_) && (!tls || Accepts(tlsPort_)); };
    // A free port can be taken by another test between its choice here and
    // Dovecot's bind; Dovecot then exits, and it is started again on others.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = ClosedPort();
        tlsPort_ = 0;
        // Zero means not chosen yet. The loop repeats while both ports are equal, since the two
        // listeners cannot share one; without a certificate the TLS port stays zero.
        while (tls && (tlsPort_ == 0 || tlsPort_ == port_))
            tlsPort_ = ClosedPort();
        std::ofstream conf(confPath);
        conf << "base_dir = " << dir_ << "/run\n"
             << "state_dir = " << dir_ << "/state\n"
             << "log_path = " << dir_ << "/dovecot.log\n"
             << "protocols = pop3\nlisten = 127.0.0.1\ndisable_plaintext_auth = no\n"
             << (tls ? "ssl = yes\nssl_min_protocol = TLSv1.2\nssl_cert = <" + tls->cert + "\nssl_key = <" + tls->key +
                           "\n"
                     : std::string("ssl = no\n"))
             << "auth_failure_delay = 0\nfirst_valid_uid = 1\nmail_location = maildir:~/Maildir\n"
             // A refused login must not slow the tests down that follow it.
             << "login_trusted_networks = 127.0.0.0/8\n"
             << "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"
             << "pop3_uidl_format = %08Xu%08Xv\n"
             << (root ? "" : "default_internal_user = " + self + "\ndefault_login_user = " + self + "\n")
             << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << dir_ << "/passwd\n}\n"
             << "userdb {\n  driver = passwd-file\n  args = " << dir_ << "/passwd\n}\n"
             << "service auth {\n  client_limit = 2000\n}\n"
             << "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " << port_
             << "\n  }\n"
             << (tls ? "  inet_listener pop3s {\n    address = 127.0.0.1\n    port = " + std::to_string(tlsPort_) +
                           "\n    ssl = yes\n  }\n"
                     : std::string())
             // With TLS one login process serves all, so that its session
             // tickets resume on any next connection.
             << (tls ? "  service_count = 0\n  process_min_avail = 1\n  process_limit = 1\n}\n"
                     : "  service_count = 0\n  process_min_avail = 2\n}\n")
             << "service pop3 {\n  service_count = 0\n  process_min_avail = 2\n}\n"
             << extraConfig;
        // The child reads this file, so it must be flushed before the fork.
        conf.close();

        pid_ = ::fork();
        // _exit ends a child whose exec failed without running the test process's exit handlers;
        // the parent notices the exit while polling and tries again.
        if (pid_ == 0) {
            ::execlp("dovecot", "dovecot", "-F", "-c", confPath.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // A loaded machine (the sanitizer build beside other tests) can take
        // seconds; a server that exited is not waited for. Polled: Dovecot tells
        // no one when it listens.
        for (int i = 0; i < 2000 && !ready(); ++i) {
            // WNOHANG does not block: the call returns the pid only once the child has exited, and
            // reaps it then. Resetting pid_ lets the outer loop start another attempt and keeps
            // later code from signalling a process that is gone.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Holds with pid_ negative when no attempt stayed up, or positive when 2000 polls of 10 ms, at
    // least 20 seconds, found no listener. A throwing constructor runs no destructor, so the child
    // is stopped here, while the folder stays so that the log can be read.
    if (pid_ < 0 || !ready()) {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        throw std::runtime_error("dovecot did not start; see " + dir_ + "/dovecot.log");
    }
}

Dovecot::~Dovecot()
{
    // The wait comes before the removal, so that the server process has ended before its files go.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void Dovecot::Deliver(const std::string& user, int index)
{
    // Index 3 gives "1000000003.M3P1.nostrel", so the names sort by index. Using an index again
    // names the same file in new.
    const std::string name = dir_ + "/home/" + user + "/Maildir/new/" + std::to_string(1000000000 + index) + ".M" +
                             std::to_string(index) + "P1.nostrel";
    // The temporary stream closes at the end of this statement, so the message is complete before
    // its owner is changed.
    std::ofstream(name, std::ios::binary)
        << "From: sender@example.org\r\nTo: " << user << "@example.org\r\nSubject: message " << index
        << "\r\n\r\nHello number " << index << ".\r\n";
    if (::geteuid() == 0)
        ::lchown(name.c_str(), kMailUid, kMailUid);
}

void Dovecot::DeliverRaw(const std::string& user, const std::string& message)
{
    // Named to sort after every numbered delivery, in the order given.
    ++rawCount_;
    // The first raw message becomes "2000000001.R1P1.nostrel", which sorts after numbered ones up
    // to index 999999999.
    const std::string name = dir_ + "/home/" + user + "/Maildir/new/" + std::to_string(2000000000 + rawCount_) + ".R" +
                             std::to_string(rawCount_) + "P1.nostrel";
    std::ofstream(name, std::ios::binary) << message;
    if (::geteuid() == 0)
        ::lchown(name.c_str(), kMailUid, kMailUid);
}

} // namespace testing_support
