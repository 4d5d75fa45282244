#pragma once
// The lines of an account's login: AuthNN (password or oauth2) and the
// OAuth2 settings OAuthProviderNN, OAuthClientIdNN, OAuthClientSecretNN and,
// for a custom provider, OAuthAuthorizeUrlNN, OAuthTokenUrlNN,
// OAuthDeviceUrlNN and OAuthScopeNN.
#include <string>

#include "app/accounts/Configuration.h"

namespace accounts {

// Takes the line when its key is one of those (a later line overrides an
// earlier one); false when it is none. A bad Auth value leaves Password and
// puts its reason, naming the line, in problem.
bool ApplyAuthLine(Account& account, const std::string& key, const std::string& value, int lineNumber,
                   std::string& problem);

// Why an OAuth2 account cannot sign in as written (no client id, a provider
// nobody knows, a custom one without its URLs or scope), naming the keys of
// account number n; empty when it can, and for a password account.
std::string OAuthProblem(const Account& account, int n);

// "password", "oauth2": as the settings spell them.
const char* AuthName(Auth auth);

} // namespace accounts
