// Host lookups: the system's resolver (or the one a test puts in its
// place) on a thread of their own, answered with a posted message.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/SocketDetail.h"

namespace platform::sock {

using namespace detail;

namespace {

// A function-local static, so it exists on first use even during static initialisation. Empty
// means the system's resolver; callers hold resolverLock.
AddressResolver& CurrentResolver()
{
    static AddressResolver resolver;
    return resolver;
}
std::mutex resolverLock;
std::mutex lookupLock;
// Answers waiting to be collected, by request number. Touched only under lookupLock, since lookup
// threads write here while TakeLookupResult removes.
std::unordered_map<std::uintptr_t, std::vector<IpAddress>>& LookupResults()
{
    static std::unordered_map<std::uintptr_t, std::vector<IpAddress>> results;
    return results;
}
// Starts at 1 because AsyncGetHostByName returns 0 for a lookup that could not be started.
std::atomic<std::uintptr_t> nextLookup{1};

// Returns the addresses in the order getaddrinfo gave them, without repeats. error is written only
// when the list comes back empty.
std::vector<IpAddress> SystemResolve(const std::string& name, int& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Only the families this machine has an address of: no IPv6 answer to
    // try on a host without IPv6.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        switch (rc) {
        case EAI_AGAIN:
            error = WSATRY_AGAIN;
            break;
        case EAI_FAIL:
            error = WSANO_RECOVERY;
            break;
        case EAI_NODATA:
            error = WSANO_DATA;
            break;
        default:
            error = WSAHOST_NOT_FOUND;
            break;
        }
        return {};
    }
    std::vector<IpAddress> addresses;
    for (const addrinfo* at = found; at; at = at->ai_next) {
        IpAddress address;
        if (at->ai_family == AF_INET) {
            address = IpAddress::FromV4(reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr.s_addr);
        } else if (at->ai_family == AF_INET6) {
            address.family = IpAddress::Family::V6;
            std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    if (addresses.empty())
        error = WSANO_DATA;
    return addresses;
}

// Hands out a copy made under the lock, so a slow lookup runs without holding it and is not
// disturbed when the resolver is replaced meanwhile.
AddressResolver Current()
{
    std::lock_guard lock(resolverLock);
    return CurrentResolver() ? CurrentResolver() : AddressResolver(SystemResolve);
}

} // namespace

// Runs the resolver on the calling thread and waits for it. The first IPv4 address wins; if there
// are only IPv6 addresses and no error was set, the call fails with WSANO_DATA.
std::optional<std::uint32_t> Resolve(const std::string& name)
{
    int error = 0;
    for (const IpAddress& address : Current()(name, error)) {
        if (address.family == IpAddress::Family::V4)
            return address.V4();
    }
    Fail(error ? error : WSANO_DATA);
    return std::nullopt;
}

void SetAddressResolver(AddressResolver resolver)
{
    std::lock_guard lock(resolverLock);
    CurrentResolver() = std::move(resolver);
}

void SetResolver(Resolver resolver)
{
    if (!resolver)
        return SetAddressResolver(nullptr);
    // The wrapped function gives one IPv4 address at most, so its answer becomes a list of one or
    // none; its error code passes through.
    SetAddressResolver([resolver = std::move(resolver)](const std::string& name, int& error) {
        const auto address = resolver(name, error);
        return address ? std::vector<IpAddress>{IpAddress::FromV4(*address)} : std::vector<IpAddress>{};
    });
}

std::uintptr_t AsyncGetHostByName(HWND window, std::uint32_t msg, const std::string& name)
{
    const AddressResolver resolver = Current();
    const std::uintptr_t request = nextLookup++;
    try {
        // A lookup cannot be withdrawn once started; the thread finishes on
        // its own and its answer is dropped when nobody takes it.
        std::thread([=] {
            int error = 0;
            std::vector<IpAddress> addresses = resolver(name, error);
            const bool found = !addresses.empty();
            if (found) {
                // Stored before the message is posted: the window's thread may ask for the result
                // as soon as the message arrives.
                std::lock_guard lock(lookupLock);
                LookupResults()[request] = std::move(addresses);
            }
            // The code travels in the high 16 bits of the message's lParam, 0 meaning found. A
            // resolver that gives neither address nor error counts as host not found.
            const auto code = static_cast<std::uint16_t>(found ? 0 : (error ? error : WSAHOST_NOT_FOUND));
            // No window has this handle any more, so the request number reaches nobody and the
            // stored answer is removed.
            if (!PostMessage(window, msg, request, MakeLParam(kLookupAnswerLength, code))) {
                std::lock_guard lock(lookupLock);
                LookupResults().erase(request);
            }
        }).detach();
    } catch (const std::system_error&) {
        Fail(WSAENOBUFS);
        return 0;
    }
    return request;
}

// Moves the answer out, so it can be taken once. A second call, a failed lookup and an unknown
// number all give an empty list.
std::vector<IpAddress> TakeLookupResult(std::uintptr_t request)
{
    std::lock_guard lock(lookupLock);
    auto it = LookupResults().find(request);
    if (it == LookupResults().end())
        return {};
    std::vector<IpAddress> addresses = std::move(it->second);
    LookupResults().erase(it);
    return addresses;
}

} // namespace platform::sock
