#include "platform/StringList.h"

#include <algorithm>

#include "platform/Exceptions.h"
#include "platform/Stream.h"

namespace {
class EStringListError : public Exception {
    using Exception::Exception;
};
} // namespace

void TStringList::CheckIndex(int index) const
{
    if (index < 0 || index >= Count())
        throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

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
    if (on && !sorted_)
        std::stable_sort(items_.begin(), items_.end());
    sorted_ = on;
}

int TStringList::Add(std::string text)
{
    if (!sorted_) {
        items_.push_back(std::move(text));
        return Count() - 1;
    }
    auto at = std::upper_bound(items_.begin(), items_.end(), text);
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
    items_.insert(items_.begin() + index, std::move(text));
}

void TStringList::Delete(int index)
{
    CheckIndex(index);
    items_.erase(items_.begin() + index);
}

int TStringList::IndexOf(std::string_view text) const
{
    auto at = std::find(items_.begin(), items_.end(), text);
    return at == items_.end() ? -1 : static_cast<int>(at - items_.begin());
}

void TStringList::LoadFromFile(const std::string& path)
{
    SetText(platform::ReadFileBytes(path));
}

void TStringList::SetText(std::string_view text)
{
    items_ = platform::SplitLines(text);
    if (sorted_)
        std::stable_sort(items_.begin(), items_.end());
}

std::string TStringList::Text() const
{
    std::string out;
    for (const auto& line : items_) {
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
        lines.emplace_back(text.substr(i, std::min(end - i, rules.maxLineLength)));
        if (end == n)
            break;
        const char first = text[end];
        i = end + 1;
        if (i < n) {
            const char second = text[i];
            if ((first == '\r' && second == '\n') || (rules.lfCrIsOneBreak && first == '\n' && second == '\r'))
                ++i;
        }
    }
    return lines;
}

std::string ReadFileBytes(const std::string& path)
{
    TFileStream file(path, TFileStream::Mode::OpenRead);
    std::string bytes(static_cast<std::size_t>(file.Size()), '\0');
    file.ReadBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    return bytes;
}

} // namespace platform
