#include "net/mime/FileNames.h"

namespace mime {

namespace {

// Cuts text to at most limit bytes without splitting a UTF-8 sequence.
std::string Cut(std::string text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

// The length of the valid UTF-8 character at text[at] (a shortest form, no
// surrogate, at most U+10FFFF) and its code point; 0 when there is none.
std::size_t Utf8At(std::string_view text, std::size_t at, char32_t& code)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// Characters that change how the text around them is shown: C1 controls,
// and the marks, embeddings, overrides and isolates of bidirectional text.
bool Steers(char32_t code)
{
    return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// The name as UTF-8 that shows as it is: controls, characters that steer
// the display, and every byte that is not part of valid UTF-8 become "_",
// so the name a terminal shows, a JSON text holds and the file has are one.
std::string Displayable(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        char32_t code = 0;
        const std::size_t length = Utf8At(name, at, code);
        if (length == 0 || code < 0x20 || code == 0x7F || Steers(code)) {
            out += '_';
            at += length == 0 ? 1 : length;
        } else {
            out.append(name.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string Joined(const std::string& stem, const std::string& extension, bool hasDot, const std::string& suffix)
{
    std::string tail = suffix + (hasDot ? "." + extension : std::string());
    if (tail.size() > kMaxFileName / 2)
        tail = Cut(tail, kMaxFileName / 2);
    return Cut(stem, kMaxFileName - tail.size()) + tail;
}

} // namespace

std::size_t LastPos(std::string_view what, std::string_view text)
{
    if (what.empty())
        return 0;
    const auto at = text.rfind(what);
    return at == std::string_view::npos ? 0 : at + 1;
}

std::string PlainFileName(std::string_view name)
{
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        name.remove_prefix(2);
    std::string plain = Displayable(name);
    const bool onlyDotsAndBlanks = plain.find_first_not_of(". ") == std::string::npos;
    if (onlyDotsAndBlanks)
        return {};
    if (plain.size() > kMaxFileName) {
        const NameParts parts = SplitName(plain);
        plain = Joined(parts.stem, parts.extension, parts.hasDot, {});
    }
    return plain;
}

NameParts SplitName(std::string_view name)
{
    const std::size_t dot = LastPos(".", name);
    if (dot == 0)
        return {std::string(name), {}, false};
    return {std::string(name.substr(0, dot - 1)), std::string(name.substr(dot)), true};
}

std::string NumberedName(const NameParts& parts, unsigned counter)
{
    return Joined(parts.stem, parts.extension, parts.hasDot, "_" + std::to_string(counter));
}

std::string UniqueName(const std::string& name, const std::function<bool(const std::string&)>& taken)
{
    UniqueNames names;
    return names.Take(name, taken);
}

std::string UniqueNames::Take(const std::string& name, const std::function<bool(const std::string&)>& taken)
{
    if (!taken(name))
        return name;
    const NameParts parts = SplitName(name);
    unsigned& last = last_[name];
    for (unsigned counter = last + 1;; ++counter) {
        std::string candidate = NumberedName(parts, counter);
        if (!taken(candidate)) {
            last = counter;
            return candidate;
        }
    }
}

} // namespace mime
