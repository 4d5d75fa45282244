// TPowersock's line and buffer I/O: sends, counted and line reads, and the
// receive buffer they share (see LineBuffer.h), all through the transport.
#include "net/socket/Powersock.h"

#include <algorithm>
#include <cstring>

#include "platform/Wait.h"

namespace sock = platform::sock;

// A length of 0 means that value ends in a NUL and is measured here, so an empty string sends
// nothing; any other length is sent exactly, NULs included. A cancel already pending on entry
// skips the sending and is thrown at the end.
void TPowersock::SendBuffer(const char* value, std::uint16_t length)
{
    StatusMessage(4, "Sending Buffer");
    TimedScope timed(*this);
    if (!FCancelRequested) {
        std::size_t total = length;
        if (total == 0) {
            total = ::strnlen(value, kMaxLine);
            if (total >= kMaxLine)
                throw ESockError("Send buffer too long");
        }
        std::size_t remaining = total;
        while (remaining > 0 && !FCancelRequested) {
            // The transport may take only part. Of 1000 bytes with 600 taken, remaining is 400 and
            // the next call starts at value + 600.
            const TTransport::Result sent = transport_->Send(value + (total - remaining), remaining);
            switch (sent.status) {
            case TTransport::Result::Done:
                remaining -= std::min(sent.count, remaining);
                break;
            case TTransport::Result::WouldBlock:
                // The transport takes no more for now: wait until it may,
                // for the time-out or for a cancel, instead of trying again
                // at once.
                WaitForTransport(sent.want, inputEvents_);
                break;
            case TTransport::Result::Closed:
                RaiseSocketError(sock::WSAENOTCONN);
            case TTransport::Result::Error:
                RaiseSocketError(sent.error);
            }
        }
    }
    ThrowIfCancelled("Socket send aborted");
}

// Sends the text up to its first NUL; what follows the NUL is dropped silently.
void TPowersock::Write(std::string_view value)
{
    StatusMessage(8, "Write");
    const std::size_t nul = value.find('\0');
    if (nul != std::string_view::npos)
        value = value.substr(0, nul);
    if (value.size() >= kMaxLine)
        throw ESockError("Send buffer too long");
    // An empty view may still point into longer text. Passed on with length 0, a view of no bytes
    // in "abc" would be measured as 3 and sent, hence the literal.
    if (!value.empty())
        SendBuffer(value.data(), static_cast<std::uint16_t>(value.size()));
    else
        SendBuffer("", 0);
}

// The two added bytes count towards Write's limit, so the longest text that passes is kMaxLine - 3
// bytes.
void TPowersock::Writeln(std::string_view value)
{
    StatusMessage(8, "Writeln");
    Write(std::string(value) + "\r\n");
}

// Makes one receive attempt and does not wait. A full buffer also returns Got, though nothing was
// added, so callers must look at rx_ again rather than count on new bytes.
TPowersock::Fill TPowersock::FillBuffer()
{
    const auto space = rx_.Space();
    if (space.empty())
        return Fill::Got;
    const TTransport::Result got = transport_->Receive(space.data(), space.size());
    switch (got.status) {
    case TTransport::Result::Done:
        rx_.Commit(got.count);
        // Bytes the transport still holds are told as a read notification
        // of their own: the socket will not become readable for them.
        if (!pendingPosted_ && transport_->HasPending()) {
            // The flag allows one such message at a time, until Wndproc clears it on FD_READ. The
            // message carries registration_, so Wndproc drops it if the socket has been replaced
            // meanwhile.
            pendingPosted_ = true;
            platform::PostMessage(NotifyWindow(), SocketNotifyMessage, registration_, MakeLParam(sock::FD_READ, 0));
        }
        return Fill::Got;
    case TTransport::Result::Closed:
        return Fill::Closed;
    case TTransport::Result::WouldBlock:
        lastWant_ = got.want;
        return Fill::WouldBlock;
    case TTransport::Result::Error:
        break;
    }
    // A lost connection is returned, not thrown, so that ReadLine can end with an empty line and
    // Read(0) can still hand out bytes already held.
    if (got.error == sock::WSAENOTCONN || got.error == sock::WSAEBADF || got.error == sock::WSAENOTSOCK) {
        lastErrorNo_ = sock::WSAENOTCONN;
        return Fill::NotConnected;
    }
    RaiseSocketError(got.error);
}

TPowersock::Fill TPowersock::ReceiveMore()
{
    // The counter is read before the receive. If it goes from 7 to 8 between the failed receive
    // and the wait, the wait ends at once instead of sleeping through that notification.
    const unsigned seen = inputEvents_;
    const Fill fill = FillBuffer();
    if (fill == Fill::WouldBlock)
        WaitForTransport(lastWant_, seen);
    return fill;
}

// Ends an operation whose wait was broken off. TimerFired sets FTimedOut before it calls Abort, so
// a time-out arrives through the same flag but is thrown as TimeOut.
void TPowersock::ThrowIfCancelled(const char* text)
{
    if (!FCancelRequested)
        return;
    FCancelRequested = false; // a cancel ends one operation
    throw EAbortError(text, FTimedOut ? TSockErrorKind::TimeOut : TSockErrorKind::Cancelled);
}

