#pragma once
// Reading a secret on the terminal for the command-line tools.
#include <optional>
#include <string>

namespace terminal {

// Shows prompt on standard error and reads one line from standard input
// without echo when it is a terminal (plainly when it is not: a pipe or a
// file). The line end is removed. Empty when input has ended.
std::optional<std::string> ReadSecret(const std::string& prompt);

} // namespace terminal
