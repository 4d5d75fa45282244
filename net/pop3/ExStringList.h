#pragma once
// A string list of header lines ("Name: value") with lookup by name. The
// name of an entry is the text before its first colon, blanks kept; an
// entry without a colon has no name. Names compare without regard to the
// case of ASCII letters. A sorted list is kept in the order of its names,
// compared so (an entry without a name first, entries of one name in the
// order they came), and searched by halves, finding the first of a name.
#include <optional>
#include <string>
#include <string_view>

#include "platform/StringList.h"

class TExStringList : public TStringList {
public:
    int IndexOfName(std::string_view name) const;      // -1 when absent
    std::string GetValue(std::string_view name) const; // empty when absent
    // Writes "Name: value", replacing the first entry of that name; an
    // empty value deletes the entry.
    void SetValue(std::string_view name, std::string_view value);

protected:
    bool Before(const std::string& a, const std::string& b) const override;
};
