#pragma once
// TPowersock: one TCP connection whose operations return only when done.
//
// The socket is non-blocking throughout; readiness arrives as posted
// messages at the component's hidden notification window, and every wait
// (lookup, connect, line and counted reads, a send the kernel refuses)
// blocks in the thread's event loop until a notification, the time-out
// timer, a cancel or some other event wakes it. Other handlers of the
// application therefore run inside those waits and may call back into the
// component; they must not destroy it.
//
// Threads: a component is used on the thread that created it, which must
// run an event loop (the GUI thread, a QThread, or a plain thread that
// only waits through the component). Cancel() alone may be called from any
// thread: it wakes the owning thread so the running wait ends at once.
//
// Errors: every failure is an exception. ESockError carries the texts of
// the error table ("10061:Connection refused") or fixed texts such as
// "Connection Timed out"; EAbortError (an ESockError) marks a cancelled or
// timed-out send or read; "Not Connected" and "No Timer" are plain
// Exceptions. Handlers of status and notification events cannot make the
// reporting operation fail.
//
// Reading: all readers (ReadLn, Read, DataAvailable, ClearInput and the
// close notification's unread-data test) share one receive buffer owned by
// the component, consulted before the kernel, so they see the same bytes in
// the same order and bytes after a line stay for the next read of any kind.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Component.h"
#include "platform/Exceptions.h"
#include "platform/Messages.h"
#include "platform/Sockets.h"
#include "platform/StringList.h"

class QThread;

class ESockError : public Exception {
    using Exception::Exception;
};
class EAbortError : public ESockError {
    using ESockError::ESockError;
};

using THandlerEvent = std::function<void(bool& handled)>;
using TOnHostResolved = std::function<void(TComponent* sender)>;
using TOnStatus = std::function<void(TComponent* sender, const std::string& status)>;
using TOnErrorEvent = std::function<void(TComponent* sender, std::uint16_t errorNo, const std::string& message)>;

constexpr std::uint32_t SocketNotifyMessage = 1125;
constexpr std::uint32_t LookupDoneMessage = 1126;
constexpr std::uint16_t kSocketEvents = 0x3D; // read, out-of-band, accept, connect, close

// A timer on a hidden window of its own: while Enabled, with a non-zero
// Interval and an OnTimer handler, OnTimer fires every Interval ms. An
// exception from the handler goes to the application's standard report.
class TThreadTimer : public TComponent {
public:
    explicit TThreadTimer(TComponent* owner);
    ~TThreadTimer() override;

    std::uint32_t Interval() const { return interval_; }
    void SetInterval(std::uint32_t milliseconds);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool on);
    void SetOnTimer(TNotifyEvent handler);

protected:
    virtual void Timer();

private:
    void UpdateTimer();
    void Wndproc(TMessage& message);

    std::uint32_t interval_ = 1000;
    bool enabled_ = true;
    TNotifyEvent onTimer_;
    std::unique_ptr<TMessageWindow> timerWindow_;
};

struct TSockAddrIn {
    std::uint16_t family = 2;
    std::uint16_t port = 0;    // network byte order
    std::uint32_t address = 0; // network byte order
};

class TPowersock : public TComponent {
public:
    explicit TPowersock(TComponent* owner);
    ~TPowersock() override;

    // Published settings.
    std::string Host;
    std::int32_t Port = 0;        // only the low 16 bits reach the socket
    std::int32_t TimeOut = 0;     // ms for each timed wait; 0: no time limit
    std::int32_t ReportLevel = 1; // status texts up to this level reach OnStatus
    std::string RelayHost;        // when set, resolved and connected instead of Host
    std::uint16_t RelayPort = 0;

    // Events. They run on the component's thread, inside its operations and
    // waits. None may destroy the component.
    TNotifyEvent OnDataArrival;
    TNotifyEvent OnIncomingConnection;
    TNotifyEvent OnConnect;
    TNotifyEvent OnDisconnect;
    TOnErrorEvent OnSocketError;
    THandlerEvent OnInvalidHost;
    TOnHostResolved OnHostResolved;
    THandlerEvent OnConnectionRequired;
    TOnStatus OnStatus;
    TNotifyEvent OnConnectionFailed;

    // Read-only state.
    bool IsConnected() const { return isConnected_; }
    const TStringList& WinsockReport() const { return winsockReport_; }
    const std::string& LastStatus() const { return lastStatus_; }
    const std::string& LastReply() const { return lastReply_; }
    std::int16_t LastReplyCode() const { return lastReplyCode_; }
    std::int32_t GetLastErrorNo();
    void SetLastErrorNo(std::int32_t errorNo);
    platform::sock::SOCKET SocketHandle() const { return socketHandle_; }
    HWND NotifyWindow() const { return notifyWindow_ ? notifyWindow_->Handle() : 0; }

    // Connection lifecycle.
    virtual void Connect();
    virtual void Disconnect();
    virtual void Abort();
    void ResolveRemoteHost();
    void CertifyConnect();
    // Ends the running wait at its next pass. Any thread may call it; from
    // another thread it reports no status.
    void Cancel();
    const TSockAddrIn& RemoteAddress() const { return remoteAddress_; }

