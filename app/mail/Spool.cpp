/*
 * Keeps a message in an unnamed temporary file, so the open descriptor is the only hold on it and
 * closing it frees the space.
 */
#include "app/mail/Spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mail {

namespace {

std::string TempFolder()
{
    const char* tmp = ::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

[[noreturn]] void Fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

Spool::Spool(const std::string& folder)
{
    const std::string where = folder.empty() ? TempFolder() : folder;
    fd_ = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0)
        return;
    // These three errors mean that the file system or kernel lacks O_TMPFILE, so a named file is
    // tried; others, such as a missing folder, are raised at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        Fail("cannot make a temporary file in " + where);
    std::string name = where + "/nostrel-spool-XXXXXX";
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0)
        Fail("cannot make a temporary file in " + where);
    ::unlink(name.c_str());
}

Spool::~Spool()
{
    ::close(fd_);
}

void Spool::Append(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Fail("cannot spool the message");
        // A write may take only part: of 10 bytes with 4 taken, the loop goes on with the last 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace mail
