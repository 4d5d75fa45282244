/*
 * Runs one POP3 conversation per accepted connection, joining the socket component to
 * pop3d::Session. A serving component copies its settings from the listener; Serve then greets the
 * client and passes each line from ReadLn to the session, whose replies come back through
 * SocketWire to SendBuffer. A time-out or a cancel leaves that loop as an exception and is turned
 * into a last reply. The seat taken from Guard is held until Serve returns.
 */
#include "net/pop3d/Pop3dServer.h"

#include <algorithm>
#include <atomic>

#include "platform/Messages.h"
#include "platform/Wait.h"

namespace {

// A farewell must not hold a stopping server up for a whole idle time-out
// when the client reads nothing.
constexpr std::int32_t kFarewellTimeOutMs = 500;

} // namespace

class TPop3dServer::SocketWire : public pop3d::Wire {
public:
    explicit SocketWire(TPop3dServer& server) : server_(server) {}

    void Send(std::string_view bytes) override
    {
        // SendBuffer takes at most 65 535 bytes a call, NULs included.
        constexpr std::size_t kPiece = 60 * 1024;
        // 100,000 bytes go out as 61,440 and 38,560, so each length fits the 16-bit cast.
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
            const std::size_t length = std::min(kPiece, bytes.size() - at);
            server_.SendBuffer(bytes.data() + at, static_cast<std::uint16_t>(length));
        }
    }

    void Pause(std::chrono::milliseconds duration) override
    {
        bool done = false;
        TMessageWindow timer([&](TMessage& m) { done = m.Msg == WM_TIMER; });
        timer.SetTimer(1, static_cast<int>(duration.count()));
        // However the wait ends, the call returns normally and Session::Pass goes on to queue its
        // refusal.
        platform::WaitUntil([&] { return done || server_.FCancelRequested || server_.Stopping(); });
    }

private:
    TPop3dServer& server_;
};

TPop3dServer::TPop3dServer(TComponent* owner) : TNMGeneralServer(owner)
{
    // Accounts and Guard are shared with the listener, not duplicated. Where Listener() gives no
    // TPop3dServer, the defaults stay.
    if (auto* listener = dynamic_cast<TPop3dServer*>(Listener())) {
        Accounts = listener->Accounts;
        IdleTimeout = listener->IdleTimeout;
        LoginTimeout = listener->LoginTimeout;
        AuthDelay = listener->AuthDelay;
        Guard = listener->Guard;
        OnNotice = listener->OnNotice;
    }
}

TPop3dServer::~TPop3dServer()
{
    StopServing();
}

std::unique_ptr<TNMGeneralServer> TPop3dServer::NewServingComponent()
{
    return std::make_unique<TPop3dServer>(this);
}

void TPop3dServer::Serve()
{
    if (!Accounts)
        return;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point loginBy = Clock::now() + LoginTimeout;
    const auto toMs = [](std::chrono::milliseconds ms) {
        // A login deadline that has already passed gives a negative count, which becomes 1 ms.
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms.count(), 1, INT32_MAX));
    };
    TimeOut = toMs(IdleTimeout);
    SocketWire wire(*this);
    const std::string peer = GetRemoteIP();
    pop3d::Session session(*Accounts, wire, {AuthDelay, peer, Guard.get(), OnNotice});
    auto farewell = [&](pop3d::Session::Ending why) {
        TimeOut = std::min(TimeOut, kFarewellTimeOutMs);
        // This also runs inside the catch handlers below, where a failed send would otherwise
        // throw out of Serve. End has freed the mailbox before it sends.
        try {
            session.End(why);
        } catch (...) {
        }
    };
    // A newer session that takes this one's place cancels its wait.
    std::atomic<bool> evicted{false};
    // Declared after evicted and so destroyed before it: the callback given to Enter writes to
    // evicted by reference.
    pop3d::Guard::Seat seat;
    if (Guard && !(seat = Guard->Enter(peer, [this, &evicted] {
            evicted = true;
            Cancel();
        }))) {
        farewell(pop3d::Session::Ending::TooMany);
        return;
    }
    bool loginTimedOut = false;
    bool seated = false; // logged in as far as the guard knows
    try {
        session.Greet();
        for (;;) {
            if (session.CurrentState() == pop3d::Session::State::Authorization) {
                // Whichever comes first, the idle time-out or the login's.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(loginBy - Clock::now());
                // With the defaults, 30 s to log in against 600 s idle, the login deadline bounds
                // the wait. The flag records which limit was set, so the handler below can pick
                // the matching reply.
                loginTimedOut = left < IdleTimeout;
                TimeOut = toMs(std::min(left, IdleTimeout));
            } else {
                loginTimedOut = false;
                TimeOut = toMs(IdleTimeout);
            }
            const std::string line = ReadLn();
            if (line.empty())
                return; // the client has gone
            if (!session.Line(line))
                return;
            // A successful PASS moves the state on; seated makes sure the guard is told once.
            if (!seated && session.CurrentState() != pop3d::Session::State::Authorization) {
                seat.LoggedIn();
                seated = true;
            }
            // A stop need not interrupt a read, so it is looked for after each command as well as
            // in the handler below.
            if (Stopping()) {
                farewell(pop3d::Session::Ending::ShuttingDown);
                return;
            }
        }
    } catch (const EAbortError&) {
        // A cancel is the listener stopping or a newer session taking this
        // one's place; otherwise the time-out cut the wait.
        if (evicted)
            farewell(pop3d::Session::Ending::TooMany);
        else if (!FTimedOut || Stopping())
            farewell(pop3d::Session::Ending::ShuttingDown);
        else
            farewell(loginTimedOut ? pop3d::Session::Ending::LoginTimeout : pop3d::Session::Ending::IdleTimeout);
    } catch (const ESockError& e) {
        if (std::string_view(e.what()) == "Line too long")
            farewell(pop3d::Session::Ending::LineTooLong);
    }
}
