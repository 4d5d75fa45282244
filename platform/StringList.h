#pragma once
// An ordered list of 8-bit texts, optionally kept sorted, and the line
// splitting that text files and the multi-line memo share.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class TStringList {
public:
    int Count() const { return static_cast<int>(items_.size()); }
    const std::string& operator[](int index) const;
    std::string& operator[](int index);
    const std::string& Strings(int index) const { return (*this)[index]; }

    // While Sorted is on, Add puts the text at its place in byte order
    // (equal texts after those already there) and Insert is refused.
    bool Sorted() const { return sorted_; }
    void SetSorted(bool on);

    int Add(std::string text);                // returns the index
    void Insert(int index, std::string text); // EStringListError when sorted or out of range
    void Delete(int index);
    void Clear() { items_.clear(); }
    int IndexOf(std::string_view text) const; // -1 when absent

    // Replaces the contents by the lines of a file (LF, CR LF or CR end a
    // line; a final line break adds no empty line). Raises EFOpenError.
    void LoadFromFile(const std::string& path);
    void SetText(std::string_view text);
    std::string Text() const; // every line followed by LF

    const std::vector<std::string>& Lines() const { return items_; }

private:
    void CheckIndex(int index) const;
    std::vector<std::string> items_;
    bool sorted_ = false;
};

namespace platform {

struct LineRules {
    bool lfCrIsOneBreak = false;                   // LF CR counts as one line end
    std::size_t maxLineLength = std::string::npos; // longer lines are cut here
};

// Splits text into lines. CR LF, a lone CR and a lone LF always end a
// line; an empty last line (text ending in a line break) is not counted.
std::vector<std::string> SplitLines(std::string_view text, const LineRules& rules = {});

// Reads a whole file as bytes. Raises EFOpenError when it cannot be opened.
std::string ReadFileBytes(const std::string& path);

} // namespace platform
