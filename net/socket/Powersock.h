#pragma once
// TPowersock: one TCP connection whose operations return only when done.
//
// The socket is non-blocking throughout; readiness arrives as posted
// messages at the component's hidden notification window, and every wait
// (lookup, connect, line and counted reads, a send the kernel refuses, a
// transport's handshake, the transfers of StreamIO.h, Accept) blocks in
// the thread's event loop until a notification, the time-out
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
// "Connection Timed out", and a Kind (ErrorText.h) to branch on; EAbortError
// (an ESockError) marks a cancelled or timed-out send or read; "Not
// Connected" and "No Timer" are plain Exceptions. Handlers of status and
// notification events cannot make the reporting operation fail.
//
// Reading: all readers (ReadLn, Read, DataAvailable, ClearInput, the
// receiving transfers and the close notification's unread-data test) share
// one receive buffer owned by the component, consulted before the
// transport, so they see the same bytes in the same order and bytes after a
// line stay for the next read of any kind. All bytes move through the
// component's transport (Transport.h).
//
// Where the members live:
// - Powersock.cpp: the lifecycle (Connect, Disconnect, Abort, Cancel, the
//   host lookup, StartTransport, StartOn), the time-out timer and the window
//   procedure that takes the socket notifications;
// - LineIO.cpp: line and buffer I/O (ReadLn, Read, Write, Writeln,
//   Transaction, ClearInput, DataAvailable) and the receive buffer's filling;
// - StreamIO.cpp: the bulk transfers declared in StreamIO.h;
// - Status.cpp: status reports and the error manager;
// - Listening.cpp: Listen, AdoptSocket and the address queries;
// - Accept.cpp: Accept.
// NthWord and NthPos, which take replies apart, are in Words.h.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket/ErrorText.h"
#include "net/socket/LineBuffer.h"
#include "net/socket/StreamIO.h"
#include "net/socket/ThreadTimer.h"
#include "net/socket/Transport.h"
#include "net/socket/Words.h"
#include "platform/Component.h"
#include "platform/Messages.h"
#include "platform/Sockets.h"
#include "platform/StringList.h"

class QThread;
class TFileStream;

using THandlerEvent = std::function<void(bool& handled)>;
using TOnHostResolved = std::function<void(TComponent* sender)>;
using TOnStatus = std::function<void(TComponent* sender, const std::string& status)>;
using TOnErrorEvent = std::function<void(TComponent* sender, std::uint16_t errorNo, const std::string& message)>;

