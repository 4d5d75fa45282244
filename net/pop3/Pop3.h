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
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/pop3/MailRecords.h"
#include "net/socket/Powersock.h"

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

    void Connect() override;
    void Disconnect() override;
    void Abort() override;

private:
    void Login();

    std::unique_ptr<TMailMessage> message_;
    std::unique_ptr<TSummary> summary_;
    TNMUUProcessor* decoder_ = nullptr;
    std::string attachFilePath_;
    bool busy_ = false;
    std::int32_t messageCount_ = 0;
};
