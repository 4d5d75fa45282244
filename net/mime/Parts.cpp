#include "net/mime/Parts.h"

#include <algorithm>

namespace mime {

bool IsClosingDelimiter(const std::string& line)
{
    const std::size_t tail = std::min<std::size_t>(4, line.size());
    return line.find("--", line.size() - tail) != std::string::npos;
}

PartWalker::PartWalker(std::string boundary, PartHandler& handler)
    : boundary_(std::move(boundary)), handler_(handler), state_(boundary_.empty() ? State::Body : State::Preamble)
{
    if (state_ == State::Body)
        handler_.BodyStart();
}

void PartWalker::Feed(std::string& line)
{
    const bool delimiter = !boundary_.empty() && line.find(boundary_) != std::string::npos;
    switch (state_) {
    case State::Preamble:
        if (delimiter) {
            preamble_.clear();
            preamble_.shrink_to_fit();
            state_ = State::PartHeader;
            handler_.PartHeaderStart();
        } else {
            preamble_.push_back(std::move(line));
        }
        break;
    case State::PartHeader:
        if (line.empty()) {
            state_ = State::Body;
            handler_.BodyStart();
        } else {
            handler_.PartHeaderLine(line);
        }
        break;
    case State::Body:
        if (delimiter) {
            handler_.BodyEnd();
            if (IsClosingDelimiter(line)) {
                state_ = State::Done;
            } else {
                state_ = State::PartHeader;
                handler_.PartHeaderStart();
            }
        } else {
            handler_.BodyLine(line);
        }
        break;
    case State::Done:
        break;
    }
}

void PartWalker::Finish()
{
    switch (state_) {
    case State::Preamble:
        // No delimiter at all: the body is body text, not a lost message.
        handler_.BodyStart();
        for (auto& line : preamble_)
            handler_.BodyLine(line);
        preamble_.clear();
        handler_.BodyEnd();
        break;
    case State::PartHeader:
        // The header ran to the end: its body is empty.
        handler_.BodyStart();
        handler_.BodyEnd();
        break;
    case State::Body:
        handler_.BodyEnd();
        break;
    case State::Done:
        break;
    }
    state_ = State::Done;
}

} // namespace mime
