#pragma once
// One poll of the accounts, without widgets: the component owns the ten
// POP3 clients Pop1 ... Pop10 (client N checks account row N), hands each
// enabled account's settings to its client, and checks the rows 1 to 10 in
// turn, adding the counts up into MailTotal. The window renders what it
// reports; the headless check prints it. The clients share their TLS
// sessions, so the accounts on one server resume the first one's.
//
// Polls never nest: Poll() while a poll runs (a timer tick or a command
// arriving inside a client's wait, or inside a handler of this component)
// is remembered, and one more poll runs right after the running one, for
// any number of such requests. The events fire on the thread that owns
// the component, inside Poll(); a handler must not destroy the component.
// An exception a handler lets out goes to the application's standard
// report; the poll goes on.
//
// New mail: while WatchNewMail is on, the poller remembers each account's
// message ids (UIDL) for the life of the process.
// The first good check of an account takes the ids that are there (that
// mail is not new); later checks read UIDL again only when STAT's count or
// size changed, and ids not seen before are new mail, also when the count
// stayed the same (one deleted, one received). For up to three of the
// newest the header is fetched (TOP n 0). One OnNewMail per poll at most.
//
// Unacknowledged mail follows the same rule: the ids found new and still
// on the server since the last Acknowledge(). The accounts whose ids are
// not read (no UIDL, or new mail not watched) keep the rule of totals
// instead: what their total grew beyond their total at the last
// acknowledgement, which is never lowered.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/accounts/Configuration.h"
#include "net/pop3/Errors.h"
#include "net/pop3/Security.h"
#include "platform/Component.h"

class TNMPOP3;

// The outcome of one row's check in the last poll that reached it.
struct TRowResult {
    int row = 0;
    bool ok = false;
    std::int32_t count = 0; // STAT's count, when ok
    // When not ok: what the failure came to, and its line (FailureText.h):
    // the server's words and the system's, never what was sent.
    TPop3Failure reason;
    std::string failure;
    // When not ok: an OAuth2 account whose sign-in the provider no longer
    // takes; nothing is tried for it until the user signs in again.
    bool signInAgain = false;
    // When ok: how the server was reached (Tls, StartTls or None), and
    // "TLS 1.3, certificate verified", "STLS, ..." or "unencrypted".
    TSecurity security = TSecurity::None;
    std::string securityText;
    // When ok: how it logged in, "password", "xoauth2" or "oauthbearer".
    std::string auth = "password";
    std::chrono::system_clock::time_point checkedAt{};
    // When not ok: the server refused the login, and the row waits until
    // PauseEnd (see TPoller::Poll).
    bool paused = false;
};

// A new message found by a poll, with its header's From and Subject as the
// server sent them (raw: encoded words and all); both empty when the
// header could not be fetched.
struct TNewMessage {
    int row = 0;
    std::int32_t msg = 0;
    std::string account; // AccountLabel of its row
    std::string from;
    std::string subject;
};

struct TNewMail {
    int count = 0;                   // new messages in this poll, all accounts
    std::vector<TNewMessage> newest; // up to three of them: rows in order, each one's newest first
};

class TPoller : public TComponent {
public:
    explicit TPoller(TComponent* owner);
    ~TPoller() override;

    // The clients of rows 1 to 10: Pop[0] is Pop1. Port 110, TimeOut 5000
    // ms, ReportLevel 0, no parsing, no deleting, until ApplyAccounts.
    std::array<TNMPOP3*, kAccountCount> Pop{};

    // Takes the accounts; the clients of enabled rows get their host, port,
    // login, password and security ("." as attachment folder, ReportLevel 2).
    void ApplyAccounts(const accounts::Configuration& config);
    // An OAuth2 account's access token (accounts::Auth::OAuth2), asked
    // before each of its checks; refused is set when the server has just
    // refused the last one with [AUTH], which happens once per check. What
    // it raises is the row's failure (its text shown). Unset, such an
    // account fails.
    std::function<std::string(int row, const accounts::Account& account, bool refused)> AccessToken;
    // Whether to look for new mail at all (someone shows it or acts on it);
    // off by default.
    bool WatchNewMail = false;
    const accounts::Configuration& Accounts() const { return config_; }

