/*
 * Checks the accounts row by row, one poll at a time. Calls from outside become a scope; Request
 * merges the ones that overlap, RunPoll walks the rows, and CheckAccount logs in, counts, looks
 * for new mail and stores the row's result. Rows count from 1, so per-row arrays are indexed by
 * the row itself, while Pop is indexed by row minus one. Events can arrive while a check waits:
 * Stop, Refresh and new requests then leave flags (stopped_, droppedRow_, requested_), which are
 * tested once the wait has returned.
 */
#include "app/poll/Poller.h"

#include <QDateTime>

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "app/oauth/SignIn.h"
#include "app/poll/AccountSecurity.h"
#include "app/poll/FailureText.h"
#include "net/pop3/Pop3.h"
#include "platform/Application.h"

namespace {

// Whether the failure is an OAuth2 sign-in the provider no longer takes.
bool NeedsSignIn(std::exception_ptr error)
{
    // The type behind an exception_ptr shows only when it is thrown again, so the catch clauses do
    // the sorting here and in the two helpers below.
    try {
        std::rethrow_exception(error);
    } catch (const oauth::Failure& e) {
        return e.kind() == oauth::Failure::Kind::SignInAgain;
    } catch (...) {
        return false;
    }
}

// A refused login, not a mailbox in use or a server's own trouble (the
// response codes of RFC 2449), which a pause would not mend.
bool RefusedLogin(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const EAuthenticationFailed& e) {
        // A code counts wherever it stands in the reply: "-ERR [IN-USE] locked" is no refusal,
        // "-ERR bad password" is one.
        for (const char* code : {"[IN-USE]", "[SYS/TEMP]", "[SYS/PERM]", "[LOGIN-DELAY]"})
            if (e.ServerReply.find(code) != std::string::npos)
                return false;
        return !e.ServerReply.empty(); // empty: no login was tried
    } catch (...) {
        return false;
    }
}

// Name and period are left out, so renaming an account or changing its timer does not end a pause.
bool SameServerAndLogin(const accounts::Account& a, const accounts::Account& b)
{
    return a.host == b.host && a.port == b.port && a.login == b.login && a.password == b.password &&
           a.security == b.security && a.tlsFingerprint == b.tlsFingerprint;
}

constexpr std::chrono::minutes kFirstPause{5};
constexpr std::chrono::minutes kLongestPause{60};

// What a failure came to: the sign-in layer's own failures beside the
// client's, which pop3::Classify knows.
TPop3Failure Reason(std::exception_ptr error, bool greeted)
{
    // Sign-in failures are sorted out first and carry the exception's own text; greeted matters
    // only to Classify, for the rest.
    try {
        std::rethrow_exception(error);
    } catch (const oauth::Failure& e) {
        const bool again = e.kind() == oauth::Failure::Kind::SignInAgain;
        return {again ? TPop3FailureKind::SignInAgain : TPop3FailureKind::SignInFailed, {}, e.what(), {}};
    } catch (...) {
        return pop3::Classify(error, greeted);
    }
}

} // namespace

TPoller::TPoller(TComponent* owner) : TComponent(owner)
{
    // The handlers capture n by value because they run long after this loop has ended. They test
    // OnRowStatus when they fire, so it may be set after construction.
    for (int n = 1; n <= kAccountCount; ++n) {
        auto* pop = Make<TNMPOP3>();
        pop->SetName("Pop" + std::to_string(n));
        pop->Port = 110;
        pop->TimeOut = 5000;
        pop->ReportLevel = 0;
        pop->Parse = false;
        pop->DeleteOnRead = false;
        pop->OnHostResolved = [this, n](TComponent*) {
            Report([&] {
                if (OnRowStatus)
                    OnRowStatus(n, "Host Resolved");
            });
        };
        pop->OnFailure = [this, n](TComponent*) {
            Report([&] {
                if (OnRowStatus)
                    OnRowStatus(n, "Failed");
            });
        };
        // Stored before the sharing below: the first pass fills Pop[0], which the later passes
        // dereference.
        Pop[static_cast<std::size_t>(n - 1)] = pop;
        // Accounts on one server resume the TLS session of the first.
        if (n > 1)
            pop->ShareTlsSessions(*Pop[0]);
    }
    for (int n = 0; n <= kAccountCount; ++n)
        results_[static_cast<std::size_t>(n)].row = n;
}

