/*
 * Turns a stream of body lines into handler calls through a small state machine. Feed classifies a
 * line with DelimiterKind, and the current state decides whether it is held back, passed on or
 * dropped. Finish must follow the last line: it releases a preamble still held and sends the
 * BodyEnd that a running body is owed.
 */
#include "net/mime/Parts.h"

namespace mime {

Delimiter DelimiterKind(std::string_view line, std::string_view boundary)
{
    // An empty boundary has to be ruled out first, or a bare "--" line would count as a delimiter.
    if (boundary.empty() || !line.starts_with("--") || line.substr(2, boundary.size()) != boundary)
        return Delimiter::None;
    std::string_view rest = line.substr(2 + boundary.size());
    // Looked for only behind the whole boundary: with boundary "a--", the line "--a--" opens a
    // part and "--a----" closes.
    const bool closing = rest.starts_with("--");
    if (closing)
        rest.remove_prefix(2);
    // Transport padding: blanks and tabs before the line end, nothing else.
    if (rest.find_first_not_of(" \t") != std::string_view::npos)
        return Delimiter::None;
    return closing ? Delimiter::Closing : Delimiter::Part;
}

PartWalker::PartWalker(std::string boundary, PartHandler& handler)
    : boundary_(std::move(boundary)), handler_(handler), state_(boundary_.empty() ? State::Body : State::Preamble)
{
    // The handler is called from within the constructor here, so it must be ready before the
    // walker is made.
    if (state_ == State::Body)
        handler_.BodyStart();
}

void PartWalker::Feed(std::string& line)
{
    const Delimiter delimiter = DelimiterKind(line, boundary_);
    switch (state_) {
    case State::Preamble:
        if (delimiter == Delimiter::None) {
            // The 2 stands for the line end already removed; it also makes empty lines count
            // towards the limit.
            preambleBytes_ += line.size() + 2;
            preamble_.push_back(std::move(line));
            if (preambleBytes_ > kMaxPreamble)
                PreambleIsBody();
            break;
        }
        preamble_.clear();
        preamble_.shrink_to_fit();
        state_ = delimiter == Delimiter::Closing ? State::Done : State::PartHeader;
        partOpened_ = false;
        break;
    case State::PartHeader:
        // The part opens at its first line, so a delimiter that ends the
        // body opens none.
        if (!partOpened_) {
            partOpened_ = true;
            handler_.PartHeaderStart();
        }
        // Within Feed, an empty line is the one way out of this state.
        if (line.empty()) {
            state_ = State::Body;
            handler_.BodyStart();
        } else {
            handler_.PartHeaderLine(line);
        }
        break;
    case State::Body:
        if (delimiter == Delimiter::None) {
            handler_.BodyLine(line);
            break;
        }
        handler_.BodyEnd();
        state_ = delimiter == Delimiter::Closing ? State::Done : State::PartHeader;
        partOpened_ = false;
        break;
    case State::Done:
        break;
    }
}

void PartWalker::PreambleIsBody()
{
    // Lines are replayed in the order they came, including the one that crossed the limit.
    state_ = State::Body;
    handler_.BodyStart();
    for (auto& line : preamble_)
        handler_.BodyLine(line);
    preamble_.clear();
    preamble_.shrink_to_fit();
}

void PartWalker::Finish()
{
    switch (state_) {
    case State::Preamble:
        // No delimiter at all: the body is body text, not a lost message.
        PreambleIsBody();
        handler_.BodyEnd();
        break;
    case State::PartHeader:
        // A header that ran to the end has an empty body.
        if (partOpened_) {
            handler_.BodyStart();
            handler_.BodyEnd();
        }
        break;
    case State::Body:
        handler_.BodyEnd();
        break;
    case State::Done:
        break;
    }
    // Makes a second Finish, or a Feed after it, do nothing.
    state_ = State::Done;
}

} // namespace mime
