#pragma once
// Secrets in the desktop's keyring (the Secret Service on the session bus,
// through qtkeychain), under the service name "nostrel". Texts go in and
// come out as they are, byte for byte. Every call needs an event loop on
// the calling thread (QCoreApplication or better): the blocking calls wait
// in it, the asynchronous one calls back from it. A locked keyring is
// unlocked by the desktop's own prompt while the call waits.
//
// No secret is ever part of a failure's text.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace keyring {

struct Failure : std::runtime_error {
    enum class Kind {
        NoService, // no keyring on the session bus (or no session bus)
        Denied,    // the keyring stayed locked or the user refused
        NotFound,  // no entry of that name
        Other,
    };
    Failure(Kind k, const std::string& reason) : std::runtime_error(reason), kind(k) {}
    Kind kind;
};

// The entry's secret. Throws Failure.
std::string Read(const std::string& key);

// Stores secret as the entry's, replacing what it held. Throws Failure.
void Write(const std::string& key, const std::string& secret);

// Removes the entry; an entry that is not there is no failure. Throws
// Failure for the rest.
void Remove(const std::string& key);

// Reads the entry without waiting and later calls done on this thread from
// its event loop, never from inside ReadAsync: with the secret, or with
// none and the reason (a Failure's text). done must not throw.
void ReadAsync(const std::string& key, std::function<void(std::optional<std::string> secret, std::string reason)> done);

// Whether a keyring is on the session bus or can be started by it, asked
// now; the calls above fail with NoService when it is not.
bool Available();

// The name of an account's password entry: "login@host:port".
std::string PasswordKey(const std::string& login, const std::string& host, int port);

} // namespace keyring
