// Host lookups: the system's resolver (or the one a test puts in its
// place), answered at once or on a thread of their own with a posted
// message.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/SocketDetail.h"

namespace platform::sock {

using namespace detail;

namespace {

Resolver& CurrentResolver()
{
    static Resolver resolver;
    return resolver;
}
std::mutex resolverLock;
std::mutex lookupLock;
std::unordered_map<std::uintptr_t, std::uint32_t>& LookupResults()
{
    static std::unordered_map<std::uintptr_t, std::uint32_t> results;
    return results;
}
std::atomic<std::uintptr_t> nextLookup{1};

std::optional<std::uint32_t> SystemResolve(const std::string& name, int& error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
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
        return std::nullopt;
    }
    const auto address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return address;
}

} // namespace

std::optional<std::uint32_t> Resolve(const std::string& name)
{
    Resolver resolver;
    {
        std::lock_guard lock(resolverLock);
        resolver = CurrentResolver() ? CurrentResolver() : Resolver(SystemResolve);
    }
    int error = 0;
    const auto address = resolver(name, error);
    if (!address)
        Fail(error ? error : WSAHOST_NOT_FOUND);
    return address;
}

void SetResolver(Resolver resolver)
{
    std::lock_guard lock(resolverLock);
    CurrentResolver() = std::move(resolver);
}

std::uintptr_t AsyncGetHostByName(HWND window, std::uint32_t msg, const std::string& name)
{
    Resolver resolver;
    {
        std::lock_guard lock(resolverLock);
        resolver = CurrentResolver() ? CurrentResolver() : Resolver(SystemResolve);
    }
    const std::uintptr_t request = nextLookup++;
    try {
        // A lookup cannot be withdrawn once started; the thread finishes on
        // its own and its answer is dropped when nobody takes it.
        std::thread([=] {
            int error = 0;
            const auto address = resolver(name, error);
            if (address) {
                std::lock_guard lock(lookupLock);
                LookupResults()[request] = *address;
            }
            const auto code = static_cast<std::uint16_t>(address ? 0 : (error ? error : WSAHOST_NOT_FOUND));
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

std::optional<std::uint32_t> TakeLookupResult(std::uintptr_t request)
{
    std::lock_guard lock(lookupLock);
    auto it = LookupResults().find(request);
    if (it == LookupResults().end())
        return std::nullopt;
    const auto address = it->second;
    LookupResults().erase(it);
    return address;
}

} // namespace platform::sock
