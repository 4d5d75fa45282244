#pragma once
// The command line of the tools: --help and --version, options read from a
// table, and the one line a tool writes on standard error when it refuses
// or fails.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace terminal {

// The arguments after the program's name.
using Arguments = std::span<char* const>;
Arguments ArgumentsOf(int argc, char* argv[]);

// Prints usage on standard output when one of args is --help or -h, or
// "TOOL VERSION" when it is --version; the first of them wins. True when it
// printed; the caller finishes the output.
bool PrintHelpOrVersion(const char* tool, const char* usage, Arguments args);
// The same for a tool that reads them only as its first word.
bool PrintHelpOrVersionFirst(const char* tool, const char* usage, Arguments args);

// What an option does with its value (empty for an option without one):
// none, or the text of the usage error when the value does not fit.
using OptionAction = std::function<std::optional<std::string>(const std::string& value)>;

// A word that is not an option: none, or the text of the usage error.
using WordAction = std::function<std::optional<std::string>(const std::string& word)>;

enum class Takes {
    Nothing,
    Value,
    NonEmptyValue, // an empty value counts as none
};

struct Option {
    std::string_view name; // "--json"
    Takes takes = Takes::Nothing;
    OptionAction apply;
};

// An action that sets target to value, whatever the option's value.
template <typename T>
OptionAction Sets(T& target, std::type_identity_t<T> value)
{
    return [&target, value](const std::string&) -> std::optional<std::string> {
        target = value;
        return std::nullopt;
    };
}

// An action that keeps the option's value in target.
OptionAction Stores(std::string& target);

// Walks args in order. A word that starts with '-', other than "-" alone,
// is an option: one of options, which takes the next word (whatever it is)
// as its value if it takes one ("NAME needs a value" when there is none),
// else "unknown option WORD". Every other word goes to word. The first
// usage error stops the walk and is returned.
std::optional<std::string> ParseArguments(Arguments args, std::span<const Option> options, const WordAction& word);

// Writes "TOOL: text", a line end and then more (the usage, say) on
// standard error; returns status.
int Complain(const char* tool, const std::string& text, int status, const char* more = "");

} // namespace terminal
