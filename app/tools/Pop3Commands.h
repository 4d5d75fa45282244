#pragma once
// The commands of nostrel-pop3, in one table: each has its name, the
// arguments it takes, its lines of the usage text and what it runs on a
// connected client. Each sends its POP3 commands and prints what came back
// on standard output, as text or as one line of JSON, with the server's
// text escaped. A failure is the client's exception; what was printed
// before it (the first lines of a text listing) stays printed.
#include <cstdint>
#include <span>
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
    std::string_view arguments; // as the usage shows them after the name
    std::string_view help;      // what it does; lines after the first start with a blank
    Numbers numbers;
    bool saves; // takes --save and --delete
    void (*run)(TNMPOP3& pop, const Options& options);
};

std::span<const Command> Commands();
// The command of that name; none when there is no such command.
const Command* FindCommand(std::string_view name);
// The "Commands:" part of the usage text, from the table.
std::string CommandsUsage();

// Set from a signal handler: the command stops where it is, as soon as it
// can (the client is aborted through the event loop, the output loops test
// this).
void RequestStop();

} // namespace pop3tool
