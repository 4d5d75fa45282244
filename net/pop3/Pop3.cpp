#include "net/pop3/Pop3.h"

#include "net/coding/UUProcessor.h"
#include "platform/Convert.h"

namespace pop3 {

bool IsPositive(std::string_view reply)
{
    return NthWord(reply, ' ', 1).find("+OK") != std::string::npos;
}

std::int32_t StatCount(std::string_view reply)
{
    return platform::TryStrToInt(NthWord(reply, ' ', 2)).value_or(0);
}

} // namespace pop3

TNMPOP3::TNMPOP3(TComponent* owner)
    : TPowersock(owner), message_(std::make_unique<TMailMessage>()), summary_(std::make_unique<TSummary>())
{
    Port = 110;
    decoder_ = Make<TNMUUProcessor>();
}

TNMPOP3::~TNMPOP3()
{
    MarkDestroying();
    // The socket layer's destructor can no longer reach this override.
    try {
        TNMPOP3::Abort();
    } catch (...) {
    }
}

void TNMPOP3::SetAttachFilePath(const std::string& value)
{
    attachFilePath_ = value.empty() || value.back() == '/' ? value : value + "/";
}

void TNMPOP3::Connect()
{
    bool askedForCredentials = false;
    while (Password.empty() || UserID.empty()) {
        if (!OnAuthenticationNeeded)
            throw EAuthenticationFailed();
        if (askedForCredentials)
            break;
        askedForCredentials = true;
        bool handled = false;
        OnAuthenticationNeeded(handled);
        if (!handled)
            throw EAuthenticationFailed();
    }

    const TSecurity security = pop3::SecurityForPort(Security, Port);
    if (!TlsFingerprint.empty() && !tls::ParseFingerprint(TlsFingerprint))
        throw ESecurityFailure("the TLS fingerprint is not sha256: followed by 64 hex digits");
    securityUsed_ = TSecurity::None;
    securityText_ = "unencrypted";
    sessionResumed_ = false;

    const bool wasBusy = busy_;
    busy_ = true;
    bool loggedIn = false;
    auto closing = [&] {
        if (!wasBusy)
            busy_ = false;
        if (loggedIn && OnConnect)
            OnConnect(this);
    };
    try {
        TPowersock::Connect();
        try {
            SecureConnection(security);
            const std::string greeting = ReadLn();
            if (!pop3::IsPositive(greeting))
                throw EPop3Reply(greeting);
            SecureSession(security);
            Login();
            loggedIn = true;
            const std::string stat = Transaction("STAT");
            if (!pop3::IsPositive(stat))
                throw EPop3Reply(stat);
            messageCount_ = pop3::StatCount(stat);
        } catch (...) {
            Disconnect();
            throw;
        }
    } catch (...) {
        closing();
        throw;
    }
    closing();
}

void TNMPOP3::Login()
{
    int attempts = 0;
    for (;;) {
        std::string refusal;
        const std::string user = Transaction("USER " + UserID);
        if (pop3::IsPositive(user)) {
            const std::string pass = Transaction("PASS " + Password);
            if (pop3::IsPositive(pass))
                return;
            refusal = pass;
        } else {
            refusal = user;
        }
        if (attempts > 0 || !OnAuthenticationFailed)
            throw EAuthenticationFailed(refusal);
        bool handled = false;
        OnAuthenticationFailed(handled);
        if (!handled)
            throw EAuthenticationFailed(refusal);
        ++attempts;
    }
}

void TNMPOP3::Disconnect()
{
    if (!IsConnected())
        return;
    std::string reply;
    try {
        reply = Transaction("QUIT");
    } catch (...) {
        TPowersock::Disconnect();
        throw;
    }
    TPowersock::Disconnect();
    if (!pop3::IsPositive(reply))
        throw EPop3Reply(reply);
}

void TNMPOP3::Abort()
{
    TPowersock::Cancel();
    if (IsConnected()) {
        TPowersock::Disconnect();
        ClearInput();
    }
}