    // Checks the enabled rows, but not one paused after a refused login
    // until its pause is over: a refused password is not tried again every
    // period, so a server that blocks repeated failures does not block the
    // user. The pause is 5 minutes after the first refusal and doubles with
    // each refusal that follows, to an hour at most; a good check, and a
    // change of the account in ApplyAccounts, end it.
    void Poll();
    // Checks every enabled row, paused ones too: the user asked.
    void PollNow();
    // From the poll timer. When some enabled account has a period of its
    // own (a Timer line with its number), only the rows whose period has
    // come are checked, and the timer ticks every TickMs; a row skipped so
    // counts its last good count into MailTotal. Otherwise as Poll.
    void PollDue();
    // The period of the accounts without a Timer line of their own, in ms
    // (0: only at start and on request).
    std::int32_t DefaultPeriodMs = 30000;
    bool OwnPeriods() const;
    // The greatest common divisor of the enabled rows' periods (0 when
    // every one is 0), and the shortest of them (0 likewise).
    std::int32_t TickMs() const;
    std::int32_t ShortestPeriodMs() const;
    // The row's pause: the end, none when it is not paused.
    std::optional<std::chrono::system_clock::time_point> PauseEnd(int row) const;
    // "Paused: the server refused the password at 11:04; Check now tries
    // again" (local time), for a paused row.
    std::string PauseText(int row) const;
    // The clock pauses are measured on; a test may put another in.
    std::function<std::chrono::system_clock::time_point()> Clock = [] { return std::chrono::system_clock::now(); };
    // Check again at once after a resume or when the network came back:
    // connections left from before are stale. Between polls every client's
    // connection is dropped and a poll runs; during one, the row being
    // checked is dropped (and not reported) and one more poll runs after it.
    void Refresh();
    // Cancels every wait of a running poll, which then ends without
    // OnPollDone; no poll runs afterwards.
    void Stop();

    bool Polling() const { return polling_; }
    bool Stopped() const { return stopped_; }
    // The sum of the counts of the running poll so far, or of the last one.
    std::int64_t MailTotal() const { return mailTotal_; }
    // The total of the last poll that reached its end.
    std::int64_t LastCompletedTotal() const { return lastCompletedTotal_; }
    const TRowResult& Result(int row) const { return results_.at(static_cast<std::size_t>(row)); }
    // The letters of the enabled accounts not yet acknowledged (see above).
    std::int64_t Unacknowledged() const;
    // Everything shown so far is acknowledged: the new ids and the total of
    // the accounts counted by it.
    void Acknowledge();
    // What the user calls an account: its Name line, else login@host.
    std::string AccountLabel(int row) const;

    // A poll begins (MailTotal is 0).
    TNotifyEvent OnPollStart;
    // A client's own report during a row's check: "Host Resolved" after a
    // name lookup, "Failed" when the client reports a failed command.
    std::function<void(int row, const std::string& status)> OnRowStatus;
    // An enabled row was checked, well or not: once per row and poll.
    std::function<void(const TRowResult& result)> OnRowChecked;
    // The poll has checked every row; MailTotal is its total.
    TNotifyEvent OnPollDone;
    // After OnPollDone, when the poll found new messages.
    std::function<void(const TNewMail& mail)> OnNewMail;

private:
    // Which rows a poll checks, narrowest first.
    enum class Scope { Due, Unpaused, Every };
    void Request(Scope scope);
    void RunPoll(Scope scope);
    void CheckAccount(int row, Scope scope);
    std::int32_t PeriodMs(int row) const;
    void Login(int row, TNMPOP3& pop);
    void Pause(int row);
    void FindNewMail(int row, TNMPOP3& pop);
    // The sum of the good counts of the accounts whose ids are not read.
    std::int64_t CountedByTotal() const;
    template <class Fn>
    void Report(Fn&& fn);

    accounts::Configuration config_;
    std::array<TRowResult, kAccountCount + 1> results_{};
    // What the last UIDL of each account showed.
    struct Known {
        bool taken = false;
        std::int32_t count = 0;
        std::uint64_t size = 0;
        std::unordered_set<std::string> ids;
        bool byIds = false;                     // the last UIDL was answered
        std::unordered_set<std::string> unseen; // new ids still there, not acknowledged
    };
    std::array<Known, kAccountCount + 1> known_{};
    TNewMail newMail_;
    std::int64_t mailTotal_ = 0;
    std::int64_t lastCompletedTotal_ = 0;
    std::int64_t acknowledgedTotal_ = 0; // CountedByTotal at the last Acknowledge
    int checkingRow_ = 0;                // the row whose check runs now, 0 for none
    int droppedRow_ = 0;                 // the row Refresh dropped during its check
    struct PauseState {
        std::chrono::system_clock::time_point refusedAt{}, end{};
        std::chrono::minutes length{0}; // 0: not paused
    };
    std::array<PauseState, kAccountCount + 1> pauses_{};
    bool polling_ = false;
    std::array<std::optional<std::chrono::system_clock::time_point>, kAccountCount + 1> lastAttempt_{};
    bool requested_ = false;
    Scope requestedScope_ = Scope::Due; // the widest scope asked for while requested_
    bool stopped_ = false;
};
