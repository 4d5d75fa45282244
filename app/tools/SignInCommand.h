#pragma once
// Signing an OAuth2 account in from a terminal: the browser flow, or with
// device the device flow (for a terminal over ssh); the tokens go to the
// keyring. Writes what the user is to do on standard output and a failure
// as one line on standard error, never a token.
#include <string>

namespace tools {

// The account number n (1..10) of the configuration in folder (the default
// folders when empty). Exit status: 0 signed in, 1 the sign-in failed, 2 a
// configuration that does not give such an account.
int SignIn(const char* tool, const std::string& folder, int n, bool device);

} // namespace tools
