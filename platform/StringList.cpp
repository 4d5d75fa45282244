/*
 * Keeps a list of lines in two stages: unsorted Add packs characters into blocks, and Unpack turns
 * them into strings in items_ as soon as a line is needed. The packed lines always come after
 * those in items_, so Count can add the two and indexes hold across the change. Sorted lists
 * insert straight into items_, ordered by the virtual Before. Unpacking happens inside const
 * methods too, through mutable members. The line splitter and whole-file reader at the end feed
 * SetText and LoadFromFile.
 */
#include "platform/StringList.h"

#include <algorithm>

#include "platform/Exceptions.h"
#include "platform/Stream.h"

namespace {
// The type is local to this file, so callers elsewhere can catch it only as Exception.
class EStringListError : public Exception {
    using Exception::Exception;
};
} // namespace

namespace {
// Blocks double from 4 KiB, reaching 1 MiB with the ninth, so short lists stay small; a longer
// line gets a block of its own size.
constexpr std::size_t kFirstBlock = 4 * 1024;
constexpr std::size_t kLargestBlock = 1024 * 1024;
} // namespace

// Reading other through Lines unpacks it, so copying changes the source's storage though not its
// contents.
TStringList::TStringList(const TStringList& other) : items_(other.Lines()), sorted_(other.sorted_) {}

TStringList& TStringList::operator=(const TStringList& other)
{
    if (this != &other) {
        Clear();
        items_ = other.Lines();
        sorted_ = other.sorted_;
    }
    return *this;
}

void TStringList::Unpack() const
{
    if (packedLengths_.empty())
        return;
    // Reserving at least double keeps growth geometric. Reserving just what is needed would move
    // all strings each time when adding and reading alternate.
    const std::size_t needed = items_.size() + packedLengths_.size();
    if (needed > items_.capacity())
        items_.reserve(std::max(needed, 2 * items_.capacity()));
    std::size_t block = 0;
    std::size_t at = 0;
    // No offsets are stored; the walk finds each line by repeating Add's placement, so the two
    // tests must stay the same. One step to the next block is enough, because Add makes a new
    // block at least as large as its line.
    for (const std::uint32_t length : packedLengths_) {
        // The same choice as Add made: the next block when it does not fit.
        if (at + length > blocks_[block].size) {
            ++block;
            at = 0;
        }
        items_.emplace_back(blocks_[block].bytes.get() + at, length);
        at += length;
    }
    packedLengths_ = {};
    blocks_.clear();
    blocks_.shrink_to_fit();
}

const std::vector<std::string>& TStringList::Lines() const
{
    Unpack();
    return items_;
}

void TStringList::CheckIndex(int index) const
{
    // The check counts packed lines too, so a bad index throws before anything is unpacked.
    if (index < 0 || index >= Count())
        throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
    Unpack();
}

// The reference points into items_. An unsorted Add leaves it valid, but the next access may
// unpack, reallocate and make it dangle.
const std::string& TStringList::operator[](int index) const
{
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)];
}

std::string& TStringList::operator[](int index)
{
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)];
}

void TStringList::SetSorted(bool on)
{
    if (on && !sorted_) {
        Unpack();
        std::stable_sort(items_.begin(), items_.end(),
                         [this](const std::string& a, const std::string& b) { return Before(a, b); });
    }
    sorted_ = on;
}

int TStringList::Add(std::string text)
{
    // Lengths are packed in 32 bits, so a longer text takes the string path below.
    if (!sorted_ && text.size() <= UINT32_MAX) {
        const int index = Count();
        // With 4,000 of 4,096 bytes used, a line of 200 does not fit: it opens a block of 8,192 at
        // offset 0, and the 96 bytes left over stay unused.
        if (blocks_.empty() || lastBlockUsed_ + text.size() > blocks_.back().size) {
            const std::size_t grown = blocks_.empty() ? kFirstBlock : std::min(2 * blocks_.back().size, kLargestBlock);
            const std::size_t size = std::max(grown, text.size());
            blocks_.push_back({std::make_unique_for_overwrite<char[]>(size), size});
            lastBlockUsed_ = 0;
        }
        std::copy(text.begin(), text.end(), blocks_.back().bytes.get() + lastBlockUsed_);
        lastBlockUsed_ += text.size();
        packedLengths_.push_back(static_cast<std::uint32_t>(text.size()));
        return index;
    }
    Unpack();
    if (!sorted_) {
        items_.push_back(std::move(text));
        return Count() - 1;
    }
    // upper_bound finds the place behind equal texts: adding b to a, b, b, c gives index 3.
    auto at = std::upper_bound(items_.begin(), items_.end(), text,
                               [this](const std::string& a, const std::string& b) { return Before(a, b); });
    auto index = at - items_.begin();
    items_.insert(at, std::move(text));
    return static_cast<int>(index);
}

void TStringList::Insert(int index, std::string text)
{
    if (sorted_)
        throw EStringListError("Operation not allowed on sorted list");
    if (index < 0 || index > Count())
        throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
    Unpack();
    items_.insert(items_.begin() + index, std::move(text));
}

void TStringList::Delete(int index)
{
    CheckIndex(index);
    items_.erase(items_.begin() + index);
}

void TStringList::Clear()
{
    items_.clear();
    packedLengths_ = {};
    blocks_.clear();
    blocks_.shrink_to_fit();
    lastBlockUsed_ = 0;
}

int TStringList::IndexOf(std::string_view text) const
{
    Unpack();
    // The search is linear and compares exact bytes even in a sorted list, as Before may order by
    // another rule.
    auto at = std::find(items_.begin(), items_.end(), text);
    return at == items_.end() ? -1 : static_cast<int>(at - items_.begin());
}

void TStringList::LoadFromFile(const std::string& path)
{
    // The file is read completely before SetText clears the list, so a failed read leaves the old
    // lines in place.
    SetText(platform::ReadFileBytes(path));
}

void TStringList::SetText(std::string_view text)
{
    // text must not point into this list's own lines, which are destroyed here before the
    // splitting.
    Clear();
    items_ = platform::SplitLines(text);
    if (sorted_)
        std::stable_sort(items_.begin(), items_.end(),
                         [this](const std::string& a, const std::string& b) { return Before(a, b); });
}

std::string TStringList::Text() const
{
    std::string out;
    for (const auto& line : Lines()) {
        out += line;
        out += '\n';
    }
    return out;
}

namespace platform {

std::vector<std::string> SplitLines(std::string_view text, const LineRules& rules)
{
    std::vector<std::string> lines;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        std::size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos)
            end = n;
        // What exceeds maxLineLength is dropped, not carried into another line.
        lines.emplace_back(text.substr(i, std::min(end - i, rules.maxLineLength)));
        if (end == n)
            break;
        const char first = text[end];
        i = end + 1;
        if (i < n) {
            const char second = text[i];
            // By default LF CR is two breaks: "a\n\rb" gives a, an empty line and b, but with
            // lfCrIsOneBreak just a and b.
            if ((first == '\r' && second == '\n') || (rules.lfCrIsOneBreak && first == '\n' && second == '\r'))
                ++i;
        }
    }
    return lines;
}

std::string ReadFileBytes(const std::string& path)
{
    TFileStream file(path, TFileStream::Mode::OpenRead);
    // The length is fixed at opening: a file that shrinks meanwhile raises EReadError, and an
    // empty one gives an empty string.
    std::string bytes(static_cast<std::size_t>(file.Size()), '\0');
    file.ReadBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    return bytes;
}

} // namespace platform
