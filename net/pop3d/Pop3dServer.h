#pragma once
// TPop3dServer: a TNMGeneralServer whose Serve speaks POP3 (Session) on
// each accepted connection.
//
// Set the settings below before Loaded(); serving threads read them and
// they must not change while the server listens. Each session's replies go
// out through the serving component's sends, bounded by the idle time-out;
// a client that says nothing for IdleTimeout is sent "-ERR Disconnected for
// inactivity" and closed, one not logged in LoginTimeout after its
// connection is closed likewise, and when the listener is destroyed every
// session is sent "-ERR [SYS/TEMP] Server shutting down" and ends without
// deleting anything. A connection beyond the Guard's caps (per address, in
// all) is sent "-ERR [SYS/TEMP]" and closed at once, as is a session not
// logged in whose place the Guard gives to a newer one.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "net/pop3d/Accounts.h"
#include "net/pop3d/Guard.h"
#include "net/pop3d/Session.h"
#include "net/socket/Server.h"

class TPop3dServer : public TNMGeneralServer {
public:
    explicit TPop3dServer(TComponent* owner);
    // Ends the sessions before the settings they were made from go.
    ~TPop3dServer() override;

    std::shared_ptr<const pop3d::Accounts> Accounts;
    std::chrono::milliseconds IdleTimeout{600'000};
    std::chrono::milliseconds LoginTimeout{30'000};
    std::chrono::milliseconds AuthDelay = pop3d::Session::kDefaultAuthDelay;
    // Shared by every session; none: no caps and no pacing across sessions.
    std::shared_ptr<pop3d::Guard> Guard;
    // Lines for whoever runs the server; called on serving threads, at
    // the same time from several.
    std::function<void(std::string_view)> OnNotice;

    void Serve() override;

protected:
    std::unique_ptr<TNMGeneralServer> NewServingComponent() override;

private:
    class SocketWire;
};
