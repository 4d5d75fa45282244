/*
 * Turns stored message bytes into POP3 wire text as they stream through, and separately counts the
 * size of that text. MessageText keeps its place in the current line between Feed calls, so chunk
 * borders change nothing; Finish comes once, after the last Feed. WireSize follows the same
 * line-end rules but counts no added dots and no terminator.
 */
#include "net/pop3d/MessageText.h"

#include <cstring>

namespace pop3d {

MessageText::MessageText(std::optional<std::uint32_t> bodyLines) : bodyLines_(bodyLines) {}

bool MessageText::Feed(std::string_view chunk, std::string& out)
{
    out.reserve(out.size() + chunk.size() + chunk.size() / 32 + 8);
    std::size_t at = 0;
    // A line at a time: its bytes are copied whole, only its start and its
    // end need a look.
    while (at < chunk.size() && !done_) {
        if (lineStart_) {
            if (chunk[at] == '.')
                out += '.';
            lineStart_ = false;
        }
        const void* lf = std::memchr(chunk.data() + at, '\n', chunk.size() - at);
        const std::size_t end =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - chunk.data()) : chunk.size();
        if (end > at) {
            out.append(chunk.data() + at, end - at);
            lineBytes_ += end - at;
            // Kept across chunks: after "a\r" a chunk that starts with "\n" appends nothing here
            // and still knows the CR is out.
            afterCr_ = chunk[end - 1] == '\r';
        }
        if (!lf)
            break;
        if (!afterCr_)
            out += '\r';
        out += '\n';
        // A line that was empty ends the header; each body line after it
        // counts towards TOP's limit.
        const bool empty = lineBytes_ == 0 || (lineBytes_ == 1 && afterCr_);
        if (inBody_) {
            // The decrement cannot wrap: a limit of 0 has already set done_ at the end of the
            // header.
            if (bodyLines_ && --*bodyLines_ == 0)
                done_ = true;
        } else if (empty) {
            inBody_ = true;
            if (bodyLines_ && *bodyLines_ == 0)
                done_ = true;
        }
        lineStart_ = true;
        lineBytes_ = 0;
        afterCr_ = false;
        at = end + 1;
    }
    return !done_;
}

void MessageText::Finish(std::string& out)
{
    // A last line that stops after its CR needs just the LF.
    if (!lineStart_ && !done_)
        out += afterCr_ ? "\n" : "\r\n";
    out += ".\r\n";
}

void WireSize::Feed(std::string_view chunk)
{
    if (chunk.empty())
        return;
    bytes_ += chunk.size();
    bool beforeIsCr = afterCr_;
    for (std::size_t at = 0;;) {
        const void* lf = std::memchr(chunk.data() + at, '\n', chunk.size() - at);
        if (!lf)
            break;
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - chunk.data());
        // For an LF at the start of a chunk, the byte before it was in the previous chunk.
        if (!(end > 0 ? chunk[end - 1] == '\r' : beforeIsCr))
            ++bytes_;
        at = end + 1;
        if (at == chunk.size())
            break;
    }
    lineOpen_ = chunk.back() != '\n';
    afterCr_ = chunk.back() == '\r';
}

std::uint64_t WireSize::Total() const
{
    if (!lineOpen_)
        return bytes_;
    // "a\nb" gives 3 stored bytes, 1 for the bare LF and 2 for the open end: 6.
    return bytes_ + (afterCr_ ? 1 : 2);
}

} // namespace pop3d
