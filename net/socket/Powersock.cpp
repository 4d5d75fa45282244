#include "net/socket/Powersock.h"

#include <QThread>

#include <mutex>

#include "platform/Application.h"
#include "platform/Wait.h"

namespace sock = platform::sock;

namespace {

// Components holding a start-up of the socket service.
std::mutex userCountLock;
int WinsockUserCount = 0;

std::string Version(std::uint16_t word)
{
    return std::to_string(word & 0xFF) + "." + std::to_string(word >> 8);
}

} // namespace

// ---------------------------------------------------------------- life

TPowersock::TPowersock(TComponent* owner) : TComponent(owner), thread_(QThread::currentThread())
{
    StatusMessage(8, "Create");
    notifyWindow_ = std::make_unique<TMessageWindow>([this](TMessage& m) { Wndproc(m); });
    timeOutTimer_ = Make<TThreadTimer>();
    timeOutTimer_->SetEnabled(false);
    timeOutTimer_->SetOnTimer([this](TComponent* s) { TimerFired(s); });
    InitWinsock();
}

TPowersock::~TPowersock()
{
    MarkDestroying();
    StatusMessage(8, "Destroy");
    // Only this class's Abort can run here; a descendant aborts in its own
    // destructor.
    try {
        TPowersock::Abort();
        Cancel();
    } catch (...) {
    }
    timeOutTimer_->SetOnTimer(nullptr);
    notifyWindow_.reset();
    FShuttingDown = true;
    if (!Designing()) {
        try {
            RequestCloseSocket();
        } catch (...) {
        }
        std::lock_guard lock(userCountLock);
        if (--WinsockUserCount == 0)
            sock::WSACleanup();
    }
}

void TPowersock::InitWinsock()
{
    StatusMessage(8, "Initializing Winsock");
    if (Designing())
        return;
    std::lock_guard lock(userCountLock);
    if (++WinsockUserCount == 1) {
        sock::WSAStartup(0x0101, winsockData_);
        winsockReport_.Add("Version= " + Version(winsockData_.wVersion));
        winsockReport_.Add("High Version= " + Version(winsockData_.wHighVersion));
        winsockReport_.Add("Description= " + winsockData_.szDescription);
        winsockReport_.Add("System= " + winsockData_.szSystemStatus);
        winsockReport_.Add("Max Sockets= " + std::to_string(winsockData_.iMaxSockets));
        winsockReport_.Add("Max Udp pack size= " + std::to_string(winsockData_.iMaxUdpDg));
    }
    try {
        NewSocket(true);
    } catch (...) {
        if (--WinsockUserCount == 0)
            sock::WSACleanup();
        throw ESockError("Initializaton of windows sockets failed");
    }
}

void TPowersock::NewSocket(bool resetOnClose, sock::IpAddress::Family family)
{
    socketHandle_ = sock::Socket(family);
    socketFamily_ = family;
    if (socketHandle_ == sock::INVALID_SOCKET) {
        ErrorManager(sock::WSAEWOULDBLOCK);
        RaiseSocketError(lastErrorNo_);
    }
    if (resetOnClose)
        sock::SetLingerReset(socketHandle_);
    registration_ = sock::AsyncSelect(socketHandle_, NotifyWindow(), SocketNotifyMessage, kSocketEvents);
    UsePlainTransport();
    pendingPosted_ = false;
}

void TPowersock::UsePlainTransport()
{
    transport_ = std::make_unique<TPlainTransport>(socketHandle_);
    socketless_ = false;
}

int TPowersock::Close(sock::SOCKET handle)
{
    StatusMessage(8, "Closing Socket");
    return sock::CloseSocket(handle);
}

void TPowersock::DropFailedSocket()
{
    // The failed attempt's socket keeps its error state: reused, the next
    // Connect read that error ("10053:Software caused connection abort")
    // instead of its own outcome. It is replaced by a fresh one.
    rx_.Clear();
    if (socketHandle_ == sock::INVALID_SOCKET)
        return;
    sock::CloseSocket(socketHandle_);
    socketHandle_ = sock::INVALID_SOCKET;
    registration_ = 0;
    UsePlainTransport();
    try {
        NewSocket(false);
    } catch (const ESockError&) {
        // Connect makes it when it can.
    }
}