constexpr std::uint32_t SocketNotifyMessage = 1125;
constexpr std::uint32_t LookupDoneMessage = 1126;
constexpr std::uint16_t kSocketEvents = 0x3D; // read, out-of-band, accept, connect, close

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
    // After each chunk the receiving transfers (StreamIO.h, and the POP3
    // client's retrieval) have received and stored.
    TNotifyEvent OnPacketRecvd;
    // After each send the transport accepted in SendFile and SendStream.
    TNotifyEvent OnChunkSent;

    // Read-only state.
    bool IsConnected() const { return isConnected_; }
    const TStringList& WinsockReport() const { return winsockReport_; }
    const std::string& LastStatus() const { return lastStatus_; }
    const std::string& LastReply() const { return lastReply_; }
    std::int16_t LastReplyCode() const { return lastReplyCode_; }
    std::int32_t GetLastErrorNo();
    // Transfer counters: bytes handed over by SendFile and SendStream (reset
    // by SendStream only), the size of the stream SendStream sends, and the
    // bytes received by the receiving transfers (reset by each).
    std::int32_t SentByteCount() const { return FSentByteCount; }
    std::int32_t BytesTotal() const { return FBytesTotal; }
    std::int32_t BytesRecvd() const { return FBytesRecvd; }
    void SetLastErrorNo(std::int32_t errorNo);
    platform::sock::SOCKET SocketHandle() const { return socketHandle_; }
    HWND NotifyWindow() const { return notifyWindow_ ? notifyWindow_->Handle() : 0; }
    // The registration whose notifications this component takes (0: none).
    platform::sock::Registration SocketRegistration() const { return registration_; }

    // Waits for a pending connection on a listening socket and returns the
    // accepted socket, unregistered: whoever serves it registers it on the
    // thread that will serve it. ESockError "Accepting Canceled" when a
    // cancel is pending (the request stays), "Error creating Data
    // Connection" when the accept notification carried an error.
    virtual platform::sock::SOCKET Accept();

    // Connection lifecycle. Connect takes Host (or RelayHost) as a dotted
    // quad, an IPv6 literal ("::1", "[::1]") or a name, which the lookup turns
    // into IPv6 and IPv4 addresses; it tries them in the resolver's order,
    // all within one TimeOut, and one that refuses or cannot be reached
    // hands over to the next. OnConnectionFailed and the exception come once,
    // after the last.
    virtual void Connect();
    virtual void Disconnect();
    virtual void Abort();
    void ResolveRemoteHost();
    void CertifyConnect();
    // Ends the running wait at its next pass. Any thread may call it; from
    // another thread it reports no status.
    void Cancel();
    // The IPv4 form of the peer's address (0 in it for an IPv6 peer), and the
    // address of either family.
    const TSockAddrIn& RemoteAddress() const { return remoteAddress_; }
    const platform::sock::IpAddress& RemoteIp() const { return remoteIp_; }

    // Transports. wrap gets the current transport and returns the one that
    // takes its place (a TLS layer over it; never null); the component then waits,
    // under TimeOut and Cancel, until the new transport's Start reports it
    // ready. Raises ESockError "Socket is not connected" (10057) without a
    // connection, and ESockError of kind Protocol "Data received before the
    // transport switch" when bytes already wait unread (they cannot be
    // trusted to belong to the new transport); wrap is not called then.
    // EAbortError "Socket handshake aborted" on cancel or time-out, and
    // whatever the transport raises. After a failure the wrapping transport
    // stays; Disconnect, or the peer's close, returns to a plain transport
    // for the next connection.
    using TTransportWrap = std::function<std::unique_ptr<TTransport>(std::unique_ptr<TTransport>)>;
    void StartTransport(const TTransportWrap& wrap);
    TTransport& Transport() { return *transport_; }

    // Starting without a socket (for tests: an in-memory stream). The next
    // Connect, and only that one, takes transport as its connection: no
    // lookup, no TCP connection; it is connected at once and fires
    // OnConnect (a handler's failure goes to the application's report, as
    // from a connection). Everything else is as over a socket, except:
    // - the component's socket stays unconnected beside it; nothing is
    //   sent, received or waited for on it;
    // - a wait for input ends when the transport's HasPending turns true
    //   (checked after every batch of events), at a cancel or at the
    //   time-out; a wait to send ends only at a cancel or the time-out, so
    //   such a transport should take every byte it is sent;
    // - no notification tells of arriving bytes or of the far side's end
    //   (the reads see the end: ReadLn and Read give nothing), only the
    //   read notification for bytes the transport still holds after a
    //   receive, as always; so the connection lasts until Disconnect or
    //   Abort, which end it as any other (OnDisconnect, and a new socket
    //   for the next connection). A null transport cancels the request.
    void StartOn(std::unique_ptr<TTransport> transport);

    // Line and buffer I/O.
    // Sends length bytes, or the NUL-terminated text when length is 0 (at
    // most 65 535 bytes). Waits, bounded by TimeOut and Cancel, only while the
    // kernel refuses more bytes.
    void SendBuffer(const char* value, std::uint16_t length);
    void Write(std::string_view value);   // up to the first NUL
    void Writeln(std::string_view value); // value + CR LF
    // Exactly count bytes, or, when count is 0, what is there at once (the
    // component's buffer and what the system holds, up to 65 535 bytes;
    // the rest stays). Empty when the peer closes first; the bytes already
    // here stay for the next read. Starts no time-out: data, close, error or
    // Cancel end it. ESockError 10057 "Socket is not connected" without a
    // connection (before Connect, after Disconnect or the peer's close).
    std::string Read(std::uint16_t count);
    // One line through its LF (a CR before it stays). Empty when the peer
    // closes or the close notification has already dropped the connection;
    // a partial line is never returned. EAbortError "Socket readln aborted"
    // on cancel or time-out. ESockError "Line too long" (kind Protocol) when
    // 65 536 bytes come without a line feed, however they were cut into
    // receives; those 65 536 bytes are dropped, what follows stays queued.
    std::string ReadLn();
    // The next piece of a line of any length: the rest of the line through
    // its LF when that comes within 65 536 bytes (complete true), else the
    // next 65 536 bytes of it (complete false). Empty when the peer closes,
    // as for ReadLn; the same time-out and cancel.
    std::string ReadLnPiece(bool& complete);
    virtual std::string Transaction(std::string_view command);
    bool DataAvailable();
    void ClearInput();

    // Listening and addresses.
    // The address Listen binds to, a dotted quad or an IPv6 literal ("::1",
    // "[::1]"); empty binds all local IPv4 interfaces.
    std::string BindAddress;
    // Binds the socket to BindAddress and Port and listens with the longest
    // queue the system allows. An incoming connection is told as the accept
    // notification (OnIncomingConnection), or with useLookupMessage as a
    // completion that ends a waiting Accept. ESockError with the system's
    // reason when the address cannot be bound or listened on
    // ("10048:Address already in use"), "Invalid bind address" for a
    // BindAddress that is neither, "Port out of range" for a Port
    // outside 0..65535 (0 lets the system pick; LocalPort tells which).
    void Listen(bool useLookupMessage);
    // The address of the peer (after Connect: the server; after Accept: the
    // client) in dotted decimal, or as an IPv6 address ("::1").
    std::string GetRemoteIP();
    // The first address of this machine's host name; ESockError with the
    // lookup's error text when the name does not resolve.
    std::string GetLocalIP();
    // The socket's local address and port as the FTP PORT command writes
    // them: "192,168,1,5" and ",4,1" (port 1025).
    std::string GetLocalAddress();
    std::string GetPortString();
    std::uint16_t LocalPort();

    // Bulk transfers over the connection; their contract is in StreamIO.h.
    void SendFile(const std::string& fileName);
    void SendStream(TStream& stream);
    void AppendFile(const std::string& fileName);
    void CaptureFile(const std::string& fileName);
    void CaptureStream(TStream& stream, std::int32_t limit);
    void CaptureString(std::string& text, std::int32_t limit);
    void FilterHeader(TStream& stream);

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
    // Registers the component's socket anew for events, told as message;
    // events 0 stops its notifications.
    void WatchSocket(std::uint32_t message, std::uint16_t events);
    void RequestCloseSocket();
    int Close(platform::sock::SOCKET handle);
    void TimerOn();
    void TimerOff();
    void ArmTimer();
    void TimerFired(TComponent* sender);
    void Wndproc(TMessage& message);

    std::atomic<bool> FCancelRequested{false};
    std::int32_t FSentByteCount = 0;
    std::int32_t FBytesTotal = 0;
    std::int32_t FBytesRecvd = 0;
    bool FShuttingDown = false;
    bool FTimedOut = false;
    bool FAsyncDone = false;
    bool FLastEventOk = true;