TPoller::~TPoller()
{
    MarkDestroying();
}

// Every handler of this component is called through here, so that its exception does not unwind
// RunPoll, which would leave polling_ set and all later requests merely noted.
template <class Fn>
void TPoller::Report(Fn&& fn)
{
    Guarded(std::forward<Fn>(fn));
}

void TPoller::ApplyAccounts(const accounts::Configuration& config)
{
    // Must run before config_ is overwritten, as it compares the new accounts with the old ones.
    for (int n = 1; n <= kAccountCount; ++n) {
        const auto slot = static_cast<std::size_t>(n);
        if (!SameServerAndLogin(config.accounts[slot], config_.accounts[slot]))
            pauses_[slot] = {};
    }
    config_ = config;
    for (int n = 1; n <= kAccountCount; ++n) {
        const accounts::Account& account = config_.accounts[static_cast<std::size_t>(n)];
        if (!account.enabled)
            continue;
        TNMPOP3* pop = Pop[static_cast<std::size_t>(n - 1)];
        pop->SetAttachFilePath(".");
        pop->ReportLevel = 2;
        pop->Host = account.host;
        pop->Port = account.port;
        pop->UserID = account.login;
        const bool oauth2 = account.auth == accounts::Auth::OAuth2;
        pop->Auth = oauth2 ? TAuthMethod::OAuth2 : TAuthMethod::Password;
        // Emptied for OAuth2 so that no password of an earlier configuration stays in the client;
        // Login supplies the token instead.
        pop->Password = oauth2 ? std::string() : account.password;
        accounts::ApplySecurity(account, *pop);
    }
}

void TPoller::Poll()
{
    Request(Scope::Unpaused);
}

void TPoller::PollNow()
{
    Request(Scope::Every);
}

void TPoller::PollDue()
{
    // Without own periods each tick is the turn of every row, so no elapsed time needs comparing.
    Request(OwnPeriods() ? Scope::Due : Scope::Unpaused);
}

void TPoller::Request(Scope scope)
{
    // Scope's enumerators run from narrow to wide, so max keeps the wider one: Due followed by
    // Every gives Every. With nothing pending, requestedScope_ is a leftover and is replaced.
    requestedScope_ = requested_ ? std::max(requestedScope_, scope) : scope;
    requested_ = true;
    if (polling_)
        return;
    while (requested_ && !stopped_) {
        // Taken and cleared before the poll, so that a request made during it sets requested_ anew
        // and the loop goes round once more.
        const Scope next = requestedScope_;
        requested_ = false;
        RunPoll(next);
    }
}

std::int32_t TPoller::PeriodMs(int row) const
{
    // An own period of 0 is kept as 0; only an account without one falls back to the default.
    const auto& own = config_.accounts.at(static_cast<std::size_t>(row)).timerMs;
    return own ? *own : DefaultPeriodMs;
}

bool TPoller::OwnPeriods() const
{
    for (int n = 1; n <= kAccountCount; ++n) {
        const accounts::Account& account = config_.accounts[static_cast<std::size_t>(n)];
        if (account.enabled && account.timerMs)
            return true;
    }
    return false;
}

std::int32_t TPoller::TickMs() const
{
    // gcd(0, p) is p, so 0 is a neutral start and rows with period 0 change nothing: 30000 and
    // 45000 give 15000.
    std::int32_t tick = 0;
    for (int n = 1; n <= kAccountCount; ++n)
        if (config_.accounts[static_cast<std::size_t>(n)].enabled)
            tick = std::gcd(tick, PeriodMs(n));
    return tick;
}

