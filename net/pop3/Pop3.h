#pragma once
// TNMPOP3: a POP3 client (RFC 1939) on the socket component.
//
// Connect opens a session: greeting, USER, PASS, STAT; MessageCount then
// holds the count STAT reported. Disconnect sends QUIT and closes. Abort
// (also what a time-out does) drops the connection without QUIT. Inside a
// session: List, UniqueID, DeleteMailMessage, Reset and GetSummary
// (Mailbox.cpp), GetMailMessage and Extract (Retrieval.cpp), which splits a
// message into body text and attachment files (Attachments.cpp).
//
// Errors: every failure is an exception (net/pop3/Errors.h). Socket
// failures are the socket layer's ESockError/EAbortError; a negative reply
// is EPop3Reply carrying the server's line exactly as received (CR LF
// included); a refused or impossible login is EAuthenticationFailed. What the
// client sent, the password above all, is never part of a message or a
// status text, and no command carries CR, LF or NUL from its settings
// (EPop3Command, before anything is sent). A Connect that fails after the
// greeting sends QUIT; its first failure reaches the caller, never what the
// QUIT met (servers often close right after a refusal). A LIST or UIDL line that is not
// numbers, or an OnList handler that raises, fails the command only once the
// listing has been read to its end, so the session stays in step.
//
// Busy: List, UniqueID, DeleteMailMessage, GetSummary and GetMailMessage do
// nothing at all (UniqueID returns "") while another of them runs on this
// client, for instance when called from one of its events or from a handler
// that runs inside its waits. Events run on the client's thread, inside its
// operations; none may destroy the client.
//
// OAuth2: with Auth set to OAuth2 the login is SASL (see SaslLogin.cpp):
// AUTH OAUTHBEARER, or XOAUTH2 when the server's CAPA offers only that, with
// AccessToken; USER and PASS are never sent, not even after a refusal. A
// refusal is EAuthenticationFailed with the server's -ERR line, response
// code and all ("[AUTH]": the token was refused; "[SYS/TEMP]": try again
// later); a server that offers neither mechanism is ESaslUnavailable.
//
// Security: with Security set to Tls, StartTls or Auto, the session is
// secured before the login (see TSecurity) and the login is never sent
// unless the TLS checks have passed; a server that cannot give what was
// asked fails with ESecurityFailure or the socket layer's ESockError of
// kind Tls, never by going on in plaintext.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/pop3/Errors.h"
#include "net/pop3/MailRecords.h"
#include "net/pop3/Sasl.h"
#include "net/pop3/Security.h"
#include "net/socket/Powersock.h"
#include "net/tls/TlsEngine.h"

class TNMUUProcessor;

using TListEvent = std::function<void(std::int32_t msg, std::int32_t size)>;
using TVarFileNameEvent = std::function<void(std::string& fileName)>;

enum class TAuthMethod {
    Password, // USER and PASS
    OAuth2,   // SASL OAUTHBEARER or XOAUTH2 with AccessToken
};

class TNMPOP3 : public TPowersock {
public:
    explicit TNMPOP3(TComponent* owner);
    ~TNMPOP3() override;

    // Settings.
    std::string UserID;
    std::string Password;
    TAuthMethod Auth = TAuthMethod::Password;
    // The OAuth2 access token (Auth OAuth2), in place of Password; like it,
    // never part of a message or a status text.
    std::string AccessToken;
    // Single-part messages: false copies the body lines to BodyText; true
    // runs them through the body parser (a Base64 body is decoded into a
    // file). Multipart messages are split either way.
    bool Parse = false;
    bool DeleteOnRead = false; // GetMailMessage deletes the message it read
    // Whether each decoded part's temporary copy ("TempN.mme") is removed
    // once the part is saved, and an empty one at once. Off: they stay in the
    // attachment folder.
    bool DeleteTempFiles = false;
    // Whether GetMailMessage keeps every body line in RawLines. Off, memory
    // no longer grows with the size of the attachments; RawLines stays empty.
    bool KeepRawLines = true;
    const std::string& AttachFilePath() const { return attachFilePath_; }
    // Stored ending in "/" (the folder separator here); an empty value is
    // stored empty and means the current folder.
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
    TNotifyEvent OnReset;            // after RSET was accepted
    TListEvent OnList;               // each entry of List, while busy
    TNotifyEvent OnRetrieveStart;    // GetSummary, GetMailMessage
    TNotifyEvent OnRetrieveEnd;      // while still busy
    TNotifyEvent OnSuccess;          // DeleteMailMessage done, no longer busy
    TNotifyEvent OnFailure;          // UniqueID, DeleteMailMessage refused; before the exception
    TVarFileNameEvent OnDecodeStart; // each attachment's name, which the handler may change
    TNotifyEvent OnDecodeEnd;        // no operation fires it
    // Each line of the retrieved message's text (what BodyText's first
    // TextLines entries would hold) as it is read; the handler may take the
    // text. While set, BodyText keeps only the notices of saved files, so a
    // long text costs no memory. Fires inside GetMailMessage and ReadMessage;
    // a handler that raises fails the retrieval as a part that cannot be
    // written does.
    std::function<void(std::string& line)> OnTextLine;
    // The socket layer's OnPacketRecvd fires after each body line the
    // retrieval's parser handled, and BytesRecvd counts those lines.

