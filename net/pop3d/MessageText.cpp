#include "net/pop3d/MessageText.h"

namespace pop3d {

MessageText::MessageText(std::optional<std::uint32_t> bodyLines) : bodyLines_(bodyLines) {}

bool MessageText::Feed(std::string_view chunk, std::string& out)
{
    out.reserve(out.size() + chunk.size() + chunk.size() / 32 + 8);
    for (std::size_t i = 0; i < chunk.size() && !done_; ++i) {
        const char c = chunk[i];
        if (lineStart_ && c == '.')
            out += '.';
        if (c == '\n') {
            if (!afterCr_)
                out += '\r';
            out += '\n';
            // A line that was empty ends the header; each body line after it
            // counts towards TOP's limit.
            if (inBody_) {
                if (bodyLines_ && --*bodyLines_ == 0)
                    done_ = true;
            } else if (lineEmpty_) {
                inBody_ = true;
                if (bodyLines_ && *bodyLines_ == 0)
                    done_ = true;
            }
            lineStart_ = true;
            lineEmpty_ = true;
            afterCr_ = false;
            continue;
        }
        out += c;
        if (c != '\r' || afterCr_)
            lineEmpty_ = false;
        afterCr_ = c == '\r';
        lineStart_ = false;
    }
    return !done_;
}

void MessageText::Finish(std::string& out)
{
    if (!lineStart_ && !done_)
        out += afterCr_ ? "\n" : "\r\n";
    out += ".\r\n";
}

void WireSize::Feed(std::string_view chunk)
{
    bytes_ += chunk.size();
    for (const char c : chunk) {
        if (c == '\n') {
            if (!afterCr_)
                ++bytes_;
            lineOpen_ = false;
        } else {
            lineOpen_ = true;
        }
        afterCr_ = c == '\r';
    }
}

std::uint64_t WireSize::Total() const
{
    if (!lineOpen_)
        return bytes_;
    return bytes_ + (afterCr_ ? 1 : 2);
}

} // namespace pop3d
