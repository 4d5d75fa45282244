#pragma once
// The exclusive hold a session takes on its mailbox: one session at a time
// per Maildir, in this process and in any other that locks the same way.
// Taking it never waits. It is an flock(2) on the Maildir folder itself,
// so it leaves no file behind and the system drops it when the holder
// goes, even when it is killed.
#include <string>

namespace pop3d {

class MailboxLock {
public:
    MailboxLock() = default;
    ~MailboxLock() { Release(); }
    MailboxLock(MailboxLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    MailboxLock& operator=(MailboxLock&& other) noexcept;
    MailboxLock(const MailboxLock&) = delete;
    MailboxLock& operator=(const MailboxLock&) = delete;

    enum class Result { Held, InUse, NoMailbox };
    // Takes the lock of folder, releasing any held before.
    Result Take(const std::string& folder);
    void Release();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace pop3d
