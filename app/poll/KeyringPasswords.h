#pragma once
// The passwords of the accounts that keep theirs in the desktop's keyring
// (a Keyring line), read for whoever checks them: the window without
// waiting, the headless check and the tools waiting in the event loop. An
// account whose entry cannot be read (no keyring, a refusal, no entry) is
// no longer enabled and has the reason as its problem, so it fails with it
// while the others are checked. No password is ever part of a reason.
#include <functional>
#include <optional>
#include <string>

#include "app/accounts/Configuration.h"

class QObject;

namespace accounts {

// Reads every enabled keyring account's entry in turn.
void ReadKeyringPasswords(Configuration& config);

// Asks for every entry at once and calls done with the configuration from
// the event loop once the last has answered (on the next turn of the loop
// when none is needed), never from inside this call; not at all when
// context has gone by then.
void ReadKeyringPasswordsAsync(Configuration config, QObject* context, std::function<void(Configuration)> done);

// The keyring entry account n names: with a Keyring line, its login, host
// and port; none without the line or one of them. Accounts of one login on
// one server share their entry.
std::optional<std::string> KeyringEntry(const Configuration& config, int n);
// Whether an account other than n names the entry.
bool EntryShared(const Configuration& config, int n, const std::string& entry);

// True when some enabled account keeps its password in the keyring.
bool NeedsKeyring(const Configuration& config);

} // namespace accounts