    std::int32_t MessageCount() const { return messageCount_; }
    // The mailbox size in octets that the same STAT reported.
    std::uint64_t MailboxSize() const { return mailboxSize_; }
    const TSummary& MessageSummary() const { return *summary_; }
    const TMailMessage& RetrievedMessage() const { return *message_; }
    bool Busy() const { return busy_; }
    // How the last Connect reached its server: Tls, StartTls or None, and
    // "TLS 1.3, certificate verified", "STLS, TLS 1.3, certificate
    // verified" or "unencrypted".
    TSecurity SecurityUsed() const { return securityUsed_; }
    const std::string& SecurityText() const { return securityText_; }
    // Whether that TLS session resumed an earlier one: the account's
    // previous one, or one of a client it shares sessions with.
    bool SessionResumed() const { return sessionResumed_; }
    // From now on this client and other keep their TLS sessions in one
    // place (other's), so that a session either made serves the next
    // connection of both: the accounts of one poll share theirs, and the
    // first handshake with a server serves the accounts after it. A session
    // is offered only to the same host, port, name checked and pin.
    void ShareTlsSessions(const TNMPOP3& other) { tickets_ = other.tickets_; }
    // How the last Connect logged in: "password", "xoauth2" or
    // "oauthbearer" ("password" too before any login).
    const char* AuthUsed() const;
    // Whether the last Connect got a line from the server (its greeting,
    // positive or not): a failure before it is a close at the door.
    bool Greeted() const { return greeted_; }

    void Connect() override;
    void Disconnect() override;
    void Abort() override;

    // The wait for the reply to a login command whose refusal a server may
    // delay (PASS, AUTH and its steps), in ms; a TimeOut of 0 stays without
    // a limit, a longer one stays as it is.
    static constexpr std::int32_t kLoginReplyWait = 30000;
    // Transaction under that wait; every other wait keeps TimeOut.
    std::string LoginTransaction(std::string_view command);

    // Mailbox commands.
    void List();
    std::string UniqueID(std::int32_t msg);
    // Every message's unique id in one "UIDL" exchange (beyond UniqueID's
    // one message per command), in the server's order. Busy-guarded like
    // UniqueID; EPop3Reply on a refusal.
    using TUniqueIdEvent = std::function<void(std::int32_t msg, const std::string& uid)>;
    void UniqueIDList(const TUniqueIdEvent& each);
    void DeleteMailMessage(std::int32_t msg);
    // Raises EPop3Reply when the server refuses RSET; OnReset then does not fire.
    void Reset();
    void GetSummary(std::int32_t msg);

    // Retrieval. A connection that ends before the message does raises
    // EPop3Closed (or the socket layer's error) and leaves no file of this
    // retrieval behind; so does a header beyond pop3::kMaxHeaderBytes or
    // kMaxHeaderLines, which raises EPop3TooLong and drops the connection.
    void GetMailMessage(std::int32_t msg);
    // The same, bounded by the size LIST announced for the message (see
    // MessageSize): a message that goes on beyond pop3::SizeBound of it is
    // cut off with EPop3TooLong naming both sizes, the connection dropped
    // and no file of it left.
    void GetMailMessage(std::int32_t msg, std::uint64_t announcedSize);
    // LIST msg: the message's size in octets as the server counts it.
    // Busy-guarded (0 while busy); EPop3Reply on a refusal, EPop3Malformed
    // when the reply holds no size.
    std::uint64_t MessageSize(std::int32_t msg);
    // What GetMailMessage does with the lines of a message after RETR was
    // accepted, for lines from elsewhere (a stored message, a test): next
    // gives each line cleaned (line end and stuffing dot removed) and false
    // at the end; it may raise, which ends the message as an incomplete one.
    // Busy-guarded like GetMailMessage: inside another operation of this
    // client (from one of its events) it does nothing at all.
    using TLineSource = std::function<bool(std::string& line)>;
    void ReadMessage(const TLineSource& next);
    // The value of the first line of RetrievedMessage's header that contains
    // field (exact case): after its first colon, trimmed; empty when none.
    void Extract(const std::string& field, std::string& value);

private:
    class Retrieval;
    friend class Retrieval;

    void Login();
    void SaslLogin();
    // Whether the secret this login needs is missing.
    bool MissingCredentials() const;
    // Disconnect after a failure of Connect: whatever QUIT meets, the
    // connection ends and nothing is raised.
    void QuitAfterFailure();
    void Retrieve(std::int32_t msg, std::optional<std::uint64_t> announcedSize);
    void CheckCredentials() const;
    // The security steps before and after the greeting.
    void SecureConnection(TSecurity security);
    void SecureSession(TSecurity security);
    [[noreturn]] void RefuseInsecure(const std::string& reason);
    // Wraps the connection in TLS; the engine's description of it.
    std::string StartTls();
    // The CAPA lines, or nothing when the server refuses CAPA; the last
    // answer of this session stays in capabilities_.
    std::optional<std::vector<std::string>> Capabilities();

    std::unique_ptr<TMailMessage> message_;
    std::unique_ptr<TSummary> summary_;
    TNMUUProcessor* decoder_ = nullptr;
    std::string attachFilePath_;
    bool busy_ = false;
    std::int32_t messageCount_ = 0;
    std::uint64_t mailboxSize_ = 0;
    TSecurity securityUsed_ = TSecurity::None;
    std::string securityText_ = "unencrypted";
    bool sessionResumed_ = false;
    bool capabilitiesAsked_ = false; // CAPA asked in this session (and since TLS)
    std::optional<std::vector<std::string>> capabilities_;
    std::optional<pop3::TOAuthMechanism> mechanismUsed_;
    bool greeted_ = false;
    // This account's TLS sessions, resumed by its next Connect; shared with
    // other clients through ShareTlsSessions.
    std::shared_ptr<tls::TlsTicket> tickets_ = std::make_shared<tls::TlsTicket>();
};