std::int32_t TPoller::ShortestPeriodMs() const
{
    // 0 stands for "none found yet", which is why periods of 0 must be passed over: 0, 60000 and
    // 30000 give 30000.
    std::int32_t shortest = 0;
    for (int n = 1; n <= kAccountCount; ++n) {
        const std::int32_t period = PeriodMs(n);
        if (config_.accounts[static_cast<std::size_t>(n)].enabled && period > 0 && (shortest == 0 || period < shortest))
            shortest = period;
    }
    return shortest;
}

std::optional<std::chrono::system_clock::time_point> TPoller::PauseEnd(int row) const
{
    const PauseState& pause = pauses_.at(static_cast<std::size_t>(row));
    // The length alone marks a pause, so an end already past is still returned until a good check
    // or a changed account clears it.
    if (pause.length.count() == 0)
        return std::nullopt;
    return pause.end;
}

std::string TPoller::PauseText(int row) const
{
    const PauseState& pause = pauses_.at(static_cast<std::size_t>(row));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause.refusedAt.time_since_epoch());
    const QString at = QDateTime::fromSecsSinceEpoch(seconds.count()).toString(QStringLiteral("HH:mm"));
    return "Paused: the server refused the password at " + at.toStdString() + "; Check now tries again";
}

void TPoller::Pause(int row)
{
    PauseState& pause = pauses_[static_cast<std::size_t>(row)];
    // The length is kept after the pause has run out, so the next refusal still doubles it: 5, 10,
    // 20, 40, then 60 minutes instead of 80.
    pause.length = pause.length.count() == 0 ? kFirstPause : std::min(pause.length * 2, kLongestPause);
    pause.refusedAt = Clock();
    pause.end = pause.refusedAt + pause.length;
}

void TPoller::RunPoll(Scope scope)
{
    if (stopped_)
        return;
    // Set through the done event too, so that a request arriving inside a
    // handler is deferred like one arriving inside a wait.
    polling_ = true;
    mailTotal_ = 0;
    newMail_ = {};
    Report([&] {
        if (OnPollStart)
            OnPollStart(this);
    });
    for (int n = 1; n <= kAccountCount && !stopped_; ++n)
        CheckAccount(n, scope);
    // A stopped poll leaves lastCompletedTotal_ at the previous value. It is set before OnPollDone
    // so that the handler can read it.
    if (!stopped_) {
        lastCompletedTotal_ = mailTotal_;
        Report([&] {
            if (OnPollDone)
                OnPollDone(this);
        });
        // stopped_ is tested again because the OnPollDone handler may have called Stop.
        if (newMail_.count > 0 && !stopped_)
            Report([&] {
                if (OnNewMail)
                    OnNewMail(newMail_);
            });
    }
    polling_ = false;
}

void TPoller::Login(int row, TNMPOP3& pop)
{
    const accounts::Account& account = config_.accounts[static_cast<std::size_t>(row)];
    if (account.auth != accounts::Auth::OAuth2)
        return pop.Connect();
    // Thrown like any other failure, so CheckAccount turns it into this row's result and the other
    // rows go on.
    if (!AccessToken)
        throw std::runtime_error("OAuth2 sign-in is not available in this program");
    pop.AccessToken = AccessToken(row, account, false);
    // Only the first attempt is covered: a second refusal leaves this method, so a check asks for
    // one refreshed token at most.
    try {
        pop.Connect();
    } catch (const EAuthenticationFailed& e) {
        // A token refused as such gets one refresh; a transient refusal
        // ([SYS/TEMP]) keeps it for the next check.
        if (!pop3::TokenRefused(e.ServerReply))
            throw;
        pop.AccessToken = AccessToken(row, account, true);
        pop.Connect();
    }
}

