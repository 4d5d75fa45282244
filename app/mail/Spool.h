#pragma once
// A message spooled to a private temporary file, so that it is parsed from
// the disk and memory stays flat whatever its size: readable and writable
// by its owner alone (0600), without a name where the file system allows
// (O_TMPFILE), else removed right after it is made; gone when closed.
#include <string>
#include <string_view>

namespace mail {

class Spool {
public:
    // In folder, or in $TMPDIR (else /tmp) when folder is empty; raises
    // std::system_error when no file can be made there.
    explicit Spool(const std::string& folder = {});
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Appends bytes; raises std::system_error when they cannot be written
    // whole (a full disk).
    void Append(std::string_view bytes);
    // The file; it stays the spool's.
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

} // namespace mail
