#pragma once
// The header rules of a mail message or of one of its parts, as plain
// functions over one header line (line end already removed). Texts are
// copied from the line as received; upper and lower casing touch only the
// ASCII letters.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

std::string Upper(std::string_view text);
std::string Lower(std::string_view text);
// The text without the blanks and control characters at either end.
std::string_view Trimmed(std::string_view text);

// What one header line sets; a field left empty is not set by this line.
// Several rules may apply to one line.
//
// - Subject, From, Content-Type, Message-ID: the line's first word (the text
//   before its first blank), in upper case, is the field name and its colon;
//   the value is copied from where it starts after the colon and one blank
//   (for Subject from just after the colon, its blank kept), at most 256
//   characters.
// - boundary: the line contains "boundary=" in any case; the value behind
//   it, without its double quotes when quoted (up to the closing quote),
//   else up to a ";" or a blank, at most 256 characters.
// - encoding: the line contains "Content-Transfer-Encoding" in any case; the
//   text after the field name, its colon and one blank.
// - fileName: the line contains "name" in any case ("filename" too, and any
//   word holding it); the text between the first and the second double
//   quote, after the first when there is one only, else the unquoted value
//   of a name= or filename= parameter, else an empty text (which clears a
//   name seen before).
struct HeaderLine {
    std::optional<std::string> subject;
    std::optional<std::string> from;
    std::optional<std::string> contentType;
    std::optional<std::string> messageId;
    std::optional<std::string> boundary;
    std::optional<std::string> encoding;
    std::optional<std::string> fileName;
};
HeaderLine ScanHeaderLine(std::string_view line);

// The value of the first field of that name (letter case aside) in a
// header's lines, up to its first empty line: after the colon, trimmed,
// with its folded continuation lines joined by one blank; empty when the
// header has no such field.
std::string FieldValue(const std::vector<std::string>& header, std::string_view name);

} // namespace mime
