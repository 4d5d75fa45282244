#pragma once
// Attachment file names: from whatever a message says to a plain name that
// can only land inside the attachment folder, and the unique-name rule.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mime {

// The longest file name the file systems here take (NAME_MAX), in bytes.
constexpr std::size_t kMaxFileName = 255;

// The 1-based position of the last occurrence of what in text; 0 when there
// is none (or what is empty).
std::size_t LastPos(std::string_view what, std::string_view text);

// The name reduced to a plain file name: whatever stands before the last "/"
// or "\" (a folder, in either world's form) and a drive letter are dropped;
// control characters become "_"; "", ".", "..", and names made only of dots
// and blanks give "" (the caller then uses its default name); a name longer
// than kMaxFileName is shortened, keeping its extension.
std::string PlainFileName(std::string_view name);

// Splits a name at its last dot: stem before, extension after; a name without
// a dot has no extension.
struct NameParts {
    std::string stem;
    std::string extension;
    bool hasDot = false;
};
NameParts SplitName(std::string_view name);

// The name with counter in it: stem "_" counter "." extension, or name "_"
// counter when there is no dot; the stem is shortened so that the result
// stays within kMaxFileName.
std::string NumberedName(const NameParts& parts, unsigned counter);

// The first of name, then NumberedName(1), (2), ... for which taken is false.
std::string UniqueName(const std::string& name, const std::function<bool(const std::string&)>& taken);

} // namespace mime
