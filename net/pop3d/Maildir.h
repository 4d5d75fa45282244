#pragma once
// One Maildir as a POP3 mailbox: the messages of its cur/ and new/ folders,
// numbered from 1 in the order of their file names (which start with the
// delivery time), each with its unique id and its size on the wire.
//
// The list is fixed when the mailbox is opened; a message delivered later
// shows up in the next session. Nothing is moved or renamed; Remove is the
// only change made to the folder.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pop3d {

class Maildir {
public:
    // Reads the folder; std::runtime_error when it has neither cur/ nor new/.
    explicit Maildir(std::string folder);

    std::size_t Count() const { return messages_.size(); }
    // index counts from 0.
    const std::string& Uid(std::size_t index) const { return messages_[index].uid; }
    // Bytes as the client receives them (line ends as CR LF). Read from the
    // file at first use; nothing when the file cannot be read.
    std::optional<std::uint64_t> Size(std::size_t index);
    // Hands the wire form to sink in pieces of at most 64 KiB: the whole
    // message with its terminator, or for TOP the header and bodyLines lines
    // of the body. False when the file cannot be read; sink may then have
    // had part of it.
    bool Send(std::size_t index, std::optional<std::uint32_t> bodyLines,
              const std::function<void(std::string_view)>& sink) const;
    // Deletes the message's file. False when it could not be removed (a
    // file already gone counts as removed).
    bool Remove(std::size_t index) const;

    // The unique id of a Maildir file name: the part before the ":" that
    // starts the flags, when it is 1 to 70 printable characters without
    // blanks; otherwise a fixed hexadecimal digest of the whole name.
    static std::string UidOf(std::string_view fileName);

private:
    struct Message {
        std::string path;
        std::string uid;
        std::optional<std::uint64_t> size;
    };
    // Reads the file in chunks; false when it cannot be opened or read.
    static bool ReadFile(const std::string& path, const std::function<bool(std::string_view)>& chunk);
    std::vector<Message> messages_;
};

} // namespace pop3d
