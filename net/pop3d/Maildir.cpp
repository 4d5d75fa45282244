/*
 * Lists the regular files of cur/ and new/ once, in the constructor, and serves them by index
 * afterwards. Each Message keeps its folder's descriptor, which Open and Remove work from, so cur_
 * and new_ stay open until the destructor. Size and Send both draw the file through ReadAll, one
 * to count the wire bytes, the other to produce them. No index is checked: callers must keep it
 * below Count().
 */
#include "net/pop3d/Maildir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "net/pop3d/MessageText.h"

namespace pop3d {

namespace {

constexpr std::size_t kChunk = 16 * 1024; // stuffed, it stays under 64 KiB

bool PrintableUid(std::string_view text)
{
    if (text.empty() || text.size() > 70)
        return false;
    // Bytes from 0x80 up fail either way: as signed char they are negative, as unsigned they
    // exceed 0x7F.
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Reads the whole open file from its start in chunks; false when it cannot
// be read.
bool ReadAll(int fd, const std::function<bool(std::string_view)>& chunk)
{
    std::string buffer(kChunk, '\0');
    for (off_t at = 0;;) {
        // pread takes its own offset and leaves the descriptor's position alone, so one File can
        // serve Size and then Send, each from the start.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A chunk callback that returns false ends the reading early, which still counts as
        // success.
        if (n == 0 || !chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            return true;
        at += n;
    }
}

} // namespace

Maildir::File& Maildir::File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Maildir::File::~File()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Maildir::Maildir(const std::string& folder)
{
    const int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) {
        ReadFolder(root, "cur");
        ReadFolder(root, "new");
        ::close(root);
    }
    // One of the two folders is enough; the other's descriptor stays -1.
    if (cur_ < 0 && new_ < 0)
        throw std::runtime_error("no Maildir at " + folder);
    std::sort(messages_.begin(), messages_.end(), [](const Message& a, const Message& b) { return a.name < b.name; });
    std::sort(skipped_.begin(), skipped_.end());
}

Maildir::~Maildir()
{
    for (const int fd : {cur_, new_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void Maildir::ReadFolder(int root, const char* sub)
{
    const int fd = ::openat(root, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link or a plain file in the folder's place is reported as skipped; a missing folder
        // gives ENOENT and is not.
        if (errno == ELOOP || errno == ENOTDIR) {
            struct stat about {};
            if (::fstatat(root, sub, &about, AT_SYMLINK_NOFOLLOW) == 0)
                skipped_.emplace_back(sub);
        }
        return;
    }
    (std::string_view(sub) == "cur" ? cur_ : new_) = fd;
    // The listing reads a descriptor of its own: closedir closes it.
    const int listed = ::dup(fd);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Drops "." and ".." and other dot names without reporting them in skipped_.
        if (name.empty() || name[0] == '.')
            continue;
        bool regular = entry->d_type == DT_REG;
        // Some file systems give no type in the listing, so the entry itself is asked, without
        // following a link.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat about {};
            regular = ::fstatat(fd, name.c_str(), &about, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(about.st_mode);
        }
        if (regular)
            messages_.push_back({fd, name, UidOf(name), std::nullopt});
        else
            skipped_.push_back(std::string(sub) + "/" + name);
    }
    ::closedir(dir);
}

std::string Maildir::UidOf(std::string_view fileName)
{
    // "1700.a.host:2,S" gives "1700.a.host", so a change of flags keeps the id. Without a ":" the
    // whole name is taken.
    const std::string_view unique = fileName.substr(0, fileName.find(':'));
    if (PrintableUid(unique))
        return std::string(unique);
    // FNV-1a: stable across runs and machines, so a client's record of
    // what it has seen stays valid.
    std::uint64_t hash = 14695981039346656037ull;
    // As unsigned char, byte 0xE9 enters as 233 even where char is signed, which keeps the digest
    // the same across platforms.
    for (const unsigned char c : fileName) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

Maildir::File Maildir::Open(std::size_t index) const
{
    const Message& message = messages_[index];
    // O_NONBLOCK: a pipe put in a message's place must not hold the open up.
    File file(
        ::openat(message.folder, message.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat about {};
    // The file may have been replaced since the listing. Returning here destroys file, which
    // closes the descriptor.
    if (file && (::fstat(file.Fd(), &about) != 0 || !S_ISREG(about.st_mode)))
        return File();
    return file;
}

std::optional<std::uint64_t> Maildir::Size(std::size_t index, const File* file)
{
    Message& message = messages_[index];
    if (!message.size) {
        File opened;
        if (!file) {
            opened = Open(index);
            file = &opened;
        }
        // The total is stored only after a full read, so a failure leaves size empty and the next
        // call tries again.
        WireSize size;
        if (!*file || !ReadAll(file->Fd(), [&](std::string_view chunk) {
                size.Feed(chunk);
                return true;
            }))
            return std::nullopt;
        message.size = size.Total();
    }
    return message.size;
}

bool Maildir::Send(const File& file, std::optional<std::uint32_t> bodyLines,
                   const std::function<void(std::string_view)>& sink)
{
    if (!file)
        return false;
    MessageText text(bodyLines);
    std::string out;
    const bool read = ReadAll(file.Fd(), [&](std::string_view chunk) {
        out.clear();
        // Once Feed returns false, ReadAll stops but reports success, so Finish below still runs.
        const bool more = text.Feed(chunk, out);
        sink(out);
        return more;
    });
    // After a read error Finish is left out, so a message cut short is not ended as if it were
    // whole.
    if (!read)
        return false;
    out.clear();
    text.Finish(out);
    sink(out);
    return true;
}

// The entry stays in messages_, so the other indices do not shift. unlinkat removes the name
// itself, not what a link there points to.
bool Maildir::Remove(std::size_t index) const
{
    const Message& message = messages_[index];
    return ::unlinkat(message.folder, message.name.c_str(), 0) == 0 || errno == ENOENT;
}

} // namespace pop3d
