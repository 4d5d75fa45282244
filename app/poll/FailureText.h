#pragma once
// The reason a check failed, in the words people read: one line for the
// window's tooltip, `nostrel --check` (and beside "kind" in `--json`) and
// nostrel-pop3, and a few words for a status cell or the tray's tooltip.
//
// The line says what happened in plain words, names the host and port,
// keeps the server's own text and the system's text, and where a remedy is
// likely names it with the account's keys ("try Security01=tls"). It is
// never empty. Server text is passed on as received: whoever prints the
// line escapes it for its medium.
#include <cstdint>
#include <exception>
#include <string>

#include "net/pop3/Errors.h"
#include "net/pop3/Security.h"

class TNMPOP3;

namespace failure {

// Where the failure happened.
struct TPlace {
    int account = 0; // 1..10 for the keys of a remedy (Port01); 0 when not known
    std::string host;
    std::int32_t port = 0;
    std::int32_t timeOutMs = 0; // the account's wait; 0: no limit
    TSecurity security = TSecurity::Auto;
    bool pinned = false; // the account trusts one certificate (TlsFingerprintNN)
};

// The place of a client's session with its settings, for account number account.
TPlace PlaceOf(const TNMPOP3& pop, int account);

// "pop.example.org refused the login: -ERR [AUTH] Authentication failed.;
// check Login01 and Password01", and so on for every kind.
std::string Line(const TPop3Failure& failure, const TPlace& place);

// A few words for a status cell or a tray tooltip: "wrong password",
// "no answer in time".
std::string Short(const TPop3Failure& failure);

} // namespace failure