void TPowersock::UseFamily(sock::IpAddress::Family family)
{
    // An unconnected socket of the other family is swapped for one of this
    // family; the replacement closes gracefully, as every later socket does.
    if (socketHandle_ != sock::INVALID_SOCKET && socketFamily_ == family)
        return;
    if (socketHandle_ != sock::INVALID_SOCKET) {
        sock::CloseSocket(socketHandle_);
        socketHandle_ = sock::INVALID_SOCKET;
        registration_ = 0;
        UsePlainTransport();
    }
    NewSocket(false, family);
}

void TPowersock::RequestCloseSocket()
{
    StatusMessage(4, "Request Close Socket");
    isConnected_ = false;
    rx_.Clear();
    if (socketHandle_ == sock::INVALID_SOCKET)
        return;
    try {
        // A goodbye said must reach the peer: no reset behind it.
        if (transport_->Close())
            sock::SetGracefulClose(socketHandle_);
    } catch (...) {
        // A goodbye that fails changes nothing: the socket closes anyway.
    }
    // Closes directly: "Closing Socket" belongs to an explicit Close only.
    if (sock::CloseSocket(socketHandle_) != 0) {
        ErrorManager(sock::WSAEWOULDBLOCK);
        return;
    }
    socketHandle_ = sock::INVALID_SOCKET;
    registration_ = 0;
    // Nothing may reach the closed descriptor, whose number the next socket
    // of any thread may get.
    UsePlainTransport();
    if (!Destroying() && OnDisconnect)
        OnDisconnect(this);
    // The replacement closes gracefully: only the first socket resets. An
    // OnDisconnect handler that connected again has made one already.
    if (!FShuttingDown && socketHandle_ == sock::INVALID_SOCKET)
        NewSocket(false);
}

void TPowersock::Wndproc(TMessage& message)
{
    if (message.Msg < SocketNotifyMessage)
        return;
    // A lookup answer for an earlier request (abandoned by time-out or
    // cancel) must not be taken for the one running now.
    if (message.Msg == LookupDoneMessage && LoWord(message.LParam) != sock::FD_ACCEPT &&
        message.WParam != lookupRequest_) {
        sock::TakeLookupResult(message.WParam);
        return;
    }
    // A notification of a registration this component has closed since;
    // its descriptor number may already belong to the current socket.
    if (message.Msg == SocketNotifyMessage && (registration_ == 0 || message.WParam != registration_))
        return;
    FLastEventOk = HiWord(message.LParam) == 0;
    lastEventError_ = HiWord(message.LParam);
    try {
        if (message.Msg == SocketNotifyMessage) {
            switch (LoWord(message.LParam)) {
            case sock::FD_READ:
                pendingPosted_ = false;
                ++inputEvents_;
                if (OnDataArrival) {
                    try {
                        OnDataArrival(this);
                    } catch (...) {
                        Application().HandleException(std::current_exception());
                    }
                }
                break;
            case sock::FD_ACCEPT:
                isConnected_ = true;
                if (OnIncomingConnection)
                    OnIncomingConnection(this);
                break;
            case sock::FD_CONNECT:
                if (FLastEventOk) {
                    isConnected_ = true;
                    if (OnConnect)
                        OnConnect(this);
                }
                break;
            case sock::FD_CLOSE:
                ++inputEvents_;
                if (!DataAvailable())
                    RequestCloseSocket();
                break;
            default:
                break;
            }
        } else if (message.Msg == LookupDoneMessage) {
            FAsyncDone = true;
            if (LoWord(message.LParam) == sock::FD_ACCEPT) {
                // Listen(true)'s accept, which ends a waiting Accept. That mode
                // has no OnIncomingConnection: OnDisconnect is the one event it
                // tells its owner by, the component's rule since its first
                // version.
                isConnected_ = true;
                if (!Destroying() && OnDisconnect)
                    OnDisconnect(this);
            }
        }
    } catch (...) {
        // A notification never fails; a handler's failure is reported.
        Application().HandleException(std::current_exception());
    }
}

// ---------------------------------------------------------------- connection

