/*
 * Sorts a written dialogue into the stream's input and the list of lines expected from the client,
 * then rebuilds the client's side from the bytes the stream recorded, in the same "C: " form, so
 * that the two lists compare directly.
 */
#include "tests/support/Transcript.h"

#include <stdexcept>

namespace testing_support {

Transcript::Transcript(std::initializer_list<std::string> lines) : Transcript(std::vector<std::string>(lines)) {}

Transcript::Transcript(const std::vector<std::string>& lines)
{
    for (const auto& line : lines) {
        // A bare "C:" or "S:" stands for an empty line; the third character is dropped here and
        // must prove to be a space below.
        const std::string text = line.size() > 3 ? line.substr(3) : std::string();
        if (line.starts_with("C:") && (line.size() == 2 || line[2] == ' ')) {
            expected_.push_back("C: " + text);
        } else if (line.starts_with("S:") && (line.size() == 2 || line[2] == ' ')) {
            stream_.Append(text.ends_with('\n') ? text : text + "\r\n");
        } else {
            throw std::invalid_argument("a transcript line is \"S: ...\" or \"C: ...\": " + line);
        }
    }
}

std::vector<std::string> Transcript::Client() const
{
    std::vector<std::string> lines;
    const std::string& sent = stream_.Sent();
    std::size_t at = 0;
    for (std::size_t end; (end = sent.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back("C: " + sent.substr(at, end - at));
    if (at < sent.size())
        lines.push_back("C: " + sent.substr(at) + " (no CR LF)");
    return lines;
}

} // namespace testing_support
