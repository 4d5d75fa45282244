#pragma once
// The server's half of one POP3 conversation (RFC 1939, with CAPA and the
// response codes of RFC 2449), over lines and with no socket: the caller
// hands it each received line and it writes its replies to a Wire.
//
//   AUTHORIZATION --USER, PASS ok (mailbox locked)--> TRANSACTION
//   TRANSACTION --QUIT: marked messages deleted, lock released--> UPDATE
//
// Commands are taken from a table (name, states it is valid in, handler);
// each reply goes out whole once its command is done, so pipelined commands
// are answered in order. Deletions are only marks until QUIT; a session
// that ends any other way (the client drops, a time-out, the server stops)
// deletes nothing and lets go of the mailbox when it is destroyed.
//
// A third refused PASS ends the session. A message that can no longer be
// opened when RETR or TOP asks for it (another program removed it) is
// refused with [SYS/TEMP] before anything of it is sent, and the session
// goes on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/pop3d/Accounts.h"
#include "net/pop3d/Guard.h"
#include "net/pop3d/MailboxLock.h"
#include "net/pop3d/Maildir.h"

namespace pop3d {

// Where replies go. Send may throw when the connection has gone; the
// session then ends as if the client had dropped.
class Wire {
public:
    virtual ~Wire() = default;
    virtual void Send(std::string_view bytes) = 0;
    // Waits before a refusal; a stopping server may cut it short.
    virtual void Pause(std::chrono::milliseconds duration) = 0;
};

class Session {
public:
    enum class State { Authorization, Transaction, Update };
    // Why a session ends without QUIT, for the last reply it sends.
    enum class Ending { IdleTimeout, LoginTimeout, ShuttingDown, LineTooLong, TooMany };

    // A command line may have 255 octets, its CR LF included.
    static constexpr std::size_t kMaxCommandLine = 255;
    static constexpr std::chrono::milliseconds kDefaultAuthDelay{1000};
    static constexpr int kMaxRefusals = 3;

    struct Settings {
        // The pause before a refusal of PASS.
        std::chrono::milliseconds authDelay = kDefaultAuthDelay;
        // The client's address and the guard that paces the refusals of
        // each address across its sessions; with no guard, authDelay alone.
        std::string peer;
        Guard* guard = nullptr;
        // Lines for whoever runs the server (what was skipped in a Maildir).
        std::function<void(std::string_view)> notice;
    };

    Session(const Accounts& accounts, Wire& wire);
    Session(const Accounts& accounts, Wire& wire, Settings settings);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Greet();
    // One received line, with or without its line end. False when the
    // conversation is over and the connection should close.
    bool Line(std::string_view line);
    // The last reply of a session that ends without QUIT; the mailbox is
    // let go of at once, with nothing deleted.
    void End(Ending why);

    State CurrentState() const { return state_; }
    bool HoldsMailbox() const { return lock_.Held(); }

private:
    using Handler = bool (Session::*)(std::string_view argument);
    struct Command {
        std::string_view name;
        bool inAuthorization;
        bool inTransaction;
        Handler handler;
    };
    static const Command kCommands[];

    bool Capa(std::string_view);
    bool User(std::string_view argument);
    bool Pass(std::string_view argument);
    bool Stat(std::string_view argument);
    bool List(std::string_view argument);
    bool Uidl(std::string_view argument);
    bool Top(std::string_view argument);
    bool Retr(std::string_view argument);
    bool Dele(std::string_view argument);
    bool Rset(std::string_view argument);
    bool Noop(std::string_view argument);
    bool Quit(std::string_view argument);

    // The listing of one message or of all, shared by LIST and UIDL.
    bool Listing(std::string_view argument, bool uids);
    // A message number that names a message not marked deleted, as an
    // index from 0; replies -ERR itself when it does not.
    std::optional<std::size_t> Message(std::string_view number);
    bool SendMessage(std::size_t index, std::optional<std::uint32_t> bodyLines);
    void TellSkipped(const std::string& user);
    std::uint64_t SizeOf(std::size_t index);
    void Reply(std::string_view line); // line + CR LF, queued
    void Flush(bool always = true);

    const Accounts& accounts_;
    Wire& wire_;
    Settings settings_;
    State state_ = State::Authorization;
    int refusals_ = 0;
    std::string user_;
    bool userGiven_ = false;
    MailboxLock lock_;
    std::unique_ptr<Maildir> mailbox_;
    std::vector<bool> deleted_;
    std::string out_;
};

} // namespace pop3d
