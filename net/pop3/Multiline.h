#pragma once
// Multi-line replies (LIST, TOP, RETR): the terminating line, the cleaning
// of every other line, and a reader that pulls them from the socket.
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

// Reads the lines of one multi-line reply, after its status line.
class MultilineReader {
public:
    explicit MultilineReader(TPowersock& socket) : socket_(socket) {}

    // The next line, cleaned, in line; false once the terminating line has
    // come (and on every call after). Raises EPop3Closed when the server
    // closes first, and passes the socket layer's errors (time-out, cancel).
    bool Next(std::string& line);

private:
    TPowersock& socket_;
    bool ended_ = false;
};

} // namespace pop3
