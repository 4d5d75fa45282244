#pragma once
// How a stored message goes over the wire: every line ends in CR LF (a bare
// LF gets its CR), a line that starts with "." gets a second one, and a
// message whose last line has no end gets one, so the terminating ".\r\n"
// always starts a line. Fed in chunks of any size; a chunk may end anywhere
// (between CR and LF, right after a line end, inside a leading dot).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pop3d {

class MessageText {
public:
    // bodyLines: for TOP, the number of body lines after the header and its
    // empty line; nothing for the whole message.
    explicit MessageText(std::optional<std::uint32_t> bodyLines = std::nullopt);

    // Appends the wire form of chunk to out. False once TOP's lines are all
    // out: the rest of the message is not needed.
    bool Feed(std::string_view chunk, std::string& out);
    // Appends the end of the last line (if it had none) and ".\r\n".
    void Finish(std::string& out);

private:
    std::optional<std::uint32_t> bodyLines_;
    bool lineStart_ = true;
    bool afterCr_ = false;
    bool inBody_ = false;
    bool done_ = false;
    std::size_t lineBytes_ = 0; // of the current line so far, its LF not counted
};

// The size of a message as the client receives it before the terminator
// is added and after its dots are removed again: the stored bytes with
// every line ending in CR LF, the last one included.
class WireSize {
public:
    void Feed(std::string_view chunk);
    std::uint64_t Total() const;

private:
    std::uint64_t bytes_ = 0;
    bool afterCr_ = false;
    bool lineOpen_ = false;
};

} // namespace pop3d
