#pragma once
// An account's security settings handed to its POP3 client, the same way
// for the window's poll, the headless check and nostrel-pop3.
#include "app/accounts/Configuration.h"
#include "net/pop3/Pop3.h"

namespace accounts {

inline TSecurity ClientSecurity(Security security)
{
    switch (security) {
    case Security::Tls:
        return TSecurity::Tls;
    case Security::StartTls:
        return TSecurity::StartTls;
    case Security::None:
        return TSecurity::None;
    case Security::Automatic:
        break;
    }
    return TSecurity::Auto;
}

inline void ApplySecurity(const Account& account, TNMPOP3& pop)
{
    pop.Security = ClientSecurity(account.security);
    pop.TlsFingerprint = account.tlsFingerprint.empty() ? "" : "sha256:" + account.tlsFingerprint;
}

} // namespace accounts
