/*
 * Picks fields out of mail header text, either from a single line or by name over a whole header.
 * ScanHeaderLine searches an upper-cased copy of the line but cuts its values from the line
 * itself, which works because the copy has the same length and so the same positions. Its rules
 * are tried independently, so one Content-Type line can yield a type, a boundary and a file name.
 * FieldValue also joins folded lines. No state is kept between calls.
 */
#include "net/mime/Header.h"

namespace mime {

namespace {

constexpr std::size_t kMaxValue = 256;

// Characters from index, at most kMaxValue; empty past the end.
std::string From(std::string_view line, std::size_t index)
{
    // The test comes first because substr throws when index lies past the end, as for a bare
    // "From:" (5 characters, index 6).
    return index >= line.size() ? std::string() : std::string(line.substr(index, kMaxValue));
}

std::string_view UpToSeparator(std::string_view text)
{
    const auto end = text.find_first_of("; \t");
    return end == std::string_view::npos ? text : text.substr(0, end);
}

std::string Boundary(std::string_view value)
{
    // Within quotes a ";" or a blank belongs to the value: "a;b" gives a;b, while the same text
    // unquoted gives a.
    if (!value.empty() && value.front() == '"') {
        value.remove_prefix(1);
        const auto close = value.find('"');
        if (close != std::string_view::npos)
            value = value.substr(0, close);
    } else {
        value = UpToSeparator(value);
    }
    return std::string(value.substr(0, kMaxValue));
}

std::string FileName(std::string_view line, const std::string& upper)
{
    const auto open = line.find('"');
    if (open != std::string_view::npos) {
        const auto close = line.find('"', open + 1);
        return std::string(
            line.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
    }
    // An unquoted parameter value is a name as well.
    const auto param = upper.find("NAME=");
    if (param == std::string::npos)
        return {};
    return std::string(UpToSeparator(line.substr(param + 5)));
}

} // namespace

std::string Upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view Trimmed(std::string_view text)
{
    // The cast keeps bytes above 127 from counting as negative, which would trim UTF-8 text.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    return text;
}

HeaderLine ScanHeaderLine(std::string_view line)
{
    HeaderLine out;
    const std::string upper = Upper(line);
    // Without a space the whole line is the word, so "Subject:Hi" matches none of the four field
    // names.
    const std::string_view word = std::string_view(upper).substr(0, upper.find(' '));
    if (word == "SUBJECT:")
        out.subject = From(line, 8);
    if (word == "FROM:")
        out.from = From(line, 6);
    if (word == "CONTENT-TYPE:")
        out.contentType = From(line, 14);
    if (word == "MESSAGE-ID:")
        out.messageId = From(line, 12);
    if (const auto at = upper.find("BOUNDARY="); at != std::string::npos)
        out.boundary = Boundary(line.substr(at + 9));
    if (upper.find("CONTENT-TRANSFER-ENCODING") != std::string::npos)
        out.encoding = From(line, 27);
    if (upper.find("NAME") != std::string::npos)
        out.fileName = FileName(line, upper);
    return out;
}

std::string FieldValue(const std::vector<std::string>& header, std::string_view name)
{
    const auto folded = [](const std::string& line) { return line.starts_with(' ') || line.starts_with('\t'); };
    for (std::size_t i = 0; i < header.size() && !header[i].empty(); ++i) {
        const std::string& line = header[i];
        const auto colon = line.find(':');
        // A line without a colon gives npos, which equals no name's length, so it is passed over.
        if (colon != name.size() || Lower(line.substr(0, colon)) != Lower(name))
            continue;
        std::string value(Trimmed(std::string_view(line).substr(colon + 1)));
        // When the field's own line holds no text, the first continuation is added without a
        // leading blank.
        for (std::size_t j = i + 1; j < header.size() && folded(header[j]); ++j)
            value += (value.empty() ? "" : " ") + std::string(Trimmed(header[j]));
        return value;
    }
    return {};
}

} // namespace mime
