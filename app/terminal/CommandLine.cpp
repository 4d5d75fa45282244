/*
 * Turns argv into a span of words, answers help and version requests, and runs each option's
 * action from a table. ParseArguments prints nothing: it hands back the error text, which a caller
 * can pass to Complain for the message and exit status.
 */
#include "app/terminal/CommandLine.h"

#include <algorithm>
#include <cstdio>

namespace terminal {

Arguments ArgumentsOf(int argc, char* argv[])
{
    // A program may be started with no argument at all, not even its name.
    return argc > 0 ? Arguments(argv + 1, static_cast<std::size_t>(argc - 1)) : Arguments();
}

bool PrintHelpOrVersion(const char* tool, const char* usage, Arguments args)
{
    for (const std::string_view arg : args) {
        if (arg == "--help" || arg == "-h")
            return std::fputs(usage, stdout), true;
        if (arg == "--version")
            return std::printf("%s %s\n", tool, NOSTREL_VERSION), true;
    }
    return false;
}

bool PrintHelpOrVersionFirst(const char* tool, const char* usage, Arguments args)
{
    // The minimum keeps first() within its bounds when there are no arguments.
    return PrintHelpOrVersion(tool, usage, args.first(std::min<std::size_t>(args.size(), 1)));
}

OptionAction Stores(std::string& target)
{
    // Holds a reference, so target must outlive the action.
    return [&target](const std::string& value) -> std::optional<std::string> {
        target = value;
        return std::nullopt;
    };
}

std::optional<std::string> ParseArguments(Arguments args, std::span<const Option> options, const WordAction& word)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string arg = args[i];
        // The size test makes "-" and an empty argument plain words.
        if (arg.size() < 2 || arg[0] != '-') {
            if (auto problem = word(arg))
                return problem;
            continue;
        }
        const auto option =
            std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == arg; });
        if (option == options.end())
            return "unknown option " + arg;
        std::string value;
        if (option->takes != Takes::Nothing) {
            // An empty next word is refused for NonEmptyValue but accepted for Value.
            if (i + 1 >= args.size() || (option->takes == Takes::NonEmptyValue && *args[i + 1] == '\0'))
                return arg + " needs a value";
            // Steps over the value, so the loop does not read it again as a word or option.
            value = args[++i];
        }
        if (auto problem = option->apply(value))
            return problem;
    }
    return std::nullopt;
}

int Complain(const char* tool, const std::string& text, int status, const char* more)
{
    std::fprintf(stderr, "%s: %s\n%s", tool, text.c_str(), more);
    return status;
}

} // namespace terminal
