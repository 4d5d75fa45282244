#pragma once
// The commands of nostrel-pop3 on a connected client: each sends its POP3
// command and prints what came back on standard output, as text or as one
// line of JSON, with the server's text escaped. A failure is the client's
// exception; what was printed before it (the first lines of a text
// listing) stays printed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TNMPOP3;

namespace pop3tool {

struct Options {
    std::string folder; // empty: the default folders
    int account = 1;
    bool json = false;
    std::string command;
    std::vector<std::int32_t> numbers;
    std::string saveDir; // empty: nothing is saved (--classic: the current folder)
    bool deleteAfter = false;
    bool classic = false; // retr: the component's reading instead of a mail program's
};

// How many message numbers a command takes.
enum class Numbers { None, One, Some };

struct Command {
    std::string_view name;
    Numbers numbers;
    void (*run)(TNMPOP3& pop, const Options& options);
};

// The command of that name; none when there is no such command.
const Command* FindCommand(std::string_view name);

} // namespace pop3tool
