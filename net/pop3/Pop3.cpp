/*
 * Runs a session from the opening of the connection to QUIT or an abort. Connect settles
 * credentials and settings, clears what the last session left, secures the connection, logs in by
 * password or SASL, and stores the STAT counts that limit later listings. A failure once the
 * connection is open ends it and passes on the original error. Calls to TPowersock::Disconnect
 * close without a QUIT, while the Disconnect defined here sends one first.
 */
#include "net/pop3/Pop3.h"

#include "net/coding/UUProcessor.h"
#include "net/pop3/Attachments.h"
#include "net/pop3/Replies.h"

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
    while (MissingCredentials()) {
        if (!OnAuthenticationNeeded)
            throw EAuthenticationFailed();
        // The handler is asked once. If it reports success but something is still missing, the
        // second pass leaves the loop and CheckCredentials sees the values as they are.
        if (askedForCredentials)
            break;
        askedForCredentials = true;
        bool handled = false;
        OnAuthenticationNeeded(handled);
        if (!handled)
            throw EAuthenticationFailed();
    }
    CheckCredentials();

    const TSecurity security = pop3::SecurityForPort(Security, Port);
    if (!TlsFingerprint.empty() && !tls::ParseFingerprint(TlsFingerprint))
        throw ESecurityFailure("the TLS fingerprint is not sha256: followed by 64 hex digits");
    // Cleared before connecting, so a failed attempt does not report the previous session's
    // security or login. The message count and mailbox size keep their old values until STAT has
    // been parsed.
    securityUsed_ = TSecurity::None;
    securityText_ = "unencrypted";
    sessionResumed_ = false;
    capabilitiesAsked_ = false;
    capabilities_.reset();
    mechanismUsed_.reset();
    greeted_ = false;

    // A Connect made while a command already holds the busy mark must leave it set for that
    // command. Otherwise closing clears it before OnConnect, whose handler can then use the
    // mailbox commands.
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
        // Outside the inner try: when the connection never opened, there is nothing to send QUIT
        // to.
        TPowersock::Connect();
        try {
            SecureConnection(security);
            const std::string greeting = ReadLn();
            greeted_ = !greeting.empty();
            if (!pop3::IsPositive(greeting))
                throw EPop3Reply(greeting);
            SecureSession(security);
            Auth == TAuthMethod::OAuth2 ? SaslLogin() : Login();
            // Set before STAT, so OnConnect follows an accepted login even if STAT then fails and
            // Connect raises.
            loggedIn = true;
            const std::string stat = Transaction("STAT");
            if (!pop3::IsPositive(stat))
                throw EPop3Reply(stat);
            const auto counted = pop3::ParseStat(stat);
            if (!counted)
                throw EPop3Malformed(stat);
            messageCount_ = counted->count;
            mailboxSize_ = counted->bytes;
        } catch (const ESockError& e) {
            // A connection whose TLS has failed carries nothing more, not
            // even QUIT.
            if (e.Kind() == TSockErrorKind::Tls)
                TPowersock::Disconnect();
            else
                QuitAfterFailure();
            throw;
        } catch (...) {
            QuitAfterFailure();
            throw;
        }
    } catch (...) {
        closing();
        throw;
    }
    closing();
}

bool TNMPOP3::MissingCredentials() const
{
    return UserID.empty() || (Auth == TAuthMethod::OAuth2 ? AccessToken : Password).empty();
}

void TNMPOP3::QuitAfterFailure()
{
    // Many servers close right after a refusal: the QUIT then fails too,
    // and its failure must not stand in for the reason the caller needs.
    try {
        Disconnect();
    } catch (...) {
        TPowersock::Disconnect();
    }
}

std::string TNMPOP3::LoginTransaction(std::string_view command)
{
    // Servers delay a refused login on purpose (2 s, 5 s, growing with each
    // failure); a shorter wait would report a refusal as a silent server.
    const std::int32_t accountTimeOut = TimeOut;
    // A TimeOut of 10000 is raised to 30000; 60000 and 0 stay. Restore puts the old value back on
    // a throw too.
    if (TimeOut != 0 && TimeOut < kLoginReplyWait)
        TimeOut = kLoginReplyWait;
    struct Restore {
        TNMPOP3& pop;
        std::int32_t value;
        ~Restore() { pop.TimeOut = value; }
    } restore{*this, accountTimeOut};
    return Transaction(command);
}

// Runs before anything is sent. The OAuth response built here is dropped; the call matters only
// for what it raises.
void TNMPOP3::CheckCredentials() const
{
    pop3::CheckCommandArgument(UserID, "login");
    if (Auth == TAuthMethod::OAuth2)
        pop3::OAuthResponse(pop3::TOAuthMechanism::OAuthBearer, UserID, Host, Port, AccessToken);
    else
        pop3::CheckCommandArgument(Password, "password");
}

const char* TNMPOP3::AuthUsed() const
{
    if (!mechanismUsed_)
        return "password";
    return *mechanismUsed_ == pop3::TOAuthMechanism::OAuthBearer ? "oauthbearer" : "xoauth2";
}

void TNMPOP3::Login()
{
    // Allows two rounds at most: a first refusal asks the handler, and a second one raises with
    // the server's line even if a handler is set. PASS is sent only after USER was accepted.
    int attempts = 0;
    for (;;) {
        CheckCredentials(); // a failed-login handler may have changed them
        std::string refusal;
        const std::string user = Transaction("USER " + UserID);
        if (pop3::IsPositive(user)) {
            const std::string pass = LoginTransaction("PASS " + Password);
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
    // The connection closes before the reply is judged, so a refused QUIT still ends the session
    // and is then raised.
    TPowersock::Disconnect();
    if (!pop3::IsPositive(reply))
        throw EPop3Reply(reply);
}

void TNMPOP3::Abort()
{
    TPowersock::Cancel();
    if (IsConnected()) {
        // The base class is named on purpose: plain Disconnect() would send QUIT and wait for its
        // reply.
        TPowersock::Disconnect();
        ClearInput();
    }
}
