#include "net/pop3d/MailboxLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace pop3d {

MailboxLock& MailboxLock::operator=(MailboxLock&& other) noexcept
{
    if (this != &other) {
        Release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

MailboxLock::Result MailboxLock::Take(const std::string& folder)
{
    Release();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Result::NoMailbox;
    // Each open is a lock of its own, so two sessions of this process
    // exclude each other as two processes do.
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool inUse = errno == EWOULDBLOCK;
        ::close(fd);
        return inUse ? Result::InUse : Result::NoMailbox;
    }
    fd_ = fd;
    return Result::Held;
}

void MailboxLock::Release()
{
    if (fd_ < 0)
        return;
    ::close(fd_); // closing the only descriptor drops the lock
    fd_ = -1;
}

} // namespace pop3d
