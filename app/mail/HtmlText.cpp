/*
 * Strips markup from HTML one character at a time with a small state machine, so a tag or
 * reference may be split anywhere between two Feed calls. Feed routes characters by state, EndTag
 * and EndReference decide what a finished piece means, Put collapses blanks, and EndLine hands the
 * line to the callback. Finish has to follow the last Feed, or text after the last line end is not
 * delivered.
 */
#include "app/mail/HtmlText.h"

#include <QString>

#include <cstdint>

namespace mail {

namespace {

// Bounds tag_ however long the attributes run. The longest name compared is "/blockquote" with 11
// characters, so the cut can't hide a match.
constexpr std::size_t kLongestTag = 16;

std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The tag's name with a leading "/" kept: "br", "/p", "!--".
std::string TagName(const std::string& tag)
{
    std::size_t end = 0;
    // A "/" ends the name except in first place: "br/" gives "br", while "/p" stays whole.
    while (end < tag.size() && tag[end] != ' ' && tag[end] != '\t' && tag[end] != '\n' && tag[end] != '\r' &&
           tag[end] != '>' && !(tag[end] == '/' && end > 0))
        ++end;
    return Lower(std::string_view(tag).substr(0, end));
}

bool EndsALine(const std::string& name)
{
    static const char* const kBlocks[] = {"br", "p",     "div", "tr", "li",         "h1",  "h2", "h3", "h4", "h5",
                                          "h6", "table", "ul",  "ol", "blockquote", "pre", "hr", "dd", "dt", "title"};
    // Opening and closing tags count alike, so text is separated from a block on both sides.
    const std::string bare = name.starts_with('/') ? name.substr(1) : name;
    for (const char* block : kBlocks)
        if (bare == block)
            return true;
    return false;
}

std::string Utf8(char32_t code)
{
    return QString::fromUcs4(&code, 1).toStdString();
}

// The character a reference names, or nothing for one it does not know.
std::string Referenced(const std::string& name)
{
    if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string digits = name.substr(hex ? 2 : 1);
        // stoul throws on empty or overflowing input; seven digits fit in either base and still
        // reach 1114111, the highest code point.
        if (digits.empty() || digits.size() > 7 ||
            digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
            return {};
        const auto code = static_cast<char32_t>(std::stoul(digits, nullptr, hex ? 16 : 10));
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return "\xEF\xBF\xBD";
        return Utf8(code);
    }
    struct Named {
        const char* name;
        char32_t code;
    };
    static const Named kNamed[] = {
        {"amp", '&'},     {"lt", '<'},      {"gt", '>'},       {"quot", '"'},      {"apos", '\''},    {"nbsp", ' '},
        {"copy", 0xA9},   {"reg", 0xAE},    {"euro", 0x20AC},  {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013},
        {"laquo", 0xAB},  {"raquo", 0xBB},  {"lsquo", 0x2018}, {"rsquo", 0x2019},  {"ldquo", 0x201C}, {"rdquo", 0x201D},
        {"bull", 0x2022}, {"middot", 0xB7}, {"agrave", 0xE0},  {"aacute", 0xE1},   {"acirc", 0xE2},   {"auml", 0xE4},
        {"ccedil", 0xE7}, {"egrave", 0xE8}, {"eacute", 0xE9},  {"ecirc", 0xEA},    {"euml", 0xEB},    {"icirc", 0xEE},
        {"iuml", 0xEF},   {"ocirc", 0xF4},  {"ouml", 0xF6},    {"ugrave", 0xF9},   {"ucirc", 0xFB},   {"uuml", 0xFC},
        {"szlig", 0xDF},  {"Auml", 0xC4},   {"Ouml", 0xD6},    {"Uuml", 0xDC},     {"Eacute", 0xC9},  {"Agrave", 0xC0},
        {"Ccedil", 0xC7}, {"deg", 0xB0},    {"times", 0xD7},
    };
    // Case matters here: "Auml" and "auml" are different letters.
    for (const auto& named : kNamed)
        if (name == named.name)
            return Utf8(named.code);
    return {};
}

} // namespace

void HtmlText::Feed(std::string_view markup)
{
    for (const char c : markup) {
        switch (state_) {
        case State::Text:
            if (!skipUntil_.empty()) {
                // Script and style text is not shown; it ends at its own
                // closing tag only, whatever "<" it holds.
                skipped_ += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                // Keeps a sliding window as long as "<" plus the awaited closing tag, eight
                // characters for "</script", so long scripts take no memory.
                if (skipped_.size() > skipUntil_.size() + 1)
                    skipped_.erase(0, skipped_.size() - skipUntil_.size() - 1);
                if (skipped_ == "<" + skipUntil_) {
                    state_ = State::Tag;
                    // The name is already consumed, so tag_ is preset and the rest up to ">" is
                    // added to it. "</scripts>" then fails the comparison in EndTag and skipping
                    // goes on.
                    tag_ = skipUntil_;
                    skipped_.clear();
                }
            } else if (c == '<') {
                state_ = State::Tag;
                tag_.clear();
            } else if (c == '&') {
                state_ = State::Reference;
                reference_.clear();
            } else {
                Put(c);
            }
            break;
        case State::Tag:
            if (c == '>') {
                EndTag();
            } else {
                if (tag_.size() < kLongestTag)
                    tag_ += c;
                // Checked after each character because a comment may hold ">", which would
                // otherwise end it as a tag.
                if (tag_ == "!--") {
                    state_ = State::Comment;
                    commentDashes_ = 0;
                }
            }
            break;
        case State::Reference:
            if (c == ';') {
                EndReference();
            } else if (reference_.size() < 10 && c != '<' && c != '&' && c != ' ' && c != '\n') {
                reference_ += c;
            } else {
                // Not a reference after all: the text stays as written.
                state_ = State::Text;
                for (const char r : "&" + reference_)
                    Put(r);
                // The character that broke off the reference may itself open a tag or another
                // reference, so it is read again as text: in "R&D<br>" the "<" still starts the
                // tag. The state is already Text, so this goes one level deep.
                Feed(std::string_view(&c, 1));
            }
            break;
        case State::Comment:
            // Tested before the count is updated, so it sees the dashes directly before the ">"; a
            // longer run such as "--->" closes the comment too.
            if (c == '>' && commentDashes_ >= 2)
                state_ = State::Text;
            commentDashes_ = c == '-' ? commentDashes_ + 1 : 0;
            break;
        }
    }
}

void HtmlText::Finish()
{
    // An unfinished reference comes out as written, whereas an unclosed tag or comment is dropped.
    if (state_ == State::Reference)
        for (const char r : "&" + reference_)
            Put(r);
    state_ = State::Text;
    if (!text_.empty())
        EndLine();
}

void HtmlText::Put(char c)
{
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        // Only notes that a blank is due. Leading blanks vanish because text_ is empty, and
        // trailing ones because EndLine clears the flag.
        blank_ = !text_.empty();
        return;
    }
    if (blank_)
        text_ += ' ';
    blank_ = false;
    text_ += c;
}

