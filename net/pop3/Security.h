#pragma once
// How a POP3 session is secured, and the protocol rules of getting there:
// TLS from the first byte (POP3S), or STLS (RFC 2595) on a plain
// connection, or nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exceptions.h"

enum class TSecurity {
    None,     // plaintext: the dialogue is greeting, USER, PASS, STAT
    Tls,      // TLS from the first byte
    StartTls, // plaintext greeting, CAPA, STLS, handshake, CAPA again, then the login
    Auto,     // Tls on port 995; elsewhere StartTls when CAPA offers STLS, else None
};

// The session could not be secured as asked; nothing secret was sent.
class ESecurityFailure : public Exception {
    using Exception::Exception;
};

namespace pop3 {
// "tls", "starttls", "none" (and "auto"), as the settings spell them.
const char* SecurityName(TSecurity security);
// The security a setting of Auto comes to on a port before the server is
// asked: Tls on 995, else Auto still (decided by CAPA).
TSecurity SecurityForPort(TSecurity security, std::int32_t port);
// Whether the lines of a CAPA reply (between the status line and the
// final ".") name a capability; names compare without case.
bool HasCapability(const std::vector<std::string>& capabilities, std::string_view name);
} // namespace pop3
