#pragma once
// The security modes an account can be checked in, as a table for tests
// that run the same checks over TLS, STLS and plaintext against a Dovecot
// started with the test certificate (whose plain port offers STLS).
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

struct SecurityMode {
    const char* name;    // for the test's name
    const char* setting; // the SecurityNN value written; empty: no such line
    bool tlsPort;        // the account uses the implicit-TLS port
    const char* used;    // "security" in --check --json
    const char* text;    // the status tooltip and the --check text
};

inline const SecurityMode kSecurityModes[] = {
    {"none", "none", false, "none", "unencrypted"},
    {"starttls", "starttls", false, "starttls", "STLS, TLS 1.3, certificate verified"},
    {"tls", "tls", true, "tls", "TLS 1.3, certificate verified"},
    {"absent", "", false, "starttls", "STLS, TLS 1.3, certificate verified"},
};

// "SecurityNN=value\n" for account n, or nothing for the absent setting.
inline std::string SecurityLine(int n, const std::string& setting)
{
    if (setting.empty())
        return {};
    char num[3];
    std::snprintf(num, sizeof num, "%02d", n);
    return std::string("Security") + num + "=" + setting + "\n";
}

inline void PrintTo(const SecurityMode& mode, std::ostream* out)
{
    *out << mode.name;
}

struct SecurityModeName {
    std::string operator()(const ::testing::TestParamInfo<SecurityMode>& info) const { return info.param.name; }
};

} // namespace testing_support
