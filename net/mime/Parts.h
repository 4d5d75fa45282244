#pragma once
// Splitting a message body into parts, fed one line at a time (line ends
// removed), so the caller decides where lines come from and where they go
// and nothing is held beyond the preamble.
//
// Delimiter lines are those that contain the boundary anywhere; the first
// one ends the preamble, each part has a header up to its first empty line
// and a body up to the next delimiter, and a delimiter whose last four
// characters hold "--" is the closing one, after which nothing is read.
// Nesting is not followed: an inner multipart's lines are body lines of the
// part that holds it. With an empty boundary, or when no line ever holds it,
// the whole body is one body.
#include <string>
#include <vector>

namespace mime {

class PartHandler {
public:
    virtual ~PartHandler() = default;
    virtual void PartHeaderStart() = 0;                       // a part's header begins
    virtual void PartHeaderLine(const std::string& line) = 0; // one line of it (never empty)
    virtual void BodyStart() = 0;                             // a body begins
    virtual void BodyLine(std::string& line) = 0;             // the handler may take the text
    virtual void BodyEnd() = 0;
};

// True when a delimiter line is the closing one.
bool IsClosingDelimiter(const std::string& line);

class PartWalker {
public:
    PartWalker(std::string boundary, PartHandler& handler);
    void Feed(std::string& line);
    // The body has no more lines.
    void Finish();

private:
    enum class State { Preamble, PartHeader, Body, Done };
    std::string boundary_;
    PartHandler& handler_;
    State state_;
    std::vector<std::string> preamble_; // kept until a delimiter shows up
};

} // namespace mime
