#pragma once
// Attachment file names: from whatever a message says to a plain name that
// can only land inside the attachment folder, and the unique-name rule.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mime {

// The longest file name the file systems here take (NAME_MAX), in bytes.
constexpr std::size_t kMaxFileName = 255;

// The 1-based position of the last occurrence of what in text; 0 when there
// is none (or what is empty).
std::size_t LastPos(std::string_view what, std::string_view text);

// The name reduced to a plain file name: whatever stands before the last "/"
// or "\" (a folder, in either world's form) and a drive letter are dropped;
// control characters (C1 ones too), the characters that steer bidirectional
// text (U+202E, which shows "cod.exe" as "exe.doc", and its kin) and every
// byte that is not part of valid UTF-8 become "_", so that the name shown,
// the name in JSON and the file's own name are the same text; "", ".", "..",
// and names made only of dots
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

// UniqueName for the many names of one retrieval: the search for a name
// goes on from the number last given to it, so n parts of one name cost n
// tests rather than n * n / 2. The names are those UniqueName gives, as long
// as no file named so goes away in the meantime.
class UniqueNames {
public:
    std::string Take(const std::string& name, const std::function<bool(const std::string&)>& taken);

private:
    std::unordered_map<std::string, unsigned> last_;
};

} // namespace mime
