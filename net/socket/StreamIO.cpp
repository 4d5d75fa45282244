// TPowersock's bulk transfers; the contract is in StreamIO.h.
#include "net/socket/StreamIO.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <vector>

#include "net/socket/Powersock.h"
#include "platform/Stream.h"
#include "platform/Wait.h"

namespace sock = platform::sock;

namespace {

constexpr std::size_t kChunk = 65536;

// Lets the thread's pending events run between chunks, every few
// milliseconds rather than after each chunk: often enough for handlers and
// the user, seldom enough to cost nothing at full speed.
class EventsNowAndThen {
public:
    // The clock starts when the object is made, so a transfer that ends within its first 5 ms runs
    // no events from here.
    void operator()()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(5))
            return;
        last_ = now;
        platform::ProcessPendingEvents();
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The sum is taken in 64 bits, where it cannot overflow, and only then capped: a counter of 2 147
// 483 600 plus 100 ends at 2 147 483 647 instead of turning negative.
void AddTo(std::int32_t& counter, std::size_t count)
{
    const std::int64_t sum = static_cast<std::int64_t>(counter) + static_cast<std::int64_t>(count);
    counter = static_cast<std::int32_t>(std::min<std::int64_t>(sum, INT32_MAX));
}

} // namespace

void StreamLn(TStream& stream, const std::string& text)
{
    stream.WriteString(text + "\r\n");
}

// Calls attempt with the bytes taken so far until all of length is gone: if 40 000 of 65 536 bytes
// go at first, the second attempt gets done = 40 000 and offers 25 536. False comes back only when
// an attempt succeeds with no bytes. A cancel also returns true, perhaps with bytes left, so
// callers check for it after their loop.
bool TPowersock::HandOver(std::size_t length, const std::function<TTransport::Result(std::size_t done)>& attempt)
{
    std::size_t done = 0;
    while (done < length && !FCancelRequested) {
        const TTransport::Result sent = attempt(done);
        switch (sent.status) {
        case TTransport::Result::Done:
            if (sent.count == 0)
                return false;
            done += sent.count;
            AddTo(FSentByteCount, sent.count);
            if (OnChunkSent)
                OnChunkSent(this);
            break;
        case TTransport::Result::WouldBlock:
            WaitForTransport(sent.want, inputEvents_);
            break;
        case TTransport::Result::Closed:
            // RaiseSocketError always throws, so this case does not fall into the next one.
            RaiseSocketError(sock::WSAENOTCONN);
        case TTransport::Result::Error:
            RaiseSocketError(sent.error);
        }
    }
    return true;
}

void TPowersock::SendChunks(TStream& source)
{
    // A buffer of the sender's own: nothing a handler runs during a wait
    // (the close notification reads into the receive buffer) can touch it.
    std::vector<char> chunk(kChunk);
    EventsNowAndThen events;
    while (!FCancelRequested) {
        const std::int64_t read = source.Read(chunk.data(), static_cast<std::int64_t>(chunk.size()));
        if (read <= 0)
            break;
        HandOver(static_cast<std::size_t>(read), [&](std::size_t done) {
            return transport_->Send(chunk.data() + done, static_cast<std::size_t>(read) - done);
        });
        events();
    }
    ThrowIfCancelled("Socket send aborted");
}

void TPowersock::SendFileChunks(TFileStream& file)
{
    // The kernel copies from the file to the socket, with no buffer of
    // ours in between; it is handed a larger piece at a time than a chunk,
    // since each call costs about as much as a chunk's copy.
    constexpr std::int64_t kPiece = 16 * kChunk;
    std::int64_t offset = 0;
    const std::int64_t size = file.Size();
    EventsNowAndThen events;
    while (!FCancelRequested && offset < size) {
        const auto length = static_cast<std::size_t>(std::min<std::int64_t>(size - offset, kPiece));
        // The transport moves offset on by itself, so done only shortens the length. A file of 1
        // 500 000 bytes goes in pieces of 1 048 576 and 451 424; if the first call takes 300 000,
        // the next asks for 748 576 from offset 300 000.
        if (!HandOver(length,
                      [&](std::size_t done) { return transport_->SendFile(file.Handle(), offset, length - done); }))
            break; // the file has become shorter
        events();
    }
    ThrowIfCancelled("Socket send aborted");
}