void TPowersock::Connect()
{
    StatusMessage(8, "Connecting");
    FCancelRequested = false;
    if (isConnected_)
        throw ESockError("Already connected");
    if (startOn_) {
        ConnectOnTransport();
        return;
    }
    int attempts = 0;
    int lookupError = 0; // the resolver's reason, kept for the failure
    for (;;) {
        try {
            ResolveRemoteHost();
        } catch (const ESockError& e) {
            if (e.Kind() == TSockErrorKind::TimeOut || e.Kind() == TSockErrorKind::Cancelled)
                throw;
            lookupError = e.ErrorNo();
        }
        if (!candidates_.empty())
            break;
        if (attempts > 0 || !OnInvalidHost)
            throw ESockError("Null Remote Address", TSockErrorKind::Lookup, lookupError);
        bool handled = false;
        OnInvalidHost(handled);
        if (!handled)
            throw ESockError("Null Remote Address", TSockErrorKind::Lookup, lookupError);
        ++attempts;
    }
    remoteAddress_.family = 2;
    const std::uint16_t port = RelayHost.empty() ? static_cast<std::uint16_t>(Port & 0xFFFF) : RelayPort;
    remoteAddress_.port = static_cast<std::uint16_t>((port >> 8) | (port << 8));
    // The addresses in the resolver's order, all within one time-out: one
    // that refuses or cannot be reached hands over to the next.
    TimerOn();
    for (std::size_t next = 0;; ++next) {
        const bool last = next + 1 == candidates_.size();
        remoteIp_ = candidates_[next];
        remoteAddress_.address = remoteIp_.V4();
        FAsyncDone = false;
        FLastEventOk = true;
        lastEventError_ = 0;
        try {
            // Also makes a replacement socket that could not be made before.
            UseFamily(remoteIp_.family);
            if (sock::Connect(socketHandle_, remoteIp_, port) != 0)
                ErrorManager(sock::WSAEWOULDBLOCK);
        } catch (const ESockError&) {
            if (last) {
                TimerOff();
                throw;
            }
            DropFailedSocket();
            continue;
        }
        ArmTimer();
        platform::WaitUntil([this] { return isConnected_ || FTimedOut || FCancelRequested || !FLastEventOk; });
        if (!FTimedOut && !FCancelRequested && FLastEventOk) {
            TimerOff();
            return;
        }
        if (FTimedOut || FCancelRequested || last)
            break;
        DropFailedSocket();
    }
    TimerOff();
    if (OnConnectionFailed)
        OnConnectionFailed(this);
    DropFailedSocket();
    if (FTimedOut)
        throw ESockError("Connection Timed out", TSockErrorKind::TimeOut);
    if (FCancelRequested)
        throw ESockError("Connection Canceled", TSockErrorKind::Cancelled);
    throw ESockError("Connection Failed", TSockErrorKind::Refused, lastEventError_);
}

void TPowersock::StartOn(std::unique_ptr<TTransport> transport)
{
    startOn_ = std::move(transport);
}

void TPowersock::ConnectOnTransport()
{
    // The socket stays, unconnected: its registration carries the read
    // notifications of bytes the transport holds.
    if (socketHandle_ == sock::INVALID_SOCKET)
        NewSocket(false);
    rx_.Clear();
    transport_ = std::move(startOn_);
    socketless_ = true;
    pendingPosted_ = false;
    isConnected_ = true;
    if (!OnConnect)
        return;
    try {
        OnConnect(this);
    } catch (...) {
        // As from the connect notification: the handler's failure is reported.
        Application().HandleException(std::current_exception());
    }
}

void TPowersock::ResolveRemoteHost()
{
    StatusMessage(8, "Resolve Host");
    const std::string name = RelayHost.empty() ? Host : RelayHost;
    candidates_.clear();
    remoteAddress_.address = 0;
    if (name.size() > kMaxLine || name.find('\0') != std::string::npos)
        throw ESockError("Host Lookup Failed", TSockErrorKind::Lookup);
    // A dotted quad or an IPv6 literal ("::1", "[::1]") is no name to look
    // up; 0.0.0.0 is no address at all.
    if (const auto literal = sock::ParseAddress(name)) {
        remoteIp_ = *literal;
        remoteAddress_.address = literal->V4();
        if (literal->family == sock::IpAddress::Family::V6 || literal->V4() != 0)
            candidates_.push_back(*literal);
        return;
    }
    TimerOn();
    FAsyncDone = false;
    lookupRequest_ = sock::AsyncGetHostByName(NotifyWindow(), LookupDoneMessage, name);
    if (lookupRequest_ == 0) {
        // No completion will come: a lookup that cannot start has failed.
        FAsyncDone = true;
        FLastEventOk = false;
        lastEventError_ = sock::WSAGetLastError();
    }
    ArmTimer();
    platform::WaitUntil([this] { return FAsyncDone || FTimedOut || FCancelRequested; });
    TimerOff();
    const std::uintptr_t request = lookupRequest_;
    lookupRequest_ = 0;
    if (FTimedOut)
        throw ESockError("Host Lookup Timed Out", TSockErrorKind::TimeOut);
    if (FCancelRequested)
        throw ESockError("Host Lookup Canceled", TSockErrorKind::Cancelled);
    if (!FLastEventOk)
        throw ESockError("Host Lookup Failed", TSockErrorKind::Lookup, lastEventError_);
    candidates_ = sock::TakeLookupResult(request);
    if (candidates_.empty())
        throw ESockError("Host Lookup Failed", TSockErrorKind::Lookup);
    remoteIp_ = candidates_.front();
    remoteAddress_.address = remoteIp_.V4();
    if (OnHostResolved)
        OnHostResolved(this);
}

