/*
 * Picks words out of single POP3 reply lines and turns them into flags, numbers or text. NthWord
 * counts words from 1, so word 1 is the status and the arguments follow. ParseStat reports
 * unreadable numbers as an empty optional, while the LIST functions leave that to StrToInt.
 * CheckCommandArgument works the other way, on text about to be sent.
 */
#include "net/pop3/Replies.h"

#include <limits>

#include "net/mime/Header.h"
#include "net/pop3/Errors.h"
#include "net/socket/Words.h"
#include "platform/Convert.h"

namespace pop3 {

namespace {

// Refusing a sign matters here: std::stoull accepts "-1" and wraps it to a huge value.
bool AllDigits(std::string_view word)
{
    if (word.empty())
        return false;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace

bool IsPositive(std::string_view reply)
{
    return NthWord(reply, ' ', 1).find("+OK") != std::string::npos;
}

std::string_view WithoutLineEnd(std::string_view line)
{
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        // A CR goes only together with its LF, so a line ending in a lone CR keeps it.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
    }
    return line;
}

std::optional<StatReply> ParseStat(std::string_view reply)
{
    const std::string_view line = WithoutLineEnd(reply);
    const std::string count = NthWord(line, ' ', 2);
    const std::string bytes = NthWord(line, ' ', 3);
    // More than ten digits cannot be a 32-bit count; nineteen digits of size
    // always fit 64 bits, so std::stoull never raises on what passes here.
    if (!AllDigits(count) || !AllDigits(bytes) || count.size() > 10 || bytes.size() > 19)
        return std::nullopt;
    const auto countValue = std::stoull(count);
    // Ten digits can still be too many: 2147483648 passes the length test and is refused here.
    if (countValue > static_cast<unsigned long long>(std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return StatReply{static_cast<std::int32_t>(countValue), std::stoull(bytes)};
}

ListEntry ParseListEntry(std::string_view line)
{
    ListEntry entry;
    entry.size = platform::StrToInt(NthWord(line, ' ', 2));
    entry.msg = platform::StrToInt(NthWord(line, ' ', 1));
    return entry;
}

std::int32_t ListReplySize(std::string_view reply)
{
    return platform::StrToInt(mime::Trimmed(NthWord(reply, ' ', 3)));
}

std::string UidlReplyId(std::string_view reply)
{
    return NthWord(WithoutLineEnd(reply), ' ', 3);
}

void CheckCommandArgument(std::string_view value, const char* what)
{
    // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw EPop3Command(std::string("The ") + what + " holds CR, LF or NUL and was not sent");
}

} // namespace pop3
