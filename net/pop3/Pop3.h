#pragma once
// TNMPOP3: a POP3 client (RFC 1939) on the socket component.
//
// Connect opens a session: greeting, USER, PASS, STAT; MessageCount then
// holds the count STAT reported. Disconnect sends QUIT and closes. Abort
// (also what a time-out does) drops the connection without QUIT.
//
// Errors: every failure is an exception. Socket failures are the socket
// layer's ESockError/EAbortError; a negative reply is EPop3Reply carrying
// the server's line exactly as received (CR LF included); a refused or
// impossible login is EAuthenticationFailed ("Authentication failed"),
// which keeps the server's refusing line, if any, in ServerReply. What the
// client sent, the password above all, is never part of a message or a
// status text.
//
// Security: with Security set to Tls, StartTls or Auto, the session is
// secured before the login (see TSecurity) and the login is never sent
// unless the TLS checks have passed; a server that cannot give what was
// asked fails with ESecurityFailure or the socket layer's ESockError of
// kind Tls, never by going on in plaintext.
#include <cstdint>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "net/pop3/MailRecords.h"
#include "net/pop3/Security.h"
#include "net/socket/Powersock.h"
#include "net/tls/TlsEngine.h"

class TNMUUProcessor;

class EPop3Reply : public Exception {
    using Exception::Exception;
};

class EAuthenticationFailed : public Exception {
public:
    explicit EAuthenticationFailed(std::string serverReply = {})
        : Exception("Authentication failed"), ServerReply(std::move(serverReply))
    {
    }
    std::string ServerReply;
};

using TListEvent = std::function<void(std::int32_t msg, std::int32_t size)>;
using TVarFileNameEvent = std::function<void(std::string& fileName)>;

namespace pop3 {
// A reply is positive when its first blank-separated word contains "+OK".
bool IsPositive(std::string_view reply);
// The count of a STAT reply: its second word as integer text, else 0.
std::int32_t StatCount(std::string_view reply);
} // namespace pop3

class TNMPOP3 : public TPowersock {
public:
    explicit TNMPOP3(TComponent* owner);
    ~TNMPOP3() override;

    // Settings.
    std::string UserID;
    std::string Password;
    bool Parse = false;
    bool DeleteOnRead = false;
    const std::string& AttachFilePath() const { return attachFilePath_; }
    // Stored ending in "/" (the folder separator here); an empty value is
    // stored empty.
    void SetAttachFilePath(const std::string& value);
    // None keeps the plain dialogue of greeting, USER, PASS, STAT.
    TSecurity Security = TSecurity::None;
    // "sha256:" and the certificate's SHA-256 in hex (colons optional):
    // trust exactly that certificate instead of the CA and host checks.
    std::string TlsFingerprint;

    // Events. OnConnect is this client's own: it fires after the login, not
    // when the TCP connection opens.
    TNotifyEvent OnConnect;
    THandlerEvent OnAuthenticationNeeded;
    THandlerEvent OnAuthenticationFailed;
    TNotifyEvent OnReset;
    TListEvent OnList;
    TNotifyEvent OnRetrieveStart;
    TNotifyEvent OnRetrieveEnd;
    TNotifyEvent OnSuccess;
    TNotifyEvent OnFailure;
    TVarFileNameEvent OnDecodeStart;
    TNotifyEvent OnDecodeEnd;

    std::int32_t MessageCount() const { return messageCount_; }
    const TSummary& MessageSummary() const { return *summary_; }
    const TMailMessage& RetrievedMessage() const { return *message_; }
    bool Busy() const { return busy_; }
    // How the last Connect reached its server: Tls, StartTls or None, and
    // "TLS 1.3, certificate verified", "STLS, TLS 1.3, certificate
    // verified" or "unencrypted".
    TSecurity SecurityUsed() const { return securityUsed_; }
    const std::string& SecurityText() const { return securityText_; }
    // Whether that TLS session resumed the account's previous one.
    bool SessionResumed() const { return sessionResumed_; }

    void Connect() override;
    void Disconnect() override;
    void Abort() override;

private:
    void Login();
    // The security steps before and after the greeting.
    void SecureConnection(TSecurity security);
    void SecureSession(TSecurity security);
    [[noreturn]] void RefuseInsecure(const std::string& reason);
    // Wraps the connection in TLS; the engine's description of it.
    std::string StartTls();
    // The CAPA lines, or nothing when the server refuses CAPA.
    std::optional<std::vector<std::string>> Capabilities();

    std::unique_ptr<TMailMessage> message_;
    std::unique_ptr<TSummary> summary_;
    TNMUUProcessor* decoder_ = nullptr;
    std::string attachFilePath_;
    bool busy_ = false;
    std::int32_t messageCount_ = 0;
    TSecurity securityUsed_ = TSecurity::None;
    std::string securityText_ = "unencrypted";
    bool sessionResumed_ = false;
    tls::TlsTicket ticket_; // this account's TLS session, resumed by its next Connect
};