void TPoller::CheckAccount(int row, Scope scope)
{
    const auto slot = static_cast<std::size_t>(row);
    if (!config_.accounts[slot].enabled)
        return;
    const auto now = Clock();
    // A paused row is passed over without a trace: no attempt is noted, its result stays and
    // OnRowChecked does not fire.
    if (scope != Scope::Every && pauses_[slot].length.count() > 0 && now < pauses_[slot].end)
        return;
    if (scope == Scope::Due && lastAttempt_[slot]) {
        // Ticks come every TickMs: half a tick early is this tick's.
        const std::chrono::milliseconds period(PeriodMs(row)), halfTick(TickMs() / 2);
        // With periods of 30 s and 45 s the tick is 15 s and half of it 7.5 s: a 30 s row last
        // tried 29.9 s ago is checked (37.4 s), one tried 15 s ago is not (22.5 s). A period of 0
        // is checked on the first due poll only, while lastAttempt_ is still empty.
        if (period.count() == 0 || now - *lastAttempt_[slot] + halfTick < period) {
            if (results_[slot].ok)
                mailTotal_ += results_[slot].count;
            return;
        }
    }
    // Noted before the login, so a slow check does not push the next one back and a failed one
    // counts as an attempt.
    lastAttempt_[slot] = now;
    TNMPOP3* pop = Pop[slot - 1];
    TRowResult result;
    result.row = row;
    // Tells Refresh which client to abort; set before Login, where the waits begin.
    checkingRow_ = row;
    try {
        Login(row, *pop);
        // Queued repaints and commands run once per login; safe as in any wait: a Refresh or Stop is seen below.
        Application().ProcessMessages();
        result.ok = true;
        result.count = pop->MessageCount();
        result.security = pop->SecurityUsed();
        result.securityText = pop->SecurityText();
        result.auth = pop->AuthUsed();
        result.checkedAt = std::chrono::system_clock::now();
    } catch (...) {
        result.reason = Reason(std::current_exception(), pop->Greeted());
        result.failure = failure::Line(result.reason, failure::PlaceOf(*pop, row));
        result.signInAgain = NeedsSignIn(std::current_exception());
        result.paused = config_.accounts[slot].auth != accounts::Auth::OAuth2 && RefusedLogin(std::current_exception());
    }
    // From here on a Refresh only asks for another poll: the result in hand is no longer dropped
    // while ids are read or the connection is closed.
    checkingRow_ = 0;
    if (stopped_)
        return; // a cancelled check is not a failure of the account
    // Leaves before the total, the pause and the stored result are touched, even when the check
    // had succeeded.
    if (droppedRow_ == row) {
        droppedRow_ = 0;
        return; // dropped as stale; the poll that follows checks it again
    }
    // Any other failure, such as a lost connection, neither lengthens a pause nor clears it.
    if (result.paused)
        Pause(row);
    else if (result.ok)
        pauses_[slot] = {};
    if (result.ok) {
        mailTotal_ += result.count;
        // Needs the connection still open, hence before Disconnect.
        if (WatchNewMail)
            FindNewMail(row, *pop);
        // The count stands even when the goodbye fails.
        try {
            pop->Disconnect();
        } catch (...) {
        }
    } else {
        // A failed check keeps the row's last count.
        result.count = results_[slot].count;
    }
    // Stored before the event, so that a handler calling Result sees the same outcome.
    results_[slot] = result;
    Report([&] {
        if (OnRowChecked)
            OnRowChecked(results_[slot]);
    });
}