void HtmlText::EndLine()
{
    blank_ = false;
    // The flag starts out true, so empty lines before the first text are dropped as well.
    if (text_.empty() && lastBlankLine_)
        return;
    lastBlankLine_ = text_.empty();
    // The callback gets a view of text_, which is cleared next, so it must copy what it wants to
    // keep.
    line_(text_);
    text_.clear();
}

void HtmlText::EndTag()
{
    state_ = State::Text;
    const std::string name = TagName(tag_);
    if (!skipUntil_.empty()) {
        if (name == skipUntil_)
            skipUntil_.clear();
        return;
    }
    if (name == "script" || name == "style") {
        skipUntil_ = "/" + name;
        return;
    }
    if (name == "br") {
        // Unlike block tags, "br" may produce an empty line: "a<br><br>b" gives "a", "" and "b",
        // while "</p><p>" breaks only once.
        EndLine();
    } else if (EndsALine(name) && !text_.empty()) {
        EndLine();
    } else if (name == "td" || name == "th" || name == "/td" || name == "/th") {
        // Cells stay on the row's line, parted by a blank: "<td>1</td><td>2</td>" reads "1 2".
        blank_ = !text_.empty();
    }
}

void HtmlText::EndReference()
{
    state_ = State::Text;
    const std::string character = Referenced(reference_);
    const std::string shown = character.empty() ? "&" + reference_ + ";" : character;
    for (const char c : shown) {
        // A named nbsp bypasses Put so that it isn't collapsed: "a&nbsp;&nbsp;b" keeps both
        // blanks. A blank already due is written first.
        if (c == ' ' && reference_ == "nbsp") {
            if (blank_)
                text_ += ' ';
            text_ += ' ';
            blank_ = false;
        } else {
            Put(c);
        }
    }
}

} // namespace mail
