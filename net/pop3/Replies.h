#pragma once
// Reply tests and the word picking of one-line replies, as plain functions
// over the line as received (its line end still on it). A line end is CR LF
// or a bare LF; exactly the one that is there is removed, never more.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pop3 {

// Positive: the first blank-separated word contains "+OK" anywhere. With no
// blank the word is the whole line with its line end, so "+OK\r\n" counts.
bool IsPositive(std::string_view reply);

// The line without its line end (CR LF or LF), or unchanged without one.
std::string_view WithoutLineEnd(std::string_view line);

// A STAT reply: "+OK", the message count and the mailbox size in octets, as
// decimal numbers (anything after the size is allowed). Empty when either
// number is missing, negative or not decimal, or the count does not fit 32
// bits: a reply that cannot be read is no count at all.
struct StatReply {
    std::int32_t count = 0;
    std::uint64_t bytes = 0;
};
std::optional<StatReply> ParseStat(std::string_view reply);

// One entry of a LIST reply, "N size" (line end already removed): the first
// word is the message number, the second its size. Raises EConvertError when
// either is not integer text.
struct ListEntry {
    std::int32_t msg = 0;
    std::int32_t size = 0;
};
ListEntry ParseListEntry(std::string_view line);

// The size of a one-message LIST reply, "+OK N size": the third word with
// blanks and control characters trimmed. Raises EConvertError.
std::int32_t ListReplySize(std::string_view reply);

// The unique id of a UIDL reply, "+OK N id": the third word, line end removed.
std::string UidlReplyId(std::string_view reply);

// Raises EPop3Command, naming what (for example "login"), when value holds CR,
// LF or NUL. Every text from outside that goes into a command passes here.
void CheckCommandArgument(std::string_view value, const char* what);

} // namespace pop3
