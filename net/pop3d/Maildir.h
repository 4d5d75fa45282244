#pragma once
// One Maildir as a POP3 mailbox: the messages of its cur/ and new/ folders,
// numbered from 1 in the order of their file names (which start with the
// delivery time), each with its unique id and its size on the wire.
//
// The list is fixed when the mailbox is opened; a message delivered later
// shows up in the next session. Nothing is moved or renamed; Remove is the
// only change made to the folder.
//
// Only regular files inside the folder are served. cur/ and new/ are opened
// once, never through a symbolic link, and every message is opened and
// removed relative to them, never through a link either: a link, a folder,
// a device or a pipe among the messages is skipped when the folder is read
// (Skipped tells which), and one that takes a message's place later cannot
// be opened. So no name in the folder leads a session out of it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pop3d {

class Maildir {
public:
    // An open message file; closes it when it goes.
    class File {
    public:
        File() = default;
        explicit File(int fd) : fd_(fd) {}
        File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
        File& operator=(File&& other) noexcept;
        ~File();
        explicit operator bool() const { return fd_ >= 0; }
        int Fd() const { return fd_; }

    private:
        int fd_ = -1;
    };

    // Reads the folder; std::runtime_error when it has neither cur/ nor new/
    // (a cur/ or new/ that is a link counts as missing).
    explicit Maildir(const std::string& folder);
    ~Maildir();
    Maildir(const Maildir&) = delete;
    Maildir& operator=(const Maildir&) = delete;

    std::size_t Count() const { return messages_.size(); }
    // index counts from 0.
    const std::string& Uid(std::size_t index) const { return messages_[index].uid; }
    // What was left out when the folder was read, as "cur/NAME" or "new/NAME"
    // (or "cur", "new" for a folder that is a link), in name order.
    const std::vector<std::string>& Skipped() const { return skipped_; }

    // The message's file, when it is still there and still a regular file.
    File Open(std::size_t index) const;
    // Bytes as the client receives them (line ends as CR LF). Read from the
    // file at first use (from `file` when given, else opened here); nothing
    // when the file cannot be read.
    std::optional<std::uint64_t> Size(std::size_t index, const File* file = nullptr);
    // Hands the wire form of the open file to sink in pieces of at most
    // 64 KiB: the whole message with its terminator, or for TOP the header
    // and bodyLines lines of the body. False when the file cannot be read;
    // sink may then have had part of it.
    static bool Send(const File& file, std::optional<std::uint32_t> bodyLines,
                     const std::function<void(std::string_view)>& sink);
    // Deletes the message's file. False when it could not be removed (a
    // file already gone counts as removed).
    bool Remove(std::size_t index) const;

    // The unique id of a Maildir file name: the part before the ":" that
    // starts the flags, when it is 1 to 70 printable characters without
    // blanks; otherwise a fixed hexadecimal digest of the whole name.
    static std::string UidOf(std::string_view fileName);

private:
    struct Message {
        int folder; // the descriptor of cur/ or new/
        std::string name;
        std::string uid;
        std::optional<std::uint64_t> size;
    };
    void ReadFolder(int root, const char* sub);
    int cur_ = -1;
    int new_ = -1;
    std::vector<Message> messages_;
    std::vector<std::string> skipped_;
};

} // namespace pop3d
