#include "net/pop3d/Maildir.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "net/pop3d/MessageText.h"

namespace fs = std::filesystem;

namespace pop3d {

namespace {

constexpr std::size_t kChunk = 16 * 1024; // stuffed, it stays under 64 KiB

bool PrintableUid(std::string_view text)
{
    if (text.empty() || text.size() > 70)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

} // namespace

Maildir::Maildir(std::string folder)
{
    bool found = false;
    for (const char* sub : {"cur", "new"}) {
        std::error_code error;
        fs::directory_iterator it(fs::path(folder) / sub, error);
        if (error)
            continue;
        found = true;
        for (const auto& entry : it) {
            const std::string name = entry.path().filename().string();
            std::error_code typeError;
            if (name.empty() || name[0] == '.' || !entry.is_regular_file(typeError))
                continue;
            messages_.push_back({entry.path().string(), UidOf(name), std::nullopt});
        }
    }
    if (!found)
        throw std::runtime_error("no Maildir at " + folder);
    std::sort(messages_.begin(), messages_.end(), [](const Message& a, const Message& b) {
        return fs::path(a.path).filename() < fs::path(b.path).filename();
    });
}

std::string Maildir::UidOf(std::string_view fileName)
{
    const std::string_view unique = fileName.substr(0, fileName.find(':'));
    if (PrintableUid(unique))
        return std::string(unique);
    // FNV-1a: stable across runs and machines, so a client's record of
    // what it has seen stays valid.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : fileName) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

bool Maildir::ReadFile(const std::string& path, const std::function<bool(std::string_view)>& chunk)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string buffer(kChunk, '\0');
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0 || !chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            break;
    }
    ::close(fd);
    return ok;
}

std::optional<std::uint64_t> Maildir::Size(std::size_t index)
{
    Message& message = messages_[index];
    if (!message.size) {
        WireSize size;
        if (!ReadFile(message.path, [&](std::string_view chunk) {
                size.Feed(chunk);
                return true;
            }))
            return std::nullopt;
        message.size = size.Total();
    }
    return message.size;
}

bool Maildir::Send(std::size_t index, std::optional<std::uint32_t> bodyLines,
                   const std::function<void(std::string_view)>& sink) const
{
    MessageText text(bodyLines);
    std::string out;
    const bool read = ReadFile(messages_[index].path, [&](std::string_view chunk) {
        out.clear();
        const bool more = text.Feed(chunk, out);
        sink(out);
        return more;
    });
    if (!read)
        return false;
    out.clear();
    text.Finish(out);
    sink(out);
    return true;
}

bool Maildir::Remove(std::size_t index) const
{
    return ::unlink(messages_[index].path.c_str()) == 0 || errno == ENOENT;
}

} // namespace pop3d