    // Line and buffer I/O.
    // Sends length bytes, or the NUL-terminated text when length is 0 (at
    // most 65 535 bytes). Waits, bounded by TimeOut and Cancel, only while the
    // kernel refuses more bytes.
    void SendBuffer(const char* value, std::uint16_t length);
    void Write(std::string_view value);   // up to the first NUL
    void Writeln(std::string_view value); // value + CR LF
    // Exactly count bytes, or all that is buffered (up to 65 535) when count
    // is 0. Empty when the peer closes first; the bytes already here stay
    // for the next read. Starts no time-out: data, close, error or Cancel end it.
    std::string Read(std::uint16_t count);
    // One line through its LF (a CR before it stays). Empty when the peer
    // closes or the close notification has already dropped the connection;
    // a partial line is never returned. EAbortError "Socket readln aborted"
    // on cancel or time-out. ESockError "Line too long" when 65 536 bytes
    // come without a line feed.
    std::string ReadLn();
    virtual std::string Transaction(std::string_view command);
    bool DataAvailable();
    void ClearInput();

    // Listening and addresses.
    // The dotted quad Listen binds to; empty binds all local interfaces.
    std::string BindAddress;
    // Binds the socket to BindAddress and Port and listens with the longest
    // queue the system allows. An incoming connection is told as the accept
    // notification (OnIncomingConnection), or with useLookupMessage as a
    // completion that ends a waiting Accept. ESockError with the system's
    // reason when the address cannot be bound or listened on
    // ("10048:Address already in use"), "Invalid bind address" for a
    // BindAddress that is not a dotted quad, "Port out of range" for a Port
    // outside 0..65535 (0 lets the system pick; LocalPort tells which).
    void Listen(bool useLookupMessage);
    // Waits in the event loop for a pending connection (no time-out), takes
    // it and stores the peer's address (GetRemoteIP). The new socket is
    // non-blocking and not yet watched: whoever serves it registers it on
    // the thread that serves it. ESockError "Accepting Canceled" after
    // Cancel (the request stays set), "Error creating Data Connection" when
    // the notification carried an error, the system's reason when the
    // accept itself fails ("10024:Too many open files").
    virtual platform::sock::SOCKET Accept();
    // The address of the peer (after Connect: the server; after Accept: the
    // client) in dotted decimal.
    std::string GetRemoteIP();
    // The first address of this machine's host name; ESockError with the
    // lookup's error text when the name does not resolve.
    std::string GetLocalIP();
    // The socket's local address and port as the FTP PORT command writes
    // them: "192,168,1,5" and ",4,1" (port 1025).
    std::string GetLocalAddress();
    std::string GetPortString();
    std::uint16_t LocalPort();

    // Status and errors.
    // Reports a status text of a level up to ReportLevel to OnStatus.
    void StatusMessage(std::uint8_t level, std::string_view status)
    {
        if (static_cast<std::int32_t>(level) <= ReportLevel)
            ReportStatus(status);
    }
    std::string ErrorManager(std::uint16_t ignoreError);
    std::string SocketErrorStr(std::uint16_t errorNo);
    void SetWSAError(std::uint16_t errorNo, std::string errorMsg);

    static constexpr std::size_t kMaxLine = 65536;

protected:
    // Replaces the component's socket by an accepted one, connected to
    // peer, and watches it from the calling thread, which must be the
    // component's own.
    void AdoptSocket(platform::sock::SOCKET accepted, const TSockAddrIn& peer);
    void RequestCloseSocket();
    int Close(platform::sock::SOCKET handle);
    void TimerOn();
    void TimerOff();
    void ArmTimer();
    void TimerFired(TComponent* sender);
    void Wndproc(TMessage& message);

    std::atomic<bool> FCancelRequested{false};
    bool FShuttingDown = false;
    bool FTimedOut = false;
    bool FAsyncDone = false;
    bool FLastEventOk = true;

private:
    enum class Fill { Got, WouldBlock, Closed, NotConnected };
    void ReportStatus(std::string_view status);
    void InitWinsock();
    void NewSocket(bool resetOnClose);
    Fill FillBuffer();
    std::size_t Buffered() const { return rxTail_ - rxHead_; }
    std::string TakeBuffered(std::size_t count);
    void DropBuffered(std::size_t count);
    // Takes what the kernel has into the buffer, waiting for a read or close
    // notification (or a cancel) when it has nothing yet. False once the
    // connection has ended.
    bool ReceiveMore();
    void ThrowIfCancelled(const char* text);

    QThread* thread_;
    std::unique_ptr<TMessageWindow> notifyWindow_;
    TThreadTimer* timeOutTimer_ = nullptr;
    TStringList winsockReport_;
    platform::sock::WSAData winsockData_;
    TSockAddrIn remoteAddress_;
    platform::sock::SOCKET socketHandle_ = platform::sock::INVALID_SOCKET;
    bool isConnected_ = false;
    std::string lastStatus_;
    std::string lastReply_;
    std::int16_t lastReplyCode_ = 0;
    std::int32_t lastErrorNo_ = 0;
    std::uintptr_t lookupRequest_ = 0;
    bool timerRunning_ = false;
    // Received, not yet read: rx_[rxHead_, rxTail_). Allocated once.
    std::vector<char> rx_ = std::vector<char>(kMaxLine + 64 * 1024);
    std::size_t rxHead_ = 0;
    std::size_t rxTail_ = 0;
    unsigned inputEvents_ = 0; // counts read/close notifications, for waits
};

// The Number-th field (from 1) of text cut at every delimiter; empty for
// Number 0 or less or beyond the last field. Nothing is trimmed.
std::string NthWord(std::string_view text, char delimiter, std::int32_t number);
// The 1-based position of the Number-th delimiter; the length + 1 when there
// are fewer, or when it is the last character.
std::int32_t NthPos(std::string_view text, char delimiter, std::int32_t number);
