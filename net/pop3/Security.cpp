/*
 * Maps a TSecurity to its settings text, settles Auto by port number, and looks a name up in CAPA
 * lines. The functions share no state.
 */
#include "net/pop3/Security.h"

#include <cctype>
#include <cstdint>

namespace pop3 {

const char* SecurityName(TSecurity security)
{
    switch (security) {
    case TSecurity::Tls:
        return "tls";
    case TSecurity::StartTls:
        return "starttls";
    case TSecurity::None:
        return "none";
    case TSecurity::Auto:
        break;
    }
    return "auto";
}

TSecurity SecurityForPort(TSecurity security, std::int32_t port)
{
    // The port changes nothing but Auto: on 995 Auto becomes Tls, while None stays None.
    return security == TSecurity::Auto && port == 995 ? TSecurity::Tls : security;
}

bool HasCapability(const std::vector<std::string>& capabilities, std::string_view name)
{
    for (const std::string& line : capabilities) {
        std::size_t i = 0;
        while (i < line.size() && i < name.size() &&
               std::toupper(static_cast<unsigned char>(line[i])) == std::toupper(static_cast<unsigned char>(name[i])))
            ++i;
        // The whole first word must match: "STLS" fits "stls" and "STLS x", not "STLSX".
        if (i == name.size() && (i == line.size() || line[i] == ' ' || line[i] == '\r' || line[i] == '\n'))
            return true;
    }
    return false;
}

} // namespace pop3
