#include "net/socket/Powersock.h"

#include <QThread>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/Application.h"
#include "platform/Wait.h"

namespace sock = platform::sock;

namespace {

struct ErrorText {
    int number;
    const char* text;
};

constexpr ErrorText WinsockMessage[] = {
    {10004, "Interrupted system call"}, {10009, "Bad file number"}, {10013, "Permission denied"},
    {10014, "Bad address"}, {10022, "Invalid argument"}, {10024, "Too many open files"},
    {10035, "Operation would block"}, {10036, "Operation now in progress"},
    {10037, "Operation already in progress"}, {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"}, {10040, "Message too long"},
    {10041, "Wrong protocol type for socket"}, {10042, "Bad protocol option"},
    {10043, "Protocol not supported"}, {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"}, {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"}, {10048, "Address already in use"},
    {10049, "Can't assign requested address"}, {10050, "Network is down"}, {10051, "Network is unreachable"},
    {10052, "Network dropped connection or reset"}, {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"}, {10055, "No buffer space available"},
    {10056, "Socket is already connected"}, {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"}, {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"}, {10061, "Connection refused"}, {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"}, {10064, "Host is down"}, {10065, "No route to Host"},
    {10066, "Directory not empty"}, {10067, "Too many processes"}, {10068, "Too many users"},
    {10069, "Disc quota exceeded"}, {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"}, {10091, "Network subsystem is unavailable"},
    {10092, "Incompatible version of WINSOCK.DLL"}, {10093, "Successful WSAStartup not yet performed"},
    {11001, "Host not found"}, {11002, "Non-Authoritative Host not found"},
    {11003, "Non-Recoverable error: FORMERR, REFUSED, NOTIMP"},
    {11004, "Valid name, no data record of requested type"},
};
static_assert(std::size(WinsockMessage) == 50);

// Components holding a start-up of the socket service.
std::mutex userCountLock;
int WinsockUserCount = 0;

std::string Version(std::uint16_t word)
{
    return std::to_string(word & 0xFF) + "." + std::to_string(word >> 8);
}

constexpr std::size_t kReceiveChunk = 64 * 1024;

} // namespace

// ---------------------------------------------------------------- timer

TThreadTimer::TThreadTimer(TComponent* owner)
    : TComponent(owner), timerWindow_(std::make_unique<TMessageWindow>([this](TMessage& m) { Wndproc(m); }))
{
}

TThreadTimer::~TThreadTimer()
{
    MarkDestroying();
    enabled_ = false;
    UpdateTimer();
}

void TThreadTimer::SetInterval(std::uint32_t milliseconds)
{
    if (milliseconds == interval_)
        return;
    interval_ = milliseconds;
    UpdateTimer();
}

void TThreadTimer::SetEnabled(bool on)
{
    if (on == enabled_)
        return;
    enabled_ = on;
    UpdateTimer();
}

void TThreadTimer::SetOnTimer(TNotifyEvent handler)
{
    onTimer_ = std::move(handler);
    UpdateTimer();
}

void TThreadTimer::Timer()
{
    if (onTimer_)
        onTimer_(this);
}

void TThreadTimer::UpdateTimer()
{
    timerWindow_->KillTimer(1);
    if (interval_ != 0 && enabled_ && onTimer_)
        timerWindow_->SetTimer(1, static_cast<int>(std::min<std::uint32_t>(interval_, INT32_MAX)));
}

void TThreadTimer::Wndproc(TMessage& message)
{
    if (message.Msg == WM_TIMER)
        Guarded([this] { Timer(); });
}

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

void TPowersock::NewSocket(bool resetOnClose)
{
    socketHandle_ = sock::Socket();
    if (socketHandle_ == sock::INVALID_SOCKET) {
        ErrorManager(sock::WSAEWOULDBLOCK);
        throw ESockError(SocketErrorStr(static_cast<std::uint16_t>(lastErrorNo_)));
    }
    if (resetOnClose)
        sock::SetLingerReset(socketHandle_);
    sock::AsyncSelect(socketHandle_, NotifyWindow(), SocketNotifyMessage, kSocketEvents);
}

int TPowersock::Close(sock::SOCKET handle)
{
    StatusMessage(8, "Closing Socket");
    return sock::CloseSocket(handle);
}

void TPowersock::RequestCloseSocket()
{
    StatusMessage(4, "Request Close Socket");
    isConnected_ = false;
    rxHead_ = rxTail_ = 0;
    if (socketHandle_ == sock::INVALID_SOCKET)
        return;
    if (Close(socketHandle_) != 0) {
        ErrorManager(sock::WSAEWOULDBLOCK);
        return;
    }
    socketHandle_ = sock::INVALID_SOCKET;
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
    // A notification about a socket this component has closed since.
    if (message.Msg == SocketNotifyMessage && static_cast<sock::SOCKET>(message.WParam) != socketHandle_)
        return;
    FLastEventOk = HiWord(message.LParam) == 0;
    try {
        if (message.Msg == SocketNotifyMessage) {
            switch (LoWord(message.LParam)) {
            case sock::FD_READ:
                ++inputEvents_;
                if (OnDataArrival) {
                    try {
                        OnDataArrival(this);
                    } catch (...) {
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
                isConnected_ = true;
                if (!Destroying() && OnDisconnect)
                    OnDisconnect(this);
            }
        }
    } catch (...) {
        // A notification never fails.
    }
}

// ---------------------------------------------------------------- status and errors

void TPowersock::ReportStatus(std::string_view status)
{
    try {
        lastStatus_.assign(status);
        if (!Destroying() && OnStatus)
            OnStatus(this, lastStatus_);
    } catch (...) {
    }
}

std::string TPowersock::ErrorManager(std::uint16_t ignoreError)
{
    const int error = sock::WSAGetLastError();
    lastErrorNo_ = error;
    if (error != ignoreError && error > 10000) {
        const std::string message = SocketErrorStr(static_cast<std::uint16_t>(error));
        if (OnSocketError)
            OnSocketError(this, static_cast<std::uint16_t>(error), message);
        throw ESockError(message);
    }
    return {};
}

std::string TPowersock::SocketErrorStr(std::uint16_t errorNo)
{
    StatusMessage(8, "Looking Up Error Message");
    if (errorNo == 0)
        return {};
    for (const auto& row : WinsockMessage) {
        if (row.number == errorNo)
            return std::to_string(errorNo) + ":" + row.text;
    }
    return "Unknown Error No. " + std::to_string(errorNo);
}

void TPowersock::SetWSAError(std::uint16_t errorNo, std::string errorMsg)
{
    StatusMessage(8, "Setting Winsock Error");
    lastErrorNo_ = errorNo;
    if (errorMsg.empty())
        errorMsg = SocketErrorStr(errorNo);
    sock::WSASetLastError(errorNo);
    if (OnSocketError)
        OnSocketError(this, static_cast<std::uint16_t>(lastErrorNo_), errorMsg);
}

std::int32_t TPowersock::GetLastErrorNo()
{
    StatusMessage(8, "Getting LastError Number");
    return lastErrorNo_;
}

void TPowersock::SetLastErrorNo(std::int32_t errorNo)
{
    StatusMessage(8, "Setting LastError Number");
    lastErrorNo_ = errorNo;
}

// ---------------------------------------------------------------- connection

void TPowersock::Connect()
{
    StatusMessage(8, "Connecting");
    FCancelRequested = false;
    if (isConnected_)
        throw ESockError("Already connected");
    int attempts = 0;
    for (;;) {
        try {
            ResolveRemoteHost();
        } catch (const ESockError& e) {
            const std::string text = e.what();
            if (text == "Host Lookup Timed Out" || text == "Host Lookup Canceled")
                throw;
        }
        if (remoteAddress_.address != 0)
            break;
        if (attempts > 0 || !OnInvalidHost)
            throw ESockError("Null Remote Address");
        bool handled = false;
        OnInvalidHost(handled);
        if (!handled)
            throw ESockError("Null Remote Address");
        ++attempts;
    }
    remoteAddress_.family = 2;
    const std::uint16_t port = RelayHost.empty() ? static_cast<std::uint16_t>(Port & 0xFFFF) : RelayPort;
    remoteAddress_.port = static_cast<std::uint16_t>((port >> 8) | (port << 8));
    FAsyncDone = false;
    FLastEventOk = true;
    // A replacement socket that could not be made is made now.
    if (socketHandle_ == sock::INVALID_SOCKET)
        NewSocket(false);
    if (sock::Connect(socketHandle_, remoteAddress_.address, port) != 0)
        ErrorManager(sock::WSAEWOULDBLOCK);
    TimerOn();
    ArmTimer();
    platform::WaitUntil([this] { return isConnected_ || FTimedOut || FCancelRequested || !FLastEventOk; });
    TimerOff();
    if (!FTimedOut && !FCancelRequested && FLastEventOk)
        return;
    if (OnConnectionFailed)
        OnConnectionFailed(this);
    if (FTimedOut)
        throw ESockError("Connection Timed out");
    if (FCancelRequested)
        throw ESockError("Connection Canceled");
    throw ESockError("Connection Failed");
}

void TPowersock::ResolveRemoteHost()
{
    StatusMessage(8, "Resolve Host");
    const std::string name = RelayHost.empty() ? Host : RelayHost;
    if (name.size() > kMaxLine || name.find('\0') != std::string::npos) {
        remoteAddress_.address = 0;
        throw ESockError("Host Lookup Failed");
    }
    const std::uint32_t quad = sock::InetAddr(name);
    if (quad != 0xFFFFFFFFu) {
        remoteAddress_.address = quad;
        return;
    }
    remoteAddress_.address = 0;
    TimerOn();
    FAsyncDone = false;
    lookupRequest_ = sock::AsyncGetHostByName(NotifyWindow(), LookupDoneMessage, name);
    if (lookupRequest_ == 0) {
        // No completion will come: a lookup that cannot start has failed.
        FAsyncDone = true;
        FLastEventOk = false;
    }
    ArmTimer();
    platform::WaitUntil([this] { return FAsyncDone || FTimedOut || FCancelRequested; });
    TimerOff();
    const std::uintptr_t request = lookupRequest_;
    lookupRequest_ = 0;
    if (FTimedOut)
        throw ESockError("Host Lookup Timed Out");
    if (FCancelRequested)
        throw ESockError("Host Lookup Canceled");
    if (!FLastEventOk)
        throw ESockError("Host Lookup Failed");
    const auto address = sock::TakeLookupResult(request);
    if (!address)
        throw ESockError("Host Lookup Failed");
    remoteAddress_.address = *address;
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

// ---------------------------------------------------------------- I/O

namespace {
// Stops the time-out timer on every way out of a timed operation.
template <class Off>
struct TimerGuard {
    Off off;
    ~TimerGuard() { off(); }
};
template <class Off>
TimerGuard(Off) -> TimerGuard<Off>;
} // namespace

void TPowersock::SendBuffer(const char* value, std::uint16_t length)
{
    StatusMessage(4, "Sending Buffer");
    TimerOn();
    TimerGuard guard{[this] { TimerOff(); }};
    if (!FCancelRequested) {
        std::size_t total = length;
        if (total == 0) {
            total = ::strnlen(value, kMaxLine);
            if (total >= kMaxLine)
                throw ESockError("Send buffer too long");
        }
        std::size_t remaining = total;
        while (remaining > 0 && !FCancelRequested) {
            const long n = sock::Send(socketHandle_, value + (total - remaining), remaining);
            if (n == 0)
                break;
            if (n > 0) {
                remaining -= static_cast<std::size_t>(n);
                continue;
            }
            ErrorManager(sock::WSAEWOULDBLOCK);
            // The kernel takes no more for now: wait until it does, for the
            // time-out or for a cancel, instead of trying again at once.
            ArmTimer();
            sock::WaitWritable(socketHandle_, [this] { return FCancelRequested || FTimedOut; });
        }
    }
    ThrowIfCancelled("Socket send aborted");
}

void TPowersock::Write(std::string_view value)
{
    StatusMessage(8, "Write");
    const std::size_t nul = value.find('\0');
    if (nul != std::string_view::npos)
        value = value.substr(0, nul);
    if (value.size() >= kMaxLine)
        throw ESockError("Send buffer too long");
    if (!value.empty())
        SendBuffer(value.data(), static_cast<std::uint16_t>(value.size()));
    else
        SendBuffer("", 0);
}

void TPowersock::Writeln(std::string_view value)
{
    StatusMessage(8, "Writeln");
    Write(std::string(value) + "\r\n");
}

TPowersock::Fill TPowersock::FillBuffer()
{
    // Room for a full chunk behind the bytes held: a line of up to
    // kMaxLine bytes always fits.
    if (rx_.size() - rxTail_ < kReceiveChunk) {
        std::memmove(rx_.data(), rx_.data() + rxHead_, Buffered());
        rxTail_ -= rxHead_;
        rxHead_ = 0;
    }
    const long n = sock::Recv(socketHandle_, rx_.data() + rxTail_, std::min(kReceiveChunk, rx_.size() - rxTail_));
    rxTail_ += static_cast<std::size_t>(std::max(n, 0L));
    if (n > 0)
        return Fill::Got;
    if (n == 0)
        return Fill::Closed;
    const int error = sock::WSAGetLastError();
    if (error == sock::WSAENOTCONN || error == sock::WSAEBADF || error == sock::WSAENOTSOCK) {
        lastErrorNo_ = sock::WSAENOTCONN;
        return Fill::NotConnected;
    }
    ErrorManager(sock::WSAEWOULDBLOCK);
    return Fill::WouldBlock;
}

std::string TPowersock::TakeBuffered(std::size_t count)
{
    count = std::min(count, Buffered());
    std::string out(rx_.data() + rxHead_, count);
    DropBuffered(count);
    return out;
}

void TPowersock::DropBuffered(std::size_t count)
{
    rxHead_ += std::min(count, Buffered());
    if (rxHead_ == rxTail_)
        rxHead_ = rxTail_ = 0;
}

bool TPowersock::ReceiveMore()
{
    const unsigned seen = inputEvents_;
    const Fill fill = FillBuffer();
    if (fill == Fill::Closed || fill == Fill::NotConnected)
        return false;
    if (fill == Fill::WouldBlock) {
        ArmTimer();
        platform::WaitUntil([&] { return FCancelRequested || inputEvents_ != seen; });
    }
    return true;
}

void TPowersock::ThrowIfCancelled(const char* text)
{
    if (!FCancelRequested)
        return;
    FCancelRequested = false; // a cancel ends one operation
    throw EAbortError(text);
}

std::string TPowersock::ReadLn()
{
    StatusMessage(8, "ReadLn");
    TimerOn();
    TimerGuard guard{[this] { TimerOff(); }};
    std::size_t scanned = 0;
    std::size_t lineLength = 0;
    for (;;) {
        // A close handled during the wait may have emptied the buffer.
        scanned = std::min(scanned, Buffered());
        const char* start = rx_.data() + rxHead_;
        if (const void* lf = std::memchr(start + scanned, '\n', Buffered() - scanned)) {
            lineLength = static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
            break;
        }
        scanned = Buffered();
        if (scanned >= kMaxLine)
            throw ESockError("Line too long");
        if (!ReceiveMore()) {
            // What came of an unfinished line is not a line.
            DropBuffered(Buffered());
            return {};
        }
        if (FCancelRequested)
            break;
    }
    ThrowIfCancelled("Socket readln aborted");
    return TakeBuffered(std::min(lineLength, kMaxLine));
}

std::string TPowersock::Read(std::uint16_t count)
{
    StatusMessage(8, "Read( " + std::to_string(count) + " )");
    std::size_t wanted = count;
    if (wanted == 0) {
        if (Buffered() == 0)
            FillBuffer();
        wanted = std::min<std::size_t>(Buffered(), kMaxLine - 1);
    } else {
        while (Buffered() < wanted && !FCancelRequested) {
            if (!ReceiveMore())
                return {};
        }
    }
    ThrowIfCancelled("Socket send aborted");
    return TakeBuffered(wanted);
}

std::string TPowersock::Transaction(std::string_view command)
{
    StatusMessage(8, "Transaction");
    lastReplyCode_ = 0;
    Writeln(command);
    lastReply_ = ReadLn();
    if (!lastReply_.empty()) {
        StatusMessage(1, lastReply_);
        std::size_t digits = 0;
        while (digits < lastReply_.size() && digits < 10 && lastReply_[digits] >= '0' && lastReply_[digits] <= '9')
            ++digits;
        if (digits > 0) {
            const long long code = std::stoll(lastReply_.substr(0, digits));
            if (code > 32767)
                throw ESockError("Reply code out of range");
            lastReplyCode_ = static_cast<std::int16_t>(code);
        }
    }
    return lastReply_;
}

bool TPowersock::DataAvailable()
{
    StatusMessage(8, "Data Available");
    if (Buffered() > 0)
        return true;
    char scratch = 0;
    return sock::Recv(socketHandle_, &scratch, 1, true) == 1;
}

void TPowersock::ClearInput()
{
    StatusMessage(8, "Clearing Input");
    const std::size_t fromBuffer = std::min(Buffered(), kMaxLine);
    DropBuffered(fromBuffer);
    if (fromBuffer < kMaxLine) {
        std::string scratch(kMaxLine - fromBuffer, '\0');
        sock::Recv(socketHandle_, scratch.data(), scratch.size());
    }
}

// ---------------------------------------------------------------- words

std::string NthWord(std::string_view text, char delimiter, std::int32_t number)
{
    std::string word;
    std::int32_t count = 0;
    for (char c : text) {
        if (c == delimiter) {
            if (++count == number)
                break;
        } else if (count == number - 1) {
            word += c;
        }
    }
    return word;
}

std::int32_t NthPos(std::string_view text, char delimiter, std::int32_t number)
{
    std::int32_t count = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t position = 1; position <= length; ++position) {
        if (text[static_cast<std::size_t>(position - 1)] == delimiter && ++count == number)
            return position < length ? position : length + 1;
    }
    return length + 1;
}