void TPowersock::Disconnect()
{
    StatusMessage(8, "Disconnecting");
    RequestCloseSocket();
}

void TPowersock::CertifyConnect()
{
    StatusMessage(8, "Checking Connection");
    int tries = 0;
    while (!isConnected_) {
        if (tries > 0 || !OnConnectionRequired)
            throw Exception("Not Connected");
        bool handled = false;
        OnConnectionRequired(handled);
        if (!handled)
            throw Exception("Not Connected");
        ++tries;
    }
}

void TPowersock::Cancel()
{
    if (QThread::currentThread() != thread_) {
        // From another thread only the flag is touched (status texts and
        // handlers belong to the component's thread), then its wait is woken.
        FCancelRequested = true;
        platform::WakeThread(thread_);
        return;
    }
    StatusMessage(8, "Canceling");
    FCancelRequested = true;
}

void TPowersock::Abort()
{
    StatusMessage(8, "Abort");
    Cancel();
}

void TPowersock::TimerOn()
{
    StatusMessage(8, "Timer On");
    if (TimeOut < 0)
        throw Exception("Invalid TimeOut");
    FTimedOut = false;
    // The platform timer is set only when the operation first has to wait,
    // a few microseconds later at most: an operation whose data is already
    // at hand costs no timer at all.
    timerRunning_ = true;
}

void TPowersock::ArmTimer()
{
    if (!timerRunning_ || TimeOut == 0 || timeOutTimer_->Enabled())
        return;
    timeOutTimer_->SetInterval(static_cast<std::uint32_t>(TimeOut));
    timeOutTimer_->SetEnabled(true);
}

void TPowersock::TimerOff()
{
    StatusMessage(8, "Timer Off");
    timerRunning_ = false;
    timeOutTimer_->SetEnabled(false);
}

void TPowersock::TimerFired(TComponent*)
{
    StatusMessage(8, "Timer Triggered");
    TimerOff();
    FTimedOut = true;
    FAsyncDone = true;
    Abort();
}

// ---------------------------------------------------------------- transport

void TPowersock::StartTransport(const TTransportWrap& wrap)
{
    if (!isConnected_)
        RaiseSocketError(sock::WSAENOTCONN);
    if (!rx_.Empty() || transport_->HasPending())
        throw ESockError("Data received before the transport switch", TSockErrorKind::Protocol);
    transport_ = wrap(std::move(transport_));
    TimedScope timed(*this);
    while (!FCancelRequested) {
        const unsigned seen = inputEvents_;
        const TTransport::Result result = transport_->Start();
        if (result.status == TTransport::Result::Done)
            break;
        if (result.status == TTransport::Result::Closed)
            RaiseSocketError(sock::WSAENOTCONN);
        if (result.status == TTransport::Result::Error)
            RaiseSocketError(result.error);
        WaitForTransport(result.want, seen);
    }
    if (FCancelRequested) {
        FCancelRequested = false;
        throw EAbortError("Socket handshake aborted", FTimedOut ? TSockErrorKind::TimeOut : TSockErrorKind::Cancelled);
    }
}

void TPowersock::WaitForTransport(TTransport::Want want, unsigned seen)
{
    ArmTimer();
    if (want == TTransport::Want::Write) {
        const auto stop = [this] { return FCancelRequested || FTimedOut; };
        // Without a socket nothing tells that the transport takes bytes again.
        if (socketless_)
            platform::WaitUntil(stop);
        else
            sock::WaitWritable(socketHandle_, stop);
        return;
    }
    platform::WaitUntil([&] { return FCancelRequested || inputEvents_ != seen || transport_->HasPending(); });
}
