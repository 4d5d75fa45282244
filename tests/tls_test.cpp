// The TLS engine on its own: pin parsing, and the checks of a handshake
// against a scripted TLS peer presenting each of the test certificates,
// driven over a blocking loopback socket; session resumption with a ticket,
// and a shared ticket that never carries a check over.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <QTimer>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "net/socket/Powersock.h"
#include "net/tls/TlsEngine.h"
#include "net/tls/TlsTransport.h"
#include "tests/support/Certificates.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TlsPeer.h"

using testing_support::CertificateFiles;
using testing_support::Peer;
using testing_support::ScriptedServer;
using testing_support::TestCertificates;
using testing_support::TlsPeer;

namespace {

TEST(TlsFingerprint, ParsesHexWithOrWithoutColons)
{
    const std::string hex(64, 'a');
    std::string colons;
    for (std::size_t i = 0; i < 64; i += 2)
        colons += (i ? ":" : "") + std::string("AB");
    const struct {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {"sha256:" + hex, hex},
        {"SHA256:" + std::string(64, 'F'), std::string(64, 'f')},
        {"sha256:" + colons,
         [] {
             std::string s;
             for (int i = 0; i < 32; ++i)
                 s += "ab";
             return s;
         }()},
        {hex, std::nullopt},                       // no algorithm
        {"sha1:" + hex, std::nullopt},             // another algorithm
        {"sha256:" + hex.substr(2), std::nullopt}, // too short
        {"sha256:" + hex + "aa", std::nullopt},    // too long
        {"sha256:" + hex.substr(1) + "g", std::nullopt},
        {"sha256:a:" + hex.substr(1), std::nullopt}, // a colon inside a digit pair
        {"sha256:" + colons + ":", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tls::ParseFingerprint(c.text), c.want) << c.text;
}

// A peer that completes the TLS handshake with a certificate and greets.
class TlsServer {
public:
    explicit TlsServer(const CertificateFiles& certificate, int maxVersion = 0)
        : server_([this, &certificate, maxVersion](Peer& p) {
              TlsPeer tls(p, certificate, maxVersion);
              const bool accepted = tls.Accept();
              {
                  std::lock_guard hold(lock_);
                  serverName_ = tls.ServerName();
              }
              if (!accepted)
                  return;
              tls.Send("+OK hello\r\n");
              tls.ReadToEnd();
          })
    {}
    std::uint16_t Port() const { return server_.Port(); }
    std::string ServerName()
    {
        std::lock_guard hold(lock_);
        return serverName_;
    }

private:
    std::mutex lock_;
    std::string serverName_;
    ScriptedServer server_;
};

// Drives an engine over a blocking socket to the end of the handshake, then
// reads the peer's greeting and sends one line. Returns the failure text,
// or "" with the greeting in `greeting`.
std::string Exchange(tls::TlsEngine& engine, std::uint16_t port, std::string& greeting)
{
    const int fd = testing_support::ConnectLoopback(port);
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto flush = [&] {
        const std::string out = engine.TakeOutput();
        if (!out.empty())
            ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    };
    auto receive = [&] {
        char buffer[16384];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            engine.Feed(buffer, static_cast<std::size_t>(n));
        return n > 0;
    };
    std::string failure;
    try {
        for (;;) {
            const bool done = engine.Handshake();
            flush();
            if (done)
                break;
            if (!receive())
                throw tls::ETlsFailure("closed");
        }
        for (;;) {
            char plain[256];
            std::size_t count = 0;
            const auto state = engine.ReadPlain(plain, sizeof plain, count);
            flush();
            if (state == tls::TlsEngine::Read::Data) {
                greeting.append(plain, count);
                if (greeting.find('\n') != std::string::npos)
                    break;
            } else if (state == tls::TlsEngine::Read::Closed || !receive()) {
                break;
            }
        }
        engine.WritePlain("QUIT\r\n");
        engine.Shutdown();
        flush();
    } catch (const tls::ETlsFailure& e) {
        failure = e.what();
        flush();
    }
    ::close(fd);
    return failure;
}

TEST(TlsEngine, ChecksTheCertificateOfEachPeer)
{
    const auto& certs = TestCertificates::Get();
    const struct {
        const char* name;
        const CertificateFiles& certificate;
        std::string host;
        std::string pin;
        std::string failure;
        int maxVersion = 0;
        std::string description = "TLS 1.3, certificate verified";
    } cases[] = {
        {"CA-signed, by address", certs.good, "127.0.0.1", "", ""},
        {"CA-signed, by name", certs.good, "localhost", "", ""},
        {"another host's", certs.otherHost, "localhost", "", "host name mismatch"},
        {"another host's, by address", certs.otherHost, "127.0.0.1", "", "IP address mismatch"},
        {"a host named only in the CN", certs.commonNameOnly, "localhost", "",
         "host name mismatch: the certificate names no host in subjectAltName (its common name is not checked)"},
        {"expired", certs.expired, "127.0.0.1", "", "certificate has expired"},
        {"self-signed", certs.selfSigned, "localhost", "", "self-signed certificate"},
        {"self-signed, pinned", certs.selfSigned, "localhost", certs.selfSigned.fingerprint.substr(7), ""},
        {"another host's, pinned", certs.otherHost, "localhost", certs.otherHost.fingerprint.substr(7), ""},
        {"pinned to another", certs.good, "127.0.0.1", certs.selfSigned.fingerprint.substr(7),
         "certificate fingerprint mismatch: expected " + certs.selfSigned.fingerprint + ", server has " +
             certs.good.fingerprint},
        {"TLS 1.2 only", certs.good, "127.0.0.1", "", "", TLS1_2_VERSION, "TLS 1.2, certificate verified"},
        {"TLS 1.1 only", certs.good, "127.0.0.1", "", "the server offers no TLS version of 1.2 or newer",
         TLS1_1_VERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string greeting;
        std::string failure;
        std::string sni;
        {
            TlsServer server(c.certificate, c.maxVersion);
            tls::TlsEngine engine({c.host, c.pin, nullptr});
            failure = Exchange(engine, server.Port(), greeting);
            sni = server.ServerName();
            if (failure.empty()) {
                EXPECT_EQ(engine.Description(), c.pin.empty() ? c.description : "TLS 1.3, certificate pinned");
            }
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(greeting, c.failure.empty() ? "+OK hello\r\n" : "");
        if (c.failure.empty()) {
            EXPECT_EQ(sni, c.host == "127.0.0.1" ? "" : c.host) << "SNI carries names, never an address";
        }
    }
}

TEST(TlsEngine, ASecondConnectionResumesWithTheTicket)
{
    const auto& certs = TestCertificates::Get();
    TlsServer first(certs.good);
    tls::TlsTicket ticket;
    for (int round = 0; round < 2; ++round) {
        tls::TlsEngine engine({"127.0.0.1", "", &ticket});
        std::string greeting;
        EXPECT_EQ(Exchange(engine, first.Port(), greeting), "");
        EXPECT_EQ(engine.Resumed(), round == 1);
        EXPECT_FALSE(ticket.Empty()) << "the server's ticket arrives with its first reply";
    }
    // A ticket is offered only to the host it was made with.
    tls::TlsEngine other({"localhost", "", &ticket});
    std::string greeting;
    EXPECT_EQ(Exchange(other, first.Port(), greeting), "");
    EXPECT_FALSE(other.Resumed());
}

// Accounts may share one ticket, so a kept session must never carry a check
// over: it serves only the same host, port, name checked and pin. Each case
// makes a session, then connects with the second settings; a session
// offered where it must not be would skip that connection's own check.
TEST(TlsEngine, ASharedTicketServesOnlyTheSameServerAndCheck)
{
    const auto& certs = TestCertificates::Get();
    const std::string selfPin = certs.selfSigned.fingerprint.substr(7);
    struct Settings {
        std::string host;
        std::string pin;
        bool otherPort = false;
    };
    const struct {
        const char* name;
        const CertificateFiles& certificate;
        Settings first, second;
        bool resumed;
        std::string failure;
    } cases[] = {
        {"the same four", certs.good, {"127.0.0.1", ""}, {"127.0.0.1", ""}, true, ""},
        {"the same four under a pin", certs.selfSigned, {"localhost", selfPin}, {"localhost", selfPin}, true, ""},
        {"another port", certs.good, {"127.0.0.1", ""}, {"127.0.0.1", "", true}, false, ""},
        {"another name", certs.otherHost, {"mail.example.org", ""}, {"localhost", ""}, false, "host name mismatch"},
        {"a pin's session for the CA check",
         certs.selfSigned,
         {"localhost", selfPin},
         {"localhost", ""},
         false,
         "self-signed certificate"},
        {"another pin",
         certs.selfSigned,
         {"localhost", selfPin},
         {"localhost", certs.good.fingerprint.substr(7)},
         false,
         "certificate fingerprint mismatch: expected " + certs.good.fingerprint + ", server has " +
             certs.selfSigned.fingerprint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two servers with one certificate honour each other's tickets.
        TlsServer server(c.certificate);
        TlsServer twin(c.certificate);
        tls::TlsTicket shared;
        auto connect = [&](const Settings& s, std::string& failure) {
            const std::uint16_t port = s.otherPort ? twin.Port() : server.Port();
            tls::TlsEngine engine({s.host, s.pin, &shared, port});
            std::string greeting;
            failure = Exchange(engine, port, greeting);
            return engine.Resumed();
        };
        std::string failure;
        connect(c.first, failure);
        ASSERT_EQ(failure, "");
        ASSERT_FALSE(shared.Empty());
        EXPECT_EQ(connect(c.second, failure), c.resumed);
        EXPECT_EQ(failure, c.failure);
    }
}

// Plaintext that OpenSSL has decrypted, or whole records it holds, count
// as pending, so that the component does not wait for readiness that will
// never come; a transport that holds nothing does not claim any.
TEST(TlsTransport, WhatOpenSslHoldsIsPending)
{
    const auto& certs = TestCertificates::Get();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    testing_support::Latch sent;
    testing_support::Latch finish;
    std::thread server([&] {
        Peer p(fds[1]);
        TlsPeer tls(p, certs.good);
        if (tls.Accept()) {
            tls.Send("first record\r\n");
            tls.Send("second\r\n");
        }
        sent.Release();
        finish.Wait();
    });
    TTlsTransport t(std::make_unique<TPlainTransport>(fds[0]), tls::TlsOptions{"127.0.0.1", "", nullptr});
    for (;;) {
        const auto r = t.Start();
        if (r.status == TTransport::Result::Done)
            break;
        ASSERT_EQ(r.status, TTransport::Result::WouldBlock);
        pollfd wait{fds[0], static_cast<short>(r.want == TTransport::Want::Read ? POLLIN : POLLOUT), 0};
        ASSERT_EQ(::poll(&wait, 1, 5000), 1);
    }
    ASSERT_TRUE(sent.Wait());
    EXPECT_FALSE(t.HasPending()) << "nothing is taken from the socket before a read";
    char buffer[100];
    auto r = t.Receive(buffer, 5);
    ASSERT_EQ(r.status, TTransport::Result::Done);
    EXPECT_EQ(std::string(buffer, r.count), "first");
    EXPECT_TRUE(t.HasPending());
    r = t.Receive(buffer, sizeof buffer);
    ASSERT_EQ(r.status, TTransport::Result::Done);
    EXPECT_EQ(std::string(buffer, r.count), " record\r\nsecond\r\n") << "both records in one receive";
    EXPECT_FALSE(t.HasPending());
    r = t.Receive(buffer, sizeof buffer);
    EXPECT_EQ(r.status, TTransport::Result::WouldBlock);
    EXPECT_EQ(r.want, TTransport::Want::Read);
    finish.Release();
    server.join();
    ::close(fds[0]);
}

// The socket component over TLS: a burst of plaintext far beyond one
// receive, read line by line; a key update the peer asks for, which needs
// a write from inside a read; Disconnect says close_notify, and the peer
// reads it (no reset behind it).
TEST(TlsTransport, ABurstAKeyUpdateAndCloseNotifyThroughTheComponent)
{
    const auto& certs = TestCertificates::Get(); // before the client's first TLS context
    constexpr int kLines = 300;
    const std::string line = std::string(999, 'x') + "\n";
    testing_support::Latch done;
    std::string answer;
    bool clean = false;
    ScriptedServer server([&](Peer& p) {
        TlsPeer tls(p, certs.good);
        if (!tls.Accept())
            return done.Release();
        std::string burst;
        for (int i = 0; i < kLines; ++i)
            burst += line;
        tls.Send(burst);
        answer = tls.ReadLine();
        tls.RequestKeyUpdate();
        tls.Send("after the key update\r\n");
        answer += tls.ReadLine();
        answer += tls.ReadToEnd();
        clean = tls.ClosedCleanly();
        done.Release();
    });
    TPowersock s(nullptr);
    s.Host = "127.0.0.1";
    s.Port = server.Port();
    s.TimeOut = 2000;
    int arrivals = 0;
    s.OnDataArrival = [&](TComponent*) { ++arrivals; };
    s.Connect();
    s.StartTransport([](std::unique_ptr<TTransport> plain) {
        return std::make_unique<TTlsTransport>(std::move(plain), tls::TlsOptions{"127.0.0.1", "", nullptr});
    });
    for (int i = 0; i < kLines; ++i)
        ASSERT_EQ(s.ReadLn(), line) << "line " << i;
    s.Writeln("GOT ALL");
    EXPECT_EQ(s.ReadLn(), "after the key update\r\n");
    s.Writeln("GOT IT");
    s.Disconnect();
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(answer, "GOT ALL\r\nGOT IT\r\n");
    EXPECT_TRUE(clean) << "close_notify";
    EXPECT_GT(arrivals, 0);
}

// Sends far beyond what the socket takes at once, to a peer that starts
// reading late: the records OpenSSL made wait for the socket and go out,
// in order, before the reply is read.
TEST(TlsTransport, SendsThatOutgrowTheSocketArriveWhole)
{
    const auto& certs = TestCertificates::Get();
    constexpr int kWrites = 40;
    std::string chunk(60000, 'y');
    for (std::size_t i = 0; i < chunk.size(); i += 1000)
        chunk[i] = static_cast<char>('a' + (i / 1000) % 26);
    testing_support::Latch start;
    std::atomic<bool> whole{false};
    ScriptedServer server([&](Peer& p) {
        TlsPeer tls(p, certs.good);
        if (!tls.Accept())
            return;
        start.Wait(); // the client has filled the socket by now
        std::string all;
        while (all.size() < chunk.size() * kWrites) {
            const std::string line = tls.ReadLine();
            if (line.empty())
                break;
            all += line;
        }
        std::string expected;
        for (int i = 0; i < kWrites; ++i)
            expected += chunk.substr(0, chunk.size() - 1) + "\n";
        whole = all == expected;
        tls.Send("+OK\r\n");
        tls.ReadToEnd();
    });
    TPowersock s(nullptr);
    s.Host = "127.0.0.1";
    s.Port = server.Port();
    s.TimeOut = 5000;
    s.Connect();
    s.StartTransport([](std::unique_ptr<TTransport> plain) {
        return std::make_unique<TTlsTransport>(std::move(plain), tls::TlsOptions{"127.0.0.1", "", nullptr});
    });
    QTimer::singleShot(200, [&] { start.Release(); });
    for (int i = 0; i < kWrites; ++i)
        s.Write(chunk.substr(0, chunk.size() - 1) + "\n");
    EXPECT_EQ(s.ReadLn(), "+OK\r\n");
    EXPECT_TRUE(whole);
    s.Disconnect();
}

} // namespace
