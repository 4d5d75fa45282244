#pragma once
// Splitting a message body into parts, fed one line at a time (line ends
// removed), so the caller decides where lines come from and where they go
// and nothing is held beyond the preamble.
//
// A delimiter line is "--" and the boundary at the start of the line, then
// only blanks or tabs; the closing delimiter has "--" right after the
// boundary (RFC 2046), after which nothing is read. A line that merely holds
// the boundary (a quoted delimiter, "--boundary-more") is a body line, and a
// boundary that ends in dashes does not make its delimiter a closing one.
// The first delimiter ends the preamble, each part has a header up to its
// first empty line and a body up to the next delimiter. A delimiter that is
// the body's last line opens no part. Nesting is not followed: an inner
// multipart's lines are body lines of the part that holds it. With an empty
// boundary, or when no line is a delimiter, the whole body is one body.
//
// The preamble is kept until a delimiter shows it to be one, but never
// beyond kMaxPreamble bytes: a longer one is taken for the first body (as
// if no delimiter were to come), and a delimiter after it ends that body
// and opens the next part, so memory stays bounded whatever comes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

inline constexpr std::size_t kMaxPreamble = 1024 * 1024;

class PartHandler {
public:
    virtual ~PartHandler() = default;
    virtual void PartHeaderStart() = 0;                       // a part's header begins
    virtual void PartHeaderLine(const std::string& line) = 0; // one line of it (never empty)
    virtual void BodyStart() = 0;                             // a body begins
    virtual void BodyLine(std::string& line) = 0;             // the handler may take the text
    virtual void BodyEnd() = 0;
};

enum class Delimiter { None, Part, Closing };
// What line is for the boundary.
Delimiter DelimiterKind(std::string_view line, std::string_view boundary);

class PartWalker {
public:
    PartWalker(std::string boundary, PartHandler& handler);
    void Feed(std::string& line);
    // The body has no more lines.
    void Finish();

private:
    enum class State { Preamble, PartHeader, Body, Done };
    void PreambleIsBody();
    std::string boundary_;
    PartHandler& handler_;
    State state_;
    bool partOpened_ = false;           // PartHeaderStart told for the part after the last delimiter
    std::vector<std::string> preamble_; // kept until a delimiter shows up
    std::size_t preambleBytes_ = 0;
};

} // namespace mime
