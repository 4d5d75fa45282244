#pragma once
// Terminal helpers for the command-line tools: reading a secret, and showing
// text that came from outside (a server's reply) without letting it steer
// the terminal.
#include <optional>
#include <string>
#include <string_view>

namespace terminal {

// Shows prompt on standard error and reads one line from standard input
// without echo when it is a terminal (plainly when it is not: a pipe or a
// file). The line end is removed. Empty when input has ended.
std::optional<std::string> ReadSecret(const std::string& prompt);

// The text with every control character (below 0x20, and DEL) written as
// "\xNN" and a backslash doubled, so a hostile server cannot send escape
// sequences, move the cursor or overwrite a line. C1 controls (a lone 0x9B,
// and U+0080..U+009F in UTF-8) are escaped too; other bytes from 0x80 up are
// kept (they may be UTF-8). One trailing CR LF or LF is dropped first.
std::string Printable(std::string_view text);

} // namespace terminal
