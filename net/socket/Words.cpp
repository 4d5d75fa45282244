/*
 * Counts delimiters from the left in one pass, either to cut out a field or to find a delimiter's
 * position.
 */
#include "net/socket/Words.h"

std::string NthWord(std::string_view text, char delimiter, std::int32_t number)
{
    std::string word;
    std::int32_t count = 0;
    for (char c : text) {
        if (c == delimiter) {
            if (++count == number)
                break;
        } else if (count == number - 1) {
            word += c;
        }
    }
    return word;
}

std::int32_t NthPos(std::string_view text, char delimiter, std::int32_t number)
{
    std::int32_t count = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t position = 1; position <= length; ++position) {
        // In "a,b," the first comma gives 2, but the second, at 4, is the last character and gives
        // 5.
        if (text[static_cast<std::size_t>(position - 1)] == delimiter && ++count == number)
            return position < length ? position : length + 1;
    }
    return length + 1;
}
