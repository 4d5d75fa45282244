#pragma once
// Tells when checking should start again at once: after the machine
// resumed from a suspend (logind's PrepareForSleep(false) on the system
// bus) and when the network is reachable again (Qt's network information,
// where a backend for it exists). Without a system bus or a backend it
// never fires, and nothing fails.
#include <QDBusConnection>

#include <memory>
#include <optional>

#include "platform/Component.h"

class TWakeWatch : public TComponent {
public:
    // systemBus: where logind lives (none: no resume signal); network:
    // whether to follow Qt's network information.
    TWakeWatch(TComponent* owner, std::optional<QDBusConnection> systemBus, bool network);
    ~TWakeWatch() override;

    // Resumed, or the network came back; on the owner's thread.
    TNotifyEvent OnWake;

    // The entry points the signals call (the tests call them too).
    void PrepareForSleep(bool sleeping);
    void NetworkReachable(bool online);

private:
    class Receiver;
    std::optional<QDBusConnection> systemBus_;
    std::unique_ptr<Receiver> receiver_;
    bool wasOnline_ = true;
};
