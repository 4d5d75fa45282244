#pragma once
// JSON as the tools write it, on standard output as it goes (a long
// listing or a long body is never held whole): commas and nesting are the
// writer's, every text goes through JsonString (so server text is
// escaped), and the outermost value ends with a line end. A failed write
// shows in OutputFailed, as for any other output.
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace terminal {

class JsonWriter {
public:
    explicit JsonWriter(std::FILE* out = stdout) : out_(out) {}

    JsonWriter& BeginObject();
    JsonWriter& BeginArray();
    JsonWriter& End(); // of the innermost object or array
    // The name of the next value of an object.
    JsonWriter& Key(std::string_view name);
    JsonWriter& String(std::string_view text);
    JsonWriter& Number(std::int64_t value);
    JsonWriter& Null();

    // Key and value at once.
    template <typename T>
    JsonWriter& Field(std::string_view name, const T& value)
    {
        Key(name);
        return Value(value);
    }

private:
    JsonWriter& Value(std::string_view text) { return String(text); }
    JsonWriter& Value(const char* text) { return String(text); }
    JsonWriter& Value(std::int64_t value) { return Number(value); }
    JsonWriter& Value(std::int32_t value) { return Number(value); }
    JsonWriter& Value(std::uint64_t value) { return Number(static_cast<std::int64_t>(value)); }
    void Separate(); // the comma before a value that is not the first of its container
    void Put(std::string_view text);

    std::FILE* out_;
    struct Open {
        bool object;
        bool empty; // nothing in it yet
    };
    std::vector<Open> open_;
    bool afterKey_ = false;
};

} // namespace terminal
