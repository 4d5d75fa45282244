#pragma once
// What the room's files share of GMime: ownership of its objects and the one
// set of parser options every reading uses.
#include <gmime/gmime.h>

#include <memory>
#include <string>

namespace mail::detail {

struct Unref {
    void operator()(void* object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref>;

struct Free {
    void operator()(void* memory) const { g_free(memory); }
};
using GString = std::unique_ptr<char, Free>;

// The text GMime handed over, as a string ("" for none); frees it.
std::string Taken(char* text);

// GMime set up once for the process, and its options: encoded words also
// inside quoted names and without blanks around them (as real mail has
// them), and 8-bit text without a charset read as UTF-8 or else
// windows-1252.
GMimeParserOptions* Options();

} // namespace mail::detail
