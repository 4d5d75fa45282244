#pragma once
// A Secret Service of the test's own: gnome-keyring-daemon on a private
// bus, its keyrings in a temporary folder, its login keyring made and
// unlocked with an empty password. Never the user's bus or keyrings.
#include <sys/types.h>

#include <optional>
#include <string>

#include "tests/support/PrivateBus.h"
#include "tests/support/TempFolder.h"

namespace testing_support {

class SecretService {
public:
    // Throws when the daemon does not come up on the bus in time.
    SecretService();
    ~SecretService();
    SecretService(const SecretService&) = delete;
    SecretService& operator=(const SecretService&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS of whoever should use it.
    const std::string& Address() const { return bus_.Address(); }

    // Makes it this process's session bus, for libsecret too: sets
    // DBUS_SESSION_BUS_ADDRESS (put back at destruction) and opens GLib's
    // session connection on it, told not to end the process when this bus
    // goes away (GLib's default for that connection). Call it once, before
    // anything in the process has used the session bus.
    void UseAsSessionBus();

private:
    PrivateBus bus_;
    TempFolder dir_{"nostrel-keyring"};
    pid_t pid_ = -1;
    std::optional<std::string> savedAddress_;
    void* glibBus_ = nullptr; // GDBusConnection*, kept out of this header
};

} // namespace testing_support
