/*
 * Counts sessions per address and in total, and spaces out the answers to refused passwords. Enter
 * lists an Occupant and returns a Seat holding its iterator; when the Seat goes, Leave takes the
 * occupant off the list. Eviction lowers the counts at once but leaves the occupant listed until
 * then. Seats keep a plain pointer to their Guard, so it must outlive them.
 */
#include "net/pop3d/Guard.h"

#include <algorithm>
#include <utility>

namespace pop3d {

Guard::Guard(Limits limits, std::function<Clock::time_point()> now) : limits_(limits), now_(std::move(now)) {}

// Emptying the source leaves one Seat per occupant, so Leave erases it once.
Guard::Seat::Seat(Seat&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)), at_(other.at_) {}

Guard::Seat& Guard::Seat::operator=(Seat&& other) noexcept
{
    if (this != &other) {
        Leave();
        guard_ = std::exchange(other.guard_, nullptr);
        at_ = other.at_;
    }
    return *this;
}

Guard::Seat::~Seat()
{
    Leave();
}

void Guard::Seat::LoggedIn()
{
    if (!guard_)
        return;
    std::lock_guard lock(guard_->lock_);
    at_->loggedIn = true;
}

void Guard::Seat::Leave()
{
    if (!guard_)
        return;
    std::lock_guard lock(guard_->lock_);
    // Enter has already uncounted an evicted occupant; a second time would free a place still in
    // use.
    if (!at_->evicted)
        guard_->Uncount(at_->address);
    guard_->seated_.erase(at_);
    guard_ = nullptr;
}

void Guard::Uncount(const std::string& address)
{
    const auto it = addresses_.find(address);
    if (it != addresses_.end() && it->second.sessions > 0)
        --it->second.sessions;
    --sessions_;
}

Guard::Seat Guard::Enter(std::string_view address, std::function<void()> evict)
{
    std::lock_guard lock(lock_);
    auto it = addresses_.find(address);
    if (it == addresses_.end()) {
        // Pruning comes before emplace, as a sweep would erase the new entry, which has no session
        // yet.
        Prune(now_());
        it = addresses_.emplace(std::string(address), Address{}).first;
    }
    // Tested before the total, so an address at its own limit evicts nobody.
    if (it->second.sessions >= limits_.maxPerAddress)
        return {};
    if (sessions_ >= limits_.maxSessions) {
        const auto oldest =
            std::find_if(seated_.begin(), seated_.end(), [](const Occupant& o) { return !o.loggedIn && !o.evicted; });
        if (oldest == seated_.end())
            return {};
        oldest->evicted = true;
        Uncount(oldest->address);
        if (oldest->evict)
            oldest->evict();
    }
    ++it->second.sessions;
    ++sessions_;
    seated_.push_back({std::string(address), std::move(evict)});
    return Seat(this, std::prev(seated_.end()));
}

std::chrono::milliseconds Guard::Refused(std::string_view address, std::chrono::milliseconds pause)
{
    std::lock_guard lock(lock_);
    const Clock::time_point now = now_();
    auto it = addresses_.find(address);
    if (it == addresses_.end()) {
        Prune(now);
        it = addresses_.emplace(std::string(address), Address{}).first;
    }
    Address& from = it->second;
    if (from.refusals > 0 && now > from.next + limits_.forgetAfter)
        from.refusals = 0;
    const Clock::time_point answer = std::max(now + pause, from.next);
    ++from.refusals;
    // With step 100 ms and a pause of 1000 ms, three refusals at the same moment wait 1000, 1100
    // and 1300 ms: the spacings after the first two are 100 and 200.
    const auto spacing = std::min<std::chrono::milliseconds>(
        limits_.step * static_cast<long>(std::min<std::size_t>(from.refusals, 1u << 20)), limits_.maxSpacing);
    from.next = answer + spacing;
    return std::chrono::ceil<std::chrono::milliseconds>(answer - now);
}

std::size_t Guard::Sessions() const
{
    std::lock_guard lock(lock_);
    return sessions_;
}

void Guard::Prune(Clock::time_point now)
{
    // Only when the map has grown, so that a flood of new addresses costs
    // one sweep per doubling.
    if (addresses_.size() < pruneAt_)
        return;
    std::erase_if(addresses_, [&](const auto& entry) {
        const Address& a = entry.second;
        return a.sessions == 0 && (a.refusals == 0 || now > a.next + limits_.forgetAfter);
    });
    // If 3000 addresses remain, the next sweep waits for 6000.
    pruneAt_ = std::max<std::size_t>(1024, addresses_.size() * 2);
}

} // namespace pop3d