void TPoller::FindNewMail(int row, TNMPOP3& pop)
{
    Known& known = known_[static_cast<std::size_t>(row)];
    if (known.taken && known.count == pop.MessageCount() && known.size == pop.MailboxSize())
        return; // a quiet mailbox costs no more than the count
    std::vector<std::pair<std::int32_t, std::string>> ids;
    try {
        pop.UniqueIDList([&](std::int32_t msg, const std::string& uid) { ids.emplace_back(msg, uid); });
    } catch (...) {
        // Moves the row to the rule of totals. The ids taken earlier stay, so the next list that
        // is answered is compared with them.
        known.byIds = false;
        return; // no ids (a server without UIDL): the count is all there is
    }
    std::unordered_set<std::string> now;
    std::unordered_set<std::string> unseen;
    std::vector<std::int32_t> fresh;
    // Rebuilding both sets from the current list drops ids that have left the server: with a and b
    // known, b unseen and the list b, c, only c is fresh and b, c are unseen. On the first list
    // nothing is fresh, as taken is false.
    for (const auto& [msg, uid] : ids) {
        if (known.taken && !known.ids.contains(uid)) {
            fresh.push_back(msg);
            unseen.insert(uid);
        } else if (known.unseen.contains(uid)) {
            unseen.insert(uid);
        }
        now.insert(uid);
    }
    known.taken = true;
    known.byIds = true;
    known.count = pop.MessageCount();
    known.size = pop.MailboxSize();
    known.ids = std::move(now);
    known.unseen = std::move(unseen);
    // Counts every fresh message; the limit of three below applies to the headers only, and is
    // shared by all rows of the poll.
    newMail_.count += static_cast<int>(fresh.size());
    // Sorting through reverse iterators puts the highest message number first: 4, 7, 5 becomes 7,
    // 5, 4.
    std::sort(fresh.rbegin(), fresh.rend());
    for (std::int32_t msg : fresh) {
        if (newMail_.newest.size() >= 3 || stopped_)
            break;
        TNewMessage message{row, msg, AccountLabel(row), {}, {}};
        try {
            pop.GetSummary(msg);
            message.from = pop.MessageSummary().From;
            message.subject = pop.MessageSummary().Subject;
        } catch (...) {
            // Still new mail; only its sender and subject are unknown.
        }
        newMail_.newest.push_back(std::move(message));
    }
}

std::int64_t TPoller::CountedByTotal() const
{
    // As the poll's total counts them: the accounts whose last check was good.
    std::int64_t total = 0;
    for (int n = 1; n <= kAccountCount; ++n) {
        const auto slot = static_cast<std::size_t>(n);
        // Rows read by ids are left out because Unacknowledged adds their unseen ids itself. A
        // failed row still holds an old count, hence the test of ok.
        if (config_.accounts[slot].enabled && !known_[slot].byIds && results_[slot].ok)
            total += results_[slot].count;
    }
    return total;
}

std::int64_t TPoller::Unacknowledged() const
{
    // Held at 0 so that a shrunken total does not eat into the ids: 7 against 10 acknowledged adds
    // 0, while 12 against 10 adds 2.
    std::int64_t count = std::max<std::int64_t>(0, CountedByTotal() - acknowledgedTotal_);
    for (int n = 1; n <= kAccountCount; ++n) {
        const auto slot = static_cast<std::size_t>(n);
        if (config_.accounts[slot].enabled && known_[slot].byIds)
            count += static_cast<std::int64_t>(known_[slot].unseen.size());
    }
    return count;
}

void TPoller::Acknowledge()
{
    // Only unseen is emptied; without the known ids the same messages would be found as new again.
    for (auto& known : known_)
        known.unseen.clear();
    acknowledgedTotal_ = CountedByTotal();
}

std::string TPoller::AccountLabel(int row) const
{
    const accounts::Account& account = config_.accounts.at(static_cast<std::size_t>(row));
    return account.name.empty() ? account.login + "@" + account.host : account.name;
}

void TPoller::Refresh()
{
    if (stopped_)
        return;
    if (!polling_) {
        for (auto* pop : Pop)
            if (pop->IsConnected())
                pop->Abort();
        Poll();
        return;
    }
    // The loop in the running Request picks this up; a pending Every is not narrowed.
    requestedScope_ = requested_ ? std::max(requestedScope_, Scope::Unpaused) : Scope::Unpaused;
    requested_ = true;
    if (checkingRow_ > 0) {
        // Set before Abort, so that the interrupted check finds its row marked when it returns.
        droppedRow_ = checkingRow_;
        Pop[static_cast<std::size_t>(checkingRow_ - 1)]->Abort();
    }
}

void TPoller::Stop()
{
    // Set before the aborts, so that a check they interrupt is taken as cancelled, not as failed.
    // Nothing sets it back.
    stopped_ = true;
    for (auto* pop : Pop)
        pop->Abort();
}