// Each round refills the receive buffer only if it is empty, then stores at most one chunk. The
// more test runs before a round, not within it, so a limit can be passed: with 100 000 wanted and
// full chunks, 65 536 is too few and the loop ends at 131 072.
void TPowersock::ReceiveChunks(const std::function<void(const char*, std::size_t)>& store,
                               const std::function<bool()>& more, Receiving how)
{
    std::optional<TimedScope> timed;
    if (how != Receiving::Append)
        timed.emplace(*this);
    EventsNowAndThen events;
    while (!FCancelRequested && more()) {
        if (rx_.Empty()) {
            // Taken before FillBuffer, so that the wait below is given the value from before the
            // attempt, not one already changed by events during it.
            const unsigned seen = inputEvents_;
            const Fill fill = FillBuffer();
            if (fill == Fill::Closed)
                break;
            if (fill == Fill::NotConnected) {
                // Only an append treats a missing connection as an error; the captures end with
                // what they have stored.
                if (how == Receiving::Append)
                    RaiseSocketError(sock::WSAENOTCONN);
                break;
            }
            if (fill == Fill::WouldBlock) {
                if (how == Receiving::SinglePass) {
                    platform::ProcessPendingEvents();
                    break;
                }
                WaitForTransport(lastWant_, seen);
                continue;
            }
        }
        // Straight from the receive buffer to the target.
        const std::size_t count = std::min(rx_.Size(), kChunk);
        // Stored before it is dropped, since the view points into the receive buffer and a store
        // that throws leaves the bytes queued. Dropped before OnPacketRecvd, so a handler that
        // reads does not get them again.
        store(rx_.View().data(), count);
        rx_.Drop(count);
        AddTo(FBytesRecvd, count);
        if (OnPacketRecvd)
            OnPacketRecvd(this);
        // The time-out bounds the silence between chunks: the next wait
        // starts it afresh.
        if (timed)
            timeOutTimer_->SetEnabled(false);
        if (how == Receiving::SinglePass) {
            platform::ProcessPendingEvents();
            break;
        }
        events();
    }
    if (FCancelRequested) {
        // Cleared before the throw, so this cancel does not also end the next transfer.
        FCancelRequested = false;
        throw EAbortError("Socket capture aborted", FTimedOut ? TSockErrorKind::TimeOut : TSockErrorKind::Cancelled);
    }
}

void TPowersock::SendFile(const std::string& fileName)
{
    StatusMessage(8, "SendFile");
    TFileStream file(fileName, TFileStream::Mode::OpenRead);
    if (transport_->SendsFiles())
        SendFileChunks(file);
    else
        SendChunks(file);
}

void TPowersock::SendStream(TStream& stream)
{
    StatusMessage(8, "SendStream");
    stream.SetPosition(0);
    if (!FCancelRequested) {
        FSentByteCount = 0;
        FBytesTotal = static_cast<std::int32_t>(std::min<std::int64_t>(stream.Size(), INT32_MAX));
    }
    SendChunks(stream);
}

void TPowersock::AppendFile(const std::string& fileName)
{
    StatusMessage(8, "Append File");
    FBytesRecvd = 0;
    TFileStream file(fileName, TFileStream::Mode::OpenWrite);
    file.Seek(0, TSeekOrigin::End);
    ReceiveChunks([&](const char* data, std::size_t n) { file.WriteBuffer(data, static_cast<std::int64_t>(n)); },
                  [this] { return isConnected_; }, Receiving::Append);
    file.Flush();
}

void TPowersock::CaptureFile(const std::string& fileName)
{
    StatusMessage(8, "CaptureFile");
    FBytesRecvd = 0;
    TFileStream file(fileName, TFileStream::Mode::Create);
    ReceiveChunks([&](const char* data, std::size_t n) { file.WriteBuffer(data, static_cast<std::int64_t>(n)); },
                  [] { return true; }, Receiving::Capture);
    file.Flush();
}

// The limit is compared with the whole stream, earlier contents included: a stream already holding
// 300 bytes with a limit of 1000 takes 700 more or a little over, and one at its limit receives
// nothing.
void TPowersock::CaptureStream(TStream& stream, std::int32_t limit)
{
    StatusMessage(8, "Capture Stream");
    FBytesRecvd = 0;
    ReceiveChunks([&](const char* data, std::size_t n) { stream.WriteBuffer(data, static_cast<std::int64_t>(n)); },
                  [&] { return limit == -1 || stream.Size() < limit; },
                  limit == -1 ? Receiving::SinglePass : Receiving::Capture);
}

void TPowersock::CaptureString(std::string& text, std::int32_t limit)
{
    StatusMessage(8, "Capture String");
    FBytesRecvd = 0;
    text.clear();
    // A limit below -1 counts as 0 and receives nothing; without the max, the cast to an unsigned
    // size would make -2 a huge limit.
    ReceiveChunks([&](const char* data, std::size_t n) { text.append(data, n); },
                  [&] { return limit == -1 || text.size() < static_cast<std::size_t>(std::max(limit, 0)); },
                  Receiving::Capture);
}

void TPowersock::FilterHeader(TStream& stream)
{
    StatusMessage(8, "FilterHeader");
    for (;;) {
        // ReadLn keeps the line end, so a blank line arrives as LF or CR LF and is still copied,
        // while a truly empty result means the input has ended.
        const std::string line = ReadLn();
        if (line.empty())
            return;
        stream.WriteString(line);
        if (line == "\n" || line == "\r\n")
            return;
    }
}
