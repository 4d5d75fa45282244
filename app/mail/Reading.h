#pragma once
// A message read as a mail program shows it, parsed by GMime from a file so
// that memory stays flat whatever its size (content stays in the file until
// it is asked for).
//
// The body is the first text/plain leaf found walking nested multiparts
// (alternative, related, mixed, signed; a leaf with Content-Disposition:
// attachment is never the body, and of a multipart/related only its root is
// looked into), else the first text/html leaf with its markup removed; its
// transfer encoding undone and its charset converted to UTF-8 (text without
// a charset, or whose bytes are not what it says, is read as UTF-8 or else
// windows-1252, line by line). The other alternatives of the body are not
// attachments.
//
// The attachments are every other leaf outside a multipart/alternative:
// named parts, parts with Content-Disposition: attachment, non-text leaves,
// the inline pictures of a multipart/related; a message/rfc822 part is one
// attachment, saved whole as NAME.eml. Names come decoded (RFC 2231 with
// continuations and charset, RFC 2047 words in quoted names); bidirectional
// controls become "_"; then the name is reduced to a plain one and made
// unique by the rules of net/mime/FileNames. A part without a name is named
// after its type: "part" and its number among the leaves, depth first,
// from 1, and the extension the system's MIME type database gives
// ("part2.html", "part3.pdf"); an unnamed message is "message.eml".
//
// Failures are exceptions: std::runtime_error when the file is not a
// message GMime can read, std::system_error when saving fails.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

struct Attachment {
    std::string name;                // the file name, unique in this message (and the folder, when saved)
    std::optional<std::string> path; // where it was saved: folder "/" name; none when not saved
    std::uint64_t bytes = 0;         // the decoded payload's size
    std::string contentType;         // "application/pdf"
};

class Reading {
public:
    // Parses the message in the regular file open at fd, from its start;
    // fd stays the caller's and must stay open while the reading is used.
    explicit Reading(int fd);
    ~Reading();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    // Header fields: From decoded as addresses, Subject as text (both UTF-8,
    // folded lines joined); Date and Message-ID unfolded as written, empty
    // when the message has none; the content type without its parameters
    // ("multipart/mixed"), "text/plain" when the message names none.
    std::string From() const;
    std::string Subject() const;
    std::string Date() const;
    std::string MessageId() const;
    std::string ContentType() const;

    // Each line of the body, UTF-8, without its line end, as it is decoded.
    void BodyLines(const std::function<void(std::string_view line)>& each) const;

    // The attachments in the message's order. With a folder each is saved
    // there, exactly its decoded payload, in a file made new (O_EXCL: no
    // file is ever overwritten, nothing lands outside the folder); a part
    // that cannot be written whole is removed and the failure raised.
    // Without a folder nothing is written.
    std::vector<Attachment> Attachments(const std::optional<std::string>& folder) const;

private:
    struct Parsed;
    std::unique_ptr<Parsed> parsed_;
};

} // namespace mail
