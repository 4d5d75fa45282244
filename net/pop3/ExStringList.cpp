#include "net/pop3/ExStringList.h"

#include <algorithm>
#include <cctype>

namespace {
bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
} // namespace

int TExStringList::IndexOfName(std::string_view name) const
{
    for (int i = 0; i < Count(); ++i) {
        const std::string& entry = (*this)[i];
        const auto colon = entry.find(':');
        if (colon != std::string::npos && SameText(std::string_view(entry).substr(0, colon), name))
            return i;
    }
    return -1;
}

std::string TExStringList::GetValue(std::string_view name) const
{
    const int index = IndexOfName(name);
    if (index < 0)
        return {};
    const std::string& entry = (*this)[index];
    std::string value = entry.substr(entry.find(':') + 1);
    const auto first = value.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : value.substr(first);
}

void TExStringList::SetValue(std::string_view name, std::string_view value)
{
    const int index = IndexOfName(name);
    if (value.empty()) {
        if (index >= 0)
            Delete(index);
        return;
    }
    std::string entry = std::string(name) + ": " + std::string(value);
    if (index >= 0)
        (*this)[index] = std::move(entry);
    else
        Add(std::move(entry));
}
