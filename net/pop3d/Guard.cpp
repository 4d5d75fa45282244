#include "net/pop3d/Guard.h"

#include <algorithm>
#include <utility>

namespace pop3d {

Guard::Guard(Limits limits, std::function<Clock::time_point()> now) : limits_(limits), now_(std::move(now)) {}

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
    const auto spacing = std::min<std::chrono::milliseconds>(
        limits_.step * static_cast<long>(std::min<std::size_t>(from.refusals, 1u << 20)), limits_.maxSpacing);
    from.next = answer + spacing;
    return std::chrono::ceil<std::chrono::milliseconds>(answer - now);
}

void Guard::Prune(Clock::time_point now)
{
    // Only when the map has grown, so that a flood of new addresses costs
    // one sweep per doubling.
    if (addresses_.size() < pruneAt_)
        return;
    std::erase_if(addresses_, [&](const auto& entry) {
        const Address& a = entry.second;
        return a.refusals == 0 || now > a.next + limits_.forgetAfter;
    });
    pruneAt_ = std::max<std::size_t>(1024, addresses_.size() * 2);
}

} // namespace pop3d