std::string TPowersock::ReadLn()
{
    StatusMessage(8, "ReadLn");
    bool complete = true;
    return ReadLine(false, complete);
}

// Returns a line longer than kMaxLine in pieces: complete is false for each full piece without a
// LF and true for the one that ends the line. An empty result with complete true means that the
// connection has ended.
std::string TPowersock::ReadLnPiece(bool& complete)
{
    StatusMessage(8, "ReadLn");
    return ReadLine(true, complete);
}

std::string TPowersock::ReadLine(bool inPieces, bool& complete)
{
    TimedScope timed(*this);
    std::size_t length = 0;
    for (;;) {
        // The buffer is searched before anything is received, so lines that came in together are
        // returned one by one without touching the transport.
        const TLineBuffer::Line line = rx_.FindLine(kMaxLine);
        if (line.status == TLineBuffer::Line::Complete) {
            length = line.length;
            complete = true;
            break;
        }
        if (line.status == TLineBuffer::Line::TooLong) {
            if (!inPieces) {
                // These bytes go before the throw; left in place, they would make every later
                // ReadLn fail in the same way.
                rx_.Drop(kMaxLine);
                throw ESockError("Line too long", TSockErrorKind::Protocol);
            }
            length = kMaxLine;
            complete = false;
            break;
        }
        const Fill fill = ReceiveMore();
        if (fill == Fill::Closed || fill == Fill::NotConnected) {
            // What came of an unfinished line is not a line.
            rx_.Clear();
            complete = true;
            return {};
        }
        if (FCancelRequested)
            break;
    }
    // Thrown before Take, so a cancel leaves the held bytes, even a complete line, for the next
    // read.
    ThrowIfCancelled("Socket readln aborted");
    return rx_.Take(length);
}

// A count of 0 takes what is at hand, perhaps nothing; any other count waits until that many bytes
// are held.
std::string TPowersock::Read(std::uint16_t count)
{
    StatusMessage(8, "Read( " + std::to_string(count) + " )");
    std::size_t wanted = count;
    if (wanted == 0) {
        // What the component holds and what the transport has at this
        // moment, without waiting.
        if (rx_.Size() < kMaxLine - 1 && FillBuffer() == Fill::NotConnected && rx_.Empty())
            RaiseSocketError(sock::WSAENOTCONN);
        wanted = std::min<std::size_t>(rx_.Size(), kMaxLine - 1);
    } else {
        // The buffer must be able to hold count, since a full one makes FillBuffer return Got
        // without progress. TLineBuffer's default capacity of 65536 is above the largest count,
        // 65535. If the peer closes early the result is empty, and this loop leaves the bytes that
        // did come in rx_.
        while (rx_.Size() < wanted && !FCancelRequested) {
            const Fill fill = ReceiveMore();
            if (fill == Fill::NotConnected)
                RaiseSocketError(sock::WSAENOTCONN);
            if (fill == Fill::Closed)
                return {};
        }
    }
    ThrowIfCancelled("Socket send aborted");
    return rx_.Take(wanted);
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
        // "250 OK" gives 250, and a reply without leading digits leaves the code 0. Stopping at
        // ten digits keeps stoll in range; a value such as 40000 is then refused because the code
        // is kept in 16 bits.
        while (digits < lastReply_.size() && digits < 10 && lastReply_[digits] >= '0' && lastReply_[digits] <= '9')
            ++digits;
        if (digits > 0) {
            const long long code = std::stoll(lastReply_.substr(0, digits));
            if (code > 32767)
                throw ESockError("Reply code out of range", TSockErrorKind::Protocol);
            lastReplyCode_ = static_cast<std::int16_t>(code);
        }
    }
    return lastReply_;
}

bool TPowersock::DataAvailable()
{
    StatusMessage(8, "Data Available");
    // Past this check rx_ is empty, so Space() has room. Wndproc also asks here on FD_CLOSE: true
    // keeps the socket open until the last bytes have been read.
    if (!rx_.Empty() || transport_->HasPending())
        return true;
    // Whatever comes in is kept for the next read, so nothing is lost by
    // receiving here rather than peeking; a failure is not reported.
    const auto space = rx_.Space();
    const TTransport::Result got = transport_->Receive(space.data(), space.size());
    if (got.status != TTransport::Result::Done)
        return false;
    rx_.Commit(got.count);
    return true;
}

// Discards at most kMaxLine bytes, first from rx_ and then by a single receive for the rest: with
// 100 held, up to kMaxLine - 100 more. Input beyond that stays.
void TPowersock::ClearInput()
{
    StatusMessage(8, "Clearing Input");
    const std::size_t fromBuffer = std::min(rx_.Size(), kMaxLine);
    rx_.Drop(fromBuffer);
    if (fromBuffer < kMaxLine) {
        std::string scratch(kMaxLine - fromBuffer, '\0');
        transport_->Receive(scratch.data(), scratch.size());
    }
}
