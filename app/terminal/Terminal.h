#pragma once
// Terminal helpers for the command-line tools: reading a secret, showing
// text that came from outside (a server's reply) without letting it steer
// the terminal, writing it as JSON, and making sure the output arrived.
#include <optional>
#include <string>
#include <string_view>

namespace terminal {

// Keeps the process out of core dumps and from being traced by the user's
// other processes, for a tool that holds passwords or a secret word; for
// the rest of its life (PR_SET_DUMPABLE off).
void KeepSecretsOutOfCoreDumps();

// Shows prompt on standard error and reads one line from standard input
// without echo when it is a terminal (plainly when it is not: a pipe or a
// file). The line end is removed. Empty when input has ended. A signal that
// ends the program during the prompt (Ctrl-C, a hang-up, a kill) first
// gives the terminal its echo back.
std::optional<std::string> ReadSecret(const std::string& prompt);

// The text with every control character (below 0x20, and DEL) written as
// "\xNN" and a backslash doubled, so a hostile server cannot send escape
// sequences, move the cursor or overwrite a line. C1 controls (a byte from
// 0x80 to 0x9F outside a UTF-8 character, 0x9B among them, and U+0080..U+009F
// in UTF-8) are escaped too; UTF-8 characters are kept whole, and other bytes
// from 0xA0 up as they are. One trailing CR LF or LF is dropped first.
std::string Printable(std::string_view text);

// The text as a JSON string, quotes included: control characters, quotes and
// backslashes escaped as JSON does, UTF-8 kept, and a byte that is not part
// of valid UTF-8 read as the Latin-1 character of that value.
std::string JsonString(std::string_view text);

// Flushes standard output; true when it could not be written (a full disk,
// a closed pipe), now or at an earlier call.
bool OutputFailed();

// Flushes standard output. When the output could not be written, says so on
// standard error with the reason seen first, naming the tool, and returns 1;
// else returns status.
int FinishOutput(const char* tool, int status);

} // namespace terminal