private:
    enum class Fill { Got, WouldBlock, Closed, NotConnected };
    void ReportStatus(std::string_view status);
    void InitWinsock();
    void NewSocket(bool resetOnClose, platform::sock::IpAddress::Family family = platform::sock::IpAddress::Family::V4);
    // Makes the socket one of family, unless it is already (or makes one
    // when there is none).
    void UseFamily(platform::sock::IpAddress::Family family);
    // A plain transport over the current socket (or none, when it is closed).
    void UsePlainTransport();
    // Connect's way when StartOn has handed it a transport.
    void ConnectOnTransport();
    void DropFailedSocket();
    [[noreturn]] void RaiseSocketError(int errorNo);
    // One receive from the transport into the buffer.
    Fill FillBuffer();
    // One receive; when the transport has nothing yet, waits for it to
    // become ready (or a cancel, or the time-out) before returning.
    Fill ReceiveMore();
    // ReadLn and ReadLnPiece: a longer line in pieces, or "Line too long".
    std::string ReadLine(bool inPieces, bool& complete);
    // Blocks in the event loop until the transport may go on (readable:
    // a read or close notification since `seen`, or bytes pending; writable),
    // a cancel or the time-out.
    void WaitForTransport(TTransport::Want want, unsigned seen);
    void ThrowIfCancelled(const char* text);

    // The transfers' loops (StreamIO.cpp).
    enum class Receiving {
        Append,     // no time-out; ends when the connection closes; 10057 raises
        Capture,    // under the time-out, restarted by every chunk; 10057 ends it
        SinglePass, // what is there now, without waiting
    };
    // Hands length bytes over through attempt(bytes done so far), waiting
    // while the transport takes no more; false when attempt says the
    // source has ended.
    bool HandOver(std::size_t length, const std::function<TTransport::Result(std::size_t done)>& attempt);
    void SendChunks(TStream& source);
    void SendFileChunks(TFileStream& file);
    void ReceiveChunks(const std::function<void(const char*, std::size_t)>& store, const std::function<bool()>& more,
                       Receiving how);

    // A timed operation: TimerOn at the start, TimerOff on every way out.
    class TimedScope {
    public:
        explicit TimedScope(TPowersock& owner) : owner_(owner) { owner_.TimerOn(); }
        ~TimedScope() { owner_.TimerOff(); }
        TimedScope(const TimedScope&) = delete;
        TimedScope& operator=(const TimedScope&) = delete;

    private:
        TPowersock& owner_;
    };

    QThread* thread_;
    std::unique_ptr<TMessageWindow> notifyWindow_;
    TThreadTimer* timeOutTimer_ = nullptr;
    TStringList winsockReport_;
    platform::sock::WSAData winsockData_;
    TSockAddrIn remoteAddress_;
    platform::sock::IpAddress remoteIp_;
    std::vector<platform::sock::IpAddress> candidates_; // the addresses Connect tries, in order
    platform::sock::IpAddress::Family socketFamily_ = platform::sock::IpAddress::Family::V4;
    platform::sock::SOCKET socketHandle_ = platform::sock::INVALID_SOCKET;
    platform::sock::Registration registration_ = 0;
    std::unique_ptr<TTransport> transport_;
    std::unique_ptr<TTransport> startOn_; // the next Connect's transport (StartOn)
    bool socketless_ = false;             // transport_ came from StartOn: no socket under it
    bool isConnected_ = false;
    std::string lastStatus_;
    std::string lastReply_;
    std::int16_t lastReplyCode_ = 0;
    std::int32_t lastErrorNo_ = 0;
    int lastEventError_ = 0; // the error of the last notification, 0 for none
    std::uintptr_t lookupRequest_ = 0;
    bool timerRunning_ = false;
    TTransport::Want lastWant_ = TTransport::Want::Read;
    bool pendingPosted_ = false; // a read notification for pending bytes is queued
    TLineBuffer rx_{kMaxLine};   // received, not yet read
    unsigned inputEvents_ = 0;   // counts read/close notifications, for waits
};
