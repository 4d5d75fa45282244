#pragma once
// Multi-line replies (LIST, TOP, RETR): the terminating line, the cleaning
// of every other line, and a reader that pulls them from the socket.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class TPowersock;

namespace pop3 {

// The line that ends a multi-line reply, as received: "." and its line end
// (CR LF, or a bare LF from a server that ends its lines so).
bool IsTerminator(std::string_view received);

// A received line made ready for use: exactly its line end removed (CR LF
// or LF), then one leading dot removed (the byte-stuffing of RFC 1939).
void CleanLine(std::string& line);

// What a reply may hold at most, counted as received (line ends and
// stuffing dots included, the terminating line not); none: no bound.
struct ReplyBounds {
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint64_t> lines;
    // The failure's text when a bound is passed.
    std::function<std::string(std::uint64_t bytes, std::uint64_t lines)> tooLong;
};

// The most a header may hold (a message's, or TOP's reply): beyond it, no
// sound server goes.
inline constexpr std::uint64_t kMaxHeaderBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxHeaderLines = 10000;

// How far a message may go beyond the size LIST announced for it before it
// is cut off: 10 % and 64 KiB (servers count line ends and stuffing
// differently, and a mailbox may hold a message that changed).
std::uint64_t SizeBound(std::uint64_t announced);

// The bounds of RETR msg for the size LIST announced: SizeBound of it, and
// the failure's text naming both sizes.
ReplyBounds MessageBounds(std::int32_t msg, std::uint64_t announced);

// Reads the lines of one multi-line reply, after its status line.
class MultilineReader {
public:
    explicit MultilineReader(TPowersock& socket, ReplyBounds bounds = {});

    // The next line, cleaned, in line; false once the terminating line has
    // come (and on every call after). A line longer than the socket's line
    // limit is taken whole, in pieces, as far as the bounds allow. Raises
    // EPop3Closed when the server closes first, EPop3TooLong when the reply
    // passes a bound (after dropping the connection: the rest cannot be read
    // in step), and passes the socket layer's errors (time-out, cancel).
    // Pending events of the thread run every few milliseconds, so a reply
    // whose lines never stop coming cannot shut out a cancel.
    bool Next(std::string& line);

    std::uint64_t Bytes() const { return bytes_; }
    std::uint64_t Lines() const { return lines_; }

private:
    void EventsNowAndThen();
    [[noreturn]] void Cut();

    TPowersock& socket_;
    ReplyBounds bounds_;
    bool ended_ = false;
    std::uint64_t bytes_ = 0;
    std::uint64_t lines_ = 0;
    std::chrono::steady_clock::time_point lastEvents_ = std::chrono::steady_clock::now();
};

} // namespace pop3
