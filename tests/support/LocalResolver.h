#pragma once
// While alive, host lookups answer "localhost" with 127.0.0.1 and every
// other name with "Host not found", so that no test looks anything up off
// this machine.
#include <optional>
#include <string>

#include "platform/Sockets.h"

namespace testing_support {

class LocalOnlyResolver {
public:
    LocalOnlyResolver()
    {
        platform::sock::SetResolver([](const std::string& name, int& error) -> std::optional<std::uint32_t> {
            if (name == "localhost")
                return platform::sock::InetAddr("127.0.0.1");
            error = platform::sock::WSAHOST_NOT_FOUND;
            return std::nullopt;
        });
    }
    ~LocalOnlyResolver() { platform::sock::SetResolver(nullptr); }
    LocalOnlyResolver(const LocalOnlyResolver&) = delete;
    LocalOnlyResolver& operator=(const LocalOnlyResolver&) = delete;
};

} // namespace testing_support
