/*
 * Pulls a multi-line reply off the socket line by line, within optional limits on bytes and lines.
 * Each line is joined from its pieces, tested for the end of the reply, counted as received and
 * only then cleaned; cleaning first would turn the terminating dot into an empty line. A passed
 * limit drops the connection, since the unread rest would be taken for later replies.
 */
#include "net/pop3/Multiline.h"

#include "net/pop3/Errors.h"
#include "net/socket/Powersock.h"
#include "platform/Wait.h"

namespace pop3 {

bool IsTerminator(std::string_view received)
{
    return received == ".\r\n" || received == ".\n";
}

// The line end goes first, then one dot: "..\r\n" becomes ".". A CR without an LF behind it stays.
void CleanLine(std::string& line)
{
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    if (!line.empty() && line.front() == '.')
        line.erase(0, 1);
}

std::uint64_t SizeBound(std::uint64_t announced)
{
    // For 1,000,000 bytes the bound is 1,000,000 + 100,000 + 65,536 = 1,165,536; for 0 it is still
    // 65,536.
    return announced + announced / 10 + 64 * 1024;
}

ReplyBounds MessageBounds(std::int32_t msg, std::uint64_t announced)
{
    ReplyBounds bounds;
    bounds.bytes = SizeBound(announced);
    bounds.tooLong = [msg, announced](std::uint64_t bytes, std::uint64_t) {
        return "Message " + std::to_string(msg) + " goes on beyond the " + std::to_string(announced) +
               " bytes LIST announced: cut off after " + std::to_string(bytes) + " bytes";
    };
    return bounds;
}

MultilineReader::MultilineReader(TPowersock& socket, ReplyBounds bounds) : socket_(socket), bounds_(std::move(bounds))
{}

void MultilineReader::EventsNowAndThen()
{
    // Often enough for a signal or the user, seldom enough to cost nothing.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastEvents_ < std::chrono::milliseconds(5))
        return;
    lastEvents_ = now;
    platform::ProcessPendingEvents();
}

void MultilineReader::Cut()
{
    // Set before anything can throw, so a later Next returns false instead of reading from the
    // dropped connection.
    ended_ = true;
    const std::string text = bounds_.tooLong ? bounds_.tooLong(bytes_, lines_) : "Reply too long";
    socket_.Abort();
    throw EPop3TooLong(text);
}

bool MultilineReader::Next(std::string& line)
{
    if (ended_)
        return false;
    EventsNowAndThen();
    bool complete = true;
    line = socket_.ReadLnPiece(complete);
    // ReadLnPiece gives an empty text only when the connection has ended.
    if (line.empty())
        throw EPop3Closed();
    bytes_ += line.size();
    while (!complete) {
        // Checked before each further piece, so a line that never ends cannot grow without limit
        // when bytes are bounded.
        if (bounds_.bytes && bytes_ > *bounds_.bytes)
            Cut();
        const std::string piece = socket_.ReadLnPiece(complete);
        if (piece.empty())
            throw EPop3Closed();
        bytes_ += piece.size();
        line += piece;
    }
    if (IsTerminator(line)) {
        // The terminating line does not count, so Bytes() leaves it out.
        bytes_ -= line.size();
        ended_ = true;
        return false;
    }
    ++lines_;
    if ((bounds_.bytes && bytes_ > *bounds_.bytes) || (bounds_.lines && lines_ > *bounds_.lines))
        Cut();
    CleanLine(line);
    return true;
}

} // namespace pop3
