/*
 * Looks up, reads and changes "Name: value" entries by name, ignoring ASCII letter case. GetValue
 * and SetValue both go through IndexOfName, which scans an unsorted list and halves a sorted one.
 * The halving needs the entries in the order that Before defines, so both must keep using
 * CompareText on the text before the colon.
 */
#include "net/pop3/ExStringList.h"

namespace {

// Header names are ASCII; they compare without regard to letter case.
int CompareText(std::string_view a, std::string_view b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return x < y ? -1 : 1;
    }
    // With one text a prefix of the other, the shorter sorts first: "Date" before "Dates".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The text before the first colon; an entry without one has no name.
std::optional<std::string_view> NameOf(const std::string& entry)
{
    const auto colon = entry.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return std::string_view(entry).substr(0, colon);
}

} // namespace

int TExStringList::IndexOfName(std::string_view name) const
{
    if (!Sorted()) {
        for (int i = 0; i < Count(); ++i) {
            const auto entryName = NameOf((*this)[i]);
            if (entryName && CompareText(*entryName, name) == 0)
                return i;
        }
        return -1;
    }
    // The first entry whose name does not sort before name.
    int low = 0;
    // Entries before low sort before name, those from high on do not. For From in Date, From,
    // From, To, high goes 4, 2, 1, then low becomes 1: the first of the duplicates.
    int high = Count();
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (CompareText(NameOf((*this)[middle]).value_or(std::string_view()), name) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    if (low < Count()) {
        const auto entryName = NameOf((*this)[low]);
        // A nameless entry sorts as an empty name but must not be found as one.
        if (entryName && CompareText(*entryName, name) == 0)
            return low;
    }
    return -1;
}

// Values play no part, so entries with equal names are before each other in neither direction.
bool TExStringList::Before(const std::string& a, const std::string& b) const
{
    return CompareText(NameOf(a).value_or(std::string_view()), NameOf(b).value_or(std::string_view())) < 0;
}

std::string TExStringList::GetValue(std::string_view name) const
{
    const int index = IndexOfName(name);
    if (index < 0)
        return {};
    const std::string& entry = (*this)[index];
    // Counted from the name given (which matched the name before the colon).
    std::string_view value = std::string_view(entry).substr(std::min(entry.size(), name.size() + 1));
    // One blank goes, matching the one SetValue writes; further blanks stay in the value.
    if (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    return std::string(value);
}

void TExStringList::SetValue(std::string_view name, std::string_view value)
{
    const int index = IndexOfName(name);
    // An empty value removes the entry found, and adds nothing when there is none.
    if (value.empty()) {
        if (index >= 0)
            Delete(index);
        return;
    }
    // Built before the list is touched, so name and value may point into the entry being replaced.
    std::string entry = std::string(name) + ": " + std::string(value);
    if (index >= 0)
        (*this)[index] = std::move(entry);
    else
        Add(std::move(entry));
}
