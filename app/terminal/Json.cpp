/*
 * Streams JSON tokens straight to a FILE, remembering only a stack of open containers. Values and
 * keys first pass through Separate, which settles the comma from the top of that stack and
 * afterKey_. Begin calls must be matched by End, and a Key by one value.
 */
#include "app/terminal/Json.h"

#include <string>

#include "app/terminal/Terminal.h"

namespace terminal {

void JsonWriter::Put(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), out_);
}

void JsonWriter::Separate()
{
    // Key has already placed the comma for its pair: Key a, Number 1, Key b gives "a":1,"b": with
    // none after a colon.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (open_.empty())
        return;
    if (!open_.back().empty)
        Put(",");
    open_.back().empty = false;
}

JsonWriter& JsonWriter::BeginObject()
{
    Separate();
    Put("{");
    open_.push_back({true, true});
    return *this;
}

JsonWriter& JsonWriter::BeginArray()
{
    Separate();
    Put("[");
    open_.push_back({false, true});
    return *this;
}

JsonWriter& JsonWriter::End()
{
    // Needs an open container, as back() on an empty vector is undefined.
    Put(open_.back().object ? "}" : "]");
    open_.pop_back();
    if (open_.empty())
        Put("\n");
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name)
{
    Separate();
    Put(JsonString(name));
    Put(":");
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view text)
{
    Separate();
    Put(JsonString(text));
    return *this;
}

JsonWriter& JsonWriter::Number(std::int64_t value)
{
    Separate();
    Put(std::to_string(value));
    return *this;
}

JsonWriter& JsonWriter::Null()
{
    Separate();
    Put("null");
    return *this;
}

} // namespace terminal
