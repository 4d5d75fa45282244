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
    std::string plain(name);
    bool onlyDotsAndBlanks = true;
    for (char& c : plain) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '_';
        if (c != '.' && c != ' ')
            onlyDotsAndBlanks = false;
    }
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
    if (!taken(name))
        return name;
    const NameParts parts = SplitName(name);
    for (unsigned counter = 1;; ++counter) {
        std::string candidate = NumberedName(parts, counter);
        if (!taken(candidate))
            return candidate;
    }
}

} // namespace mime
