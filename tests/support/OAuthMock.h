#pragma once
// The tests' own authorization server (oauth_mock.py, on Debian's Python)
// on 127.0.0.1 with a port from the system: authorize with consent at
// once and a PKCE check, token with rotating refresh tokens, the device
// endpoints, and the introspection Dovecot asks. Started as a child process
// and stopped when the object goes.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "app/oauth/Protocol.h"

namespace testing_support {

class OAuthMock {
public:
    OAuthMock();
    ~OAuthMock();
    OAuthMock(const OAuthMock&) = delete;
    OAuthMock& operator=(const OAuthMock&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const;
    // Its endpoints as a custom provider's.
    oauth::Endpoints Endpoints() const;
    // Changes its settings (a JSON object: ttl, revoke, device, forge_state,
    // drop_access, temporary; see oauth_mock.py).
    void Control(const std::string& json);
    // Every form posted to its token endpoint, as JSON.
    std::string Log();
    // The number of those forms.
    int Posts();

private:
    std::string Request(const std::string& method, const std::string& path, const std::string& body);
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// The Dovecot configuration for OAuth2 logins checked by the mock: the
// mechanisms offered (all four, or Microsoft's "plain xoauth2") and an
// oauth2 passdb whose settings file is written to folder.
std::string DovecotOAuthConfig(const OAuthMock& mock, const std::string& folder, const std::string& mechanisms);

} // namespace testing_support
