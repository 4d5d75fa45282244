#pragma once
// The text of HTML with its markup removed, fed in pieces of any size so a
// large body never sits in memory whole: tags dropped, script, style and
// comments skipped, runs of blanks and line ends read as one blank (as a
// browser does), a line ended at <br> and at the end of a block (p, div,
// tr, li, headings...), character references decoded, blank lines at most
// one in a row.
#include <functional>
#include <string>
#include <string_view>

namespace mail {

class HtmlText {
public:
    using LineEvent = std::function<void(std::string_view line)>;
    explicit HtmlText(LineEvent line) : line_(std::move(line)) {}

    // UTF-8 markup; whole lines go to the event as they are complete.
    void Feed(std::string_view markup);
    // The last line, if any text is left.
    void Finish();

private:
    enum class State { Text, Tag, Reference, Comment };
    void Put(char c);
    void EndLine();
    void EndTag();
    void EndReference();

    LineEvent line_;
    State state_ = State::Text;
    std::string text_;      // the line being made
    std::string tag_;       // the tag's text so far, cut at a length no name has
    std::string reference_; // after "&"
    std::string skipUntil_; // "/script" or "/style" while inside one
    std::string skipped_;   // the last characters skipped, to find its end
    bool blank_ = false;    // a blank is due before the next character
    bool lastBlankLine_ = true;
    std::size_t commentDashes_ = 0;
};

} // namespace mail
