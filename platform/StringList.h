#pragma once
// An ordered list of 8-bit texts, optionally kept sorted, and the line
// splitting that text files and the multi-line memo share.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Lines added at the end are kept packed until something asks for a line:
// their characters one after another in blocks that grow to 1 MiB, and
// four bytes for the length of each, instead of a string of 32 bytes and
// an allocation of its own per line. A retrieved message of 270,000 lines
// that is stored and counted then takes about half the memory and the
// page faults. The first access to a line (operator[], Lines, and every
// operation but Count, Add and Clear) turns the packed lines into strings;
// so a list that is to be read from several threads at once is read once
// first.
class TStringList {
public:
    TStringList() = default;
    TStringList(const TStringList& other);
    TStringList& operator=(const TStringList& other);
    TStringList(TStringList&&) noexcept = default;
    TStringList& operator=(TStringList&&) noexcept = default;
    ~TStringList() = default;

    int Count() const { return static_cast<int>(items_.size() + packedLengths_.size()); }
    const std::string& operator[](int index) const;
    std::string& operator[](int index);
    const std::string& Strings(int index) const { return (*this)[index]; }

    // While Sorted is on, Add puts the text at its place in the list's order
    // (byte order unless a derived list says otherwise; equal texts after
    // those already there) and Insert is refused.
    bool Sorted() const { return sorted_; }
    void SetSorted(bool on);

    int Add(std::string text);                // returns the index
    void Insert(int index, std::string text); // EStringListError when sorted or out of range
    void Delete(int index);
    void Clear();
    int IndexOf(std::string_view text) const; // -1 when absent

    // Replaces the contents by the lines of a file (LF, CR LF or CR end a
    // line; a final line break adds no empty line). Raises EFOpenError.
    void LoadFromFile(const std::string& path);
    void SetText(std::string_view text);
    std::string Text() const; // every line followed by LF

    const std::vector<std::string>& Lines() const;

protected:
    // Whether a sorts before b in a sorted list.
    virtual bool Before(const std::string& a, const std::string& b) const { return a < b; }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };
    void CheckIndex(int index) const;
    void Unpack() const;

    mutable std::vector<std::string> items_;
    // The packed lines after items_: a line goes into the last block when
    // it fits there, else into a new one.
    mutable std::vector<Block> blocks_;
    mutable std::vector<std::uint32_t> packedLengths_;
    std::size_t lastBlockUsed_ = 0; // of the last block; meaningless without packed lines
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
