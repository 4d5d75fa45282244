/*
 * Moves bytes between callers and memory, an open descriptor or a file; the all-or-nothing and
 * copy operations are built on the virtual Read and Write. The file stream keeps one 64 KiB buffer
 * that holds either read-ahead or pending output, and bufferDirty_ tells which. Its position is a
 * plain number handed to pread and pwrite, so pending output must be flushed before the buffer
 * changes its role or the file is read.
 */
#include "platform/Stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/Exceptions.h"

namespace {
// Writes all of count bytes at offset, retrying interrupted calls; returns
// how many were written before the disk refused.
std::int64_t WriteAt(int fd, const char* data, std::int64_t count, std::int64_t offset)
{
    // pwrite may take only part of the bytes, so each round goes on from done. A result of 0 ends
    // the loop like an error, since retrying it might never finish; the caller recognises failure
    // by a total below count.
    std::int64_t done = 0;
    while (done < count) {
        const auto n = ::pwrite(fd, data + done, static_cast<std::size_t>(count - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}
} // namespace

void TStream::ReadBuffer(void* buffer, std::int64_t count)
{
    if (count != 0 && Read(buffer, count) != count)
        throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count)
{
    if (count != 0 && Write(buffer, count) != count)
        throw EWriteError("Stream write error");
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count)
{
    // Only source is rewound here; this stream goes on writing at its current position.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    // The chunk caps memory at 64 KiB: 150,000 bytes go as 65,536, 65,536 and 18,928. If either
    // side throws, the chunks before it have already been written.
    std::vector<char> chunk(static_cast<std::size_t>(std::min<std::int64_t>(count, 64 * 1024)));
    std::int64_t copied = 0;
    while (copied < count) {
        const auto n = std::min<std::int64_t>(count - copied, static_cast<std::int64_t>(chunk.size()));
        source.ReadBuffer(chunk.data(), n);
        WriteBuffer(chunk.data(), n);
        copied += n;
    }
    return copied;
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count)
{
    // Seek may leave the position beyond the end, which would make this difference negative.
    // Raising it to 0 makes such a read return nothing and keeps the bounds of the clamp in order.
    const auto available = std::max<std::int64_t>(0, Size() - position_);
    const auto n = std::clamp<std::int64_t>(count, 0, available);
    if (n > 0)
        std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count)
{
    if (count <= 0)
        return 0;
    // Growing fills with zeros, so a write beyond the end leaves a zeroed gap: with size 10 and
    // position 15, writing 5 bytes gives size 20 and zeros in bytes 10 to 14. A write inside the
    // data keeps what follows it.
    if (position_ + count > Size())
        data_.resize(static_cast<std::size_t>(position_ + count));
    std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
    position_ += count;
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    const std::int64_t base = origin == TSeekOrigin::Beginning ? 0
                              : origin == TSeekOrigin::Current ? position_
                                                               : Size();
    position_ = std::max<std::int64_t>(0, base + offset);
    return position_;
}

void TMemoryStream::SetSize(std::int64_t size)
{
    data_.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, size)));
    // Shrinking pulls the position back to the new end; growing leaves it where it was.
    position_ = std::min(position_, Size());
}

void TMemoryStream::Clear()
{
    data_.clear();
    position_ = 0;
}

std::int64_t THandleStream::Read(void* buffer, std::int64_t count)
{
    std::int64_t total = 0;
    // A pipe may hand over less than was asked, so this waits until count bytes have come, the
    // input ends or the call fails. Only a result of 0 sets ended_; after an error Size still
    // reports the length as unknown.
    while (total < count) {
        const auto n = ::read(fd_, static_cast<char*>(buffer) + total, static_cast<std::size_t>(count - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                ended_ = true;
            break;
        }
        total += n;
    }
    position_ += total;
    return total;
}

std::int64_t THandleStream::Write(const void* buffer, std::int64_t count)
{
    std::int64_t total = 0;
    while (total < count) {
        const auto n = ::write(fd_, static_cast<const char*>(buffer) + total, static_cast<std::size_t>(count - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += n;
    }
    position_ += total;
    return total;
}

std::int64_t THandleStream::Seek(std::int64_t, TSeekOrigin)
{
    return position_;
}

std::int64_t THandleStream::Size()
{
    // INT64_MAX keeps a comparison of position with size from taking the input for finished before
    // Read has met its end.
    return ended_ ? position_ : INT64_MAX;
}

TFileStream::TFileStream(const std::string& path, Mode mode) : path_(path), buffer_(kBufferSize)
{
    int flags = O_CLOEXEC;
    switch (mode) {
    case Mode::OpenRead:
        flags |= O_RDONLY;
        break;
    case Mode::OpenWrite:
        flags |= O_WRONLY;
        break;
    case Mode::OpenReadWrite:
        flags |= O_RDWR;
        break;
    case Mode::Create:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    case Mode::CreateNew:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
    }
    fd_ = ::open(path.c_str(), flags, 0666);
    struct stat info {};
    // A directory can be opened for reading without an error, so it is refused here instead of at
    // the first read. errno is set after close, which may overwrite it, because the message below
    // is built from it.
    if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode))) {
        ::close(fd_);
        fd_ = -1;
        errno = EISDIR;
    }
    // Throwing from the constructor means the destructor does not run; at this point no descriptor
    // is left open.
    if (fd_ < 0) {
        const bool creating = mode == Mode::Create || mode == Mode::CreateNew;
        const char* verb = creating ? "Cannot create file " : "Cannot open file ";
        throw EFOpenError(verb + std::string("\"") + path + "\". " + std::strerror(errno));
    }
    // The size is taken from the system once. From here on only Write raises it, so growth caused
    // by others goes unnoticed.
    size_ = info.st_size;
}

TFileStream::~TFileStream()
{
    try {
        Flush();
    } catch (const EWriteError&) {
        // A destructor cannot report; callers that care call Flush() first.
    }
    ::close(fd_);
}

void TFileStream::Flush()
{
    if (!bufferDirty_)
        return;
    // The buffer is marked empty before the throw, so bytes that failed to reach the disk are
    // given up: a later Flush, the destructor's included, does not try them again. A clean buffer
    // returns above and keeps its read-ahead.
    const bool complete = WriteAt(fd_, buffer_.data(), bufferLength_, bufferStart_) == bufferLength_;
    bufferDirty_ = false;
    bufferLength_ = 0;
    if (!complete)
        throw EWriteError("Stream write error");
}

bool TFileStream::FillReadBuffer()
{
    // Pending output shares this buffer and would be overwritten by the read. The length is then
    // zeroed first, so that a failed read leaves an empty buffer and not stale bytes. False means
    // the end of the file or an error alike.
    Flush();
    bufferStart_ = position_;
    bufferLength_ = 0;
    for (;;) {
        const auto n = ::pread(fd_, buffer_.data(), buffer_.size(), position_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bufferLength_ = n;
        return true;
    }
}

std::int64_t TFileStream::Read(void* buffer, std::int64_t count)
{
    auto* out = static_cast<char*>(buffer);
    std::int64_t total = 0;
    while (total < count) {
        // Pending output never serves a read; it is flushed first and read back from the file.
        // With 1,000 bytes of read-ahead left, a read of 100,000 takes those, then asks for the
        // other 99,000 directly, as that is at least 65,536.
        const bool inBuffer = !bufferDirty_ && position_ >= bufferStart_ && position_ < bufferStart_ + bufferLength_;
        if (!inBuffer) {
            if (count - total >= kBufferSize) {
                // Large reads go straight to the caller's memory.
                Flush();
                const auto n = ::pread(fd_, out + total, static_cast<std::size_t>(count - total), position_);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                position_ += n;
                total += n;
                continue;
            }
            if (!FillReadBuffer())
                break;
        }
        const auto offset = position_ - bufferStart_;
        const auto n = std::min(count - total, bufferLength_ - offset);
        std::memcpy(out + total, buffer_.data() + offset, static_cast<std::size_t>(n));
        position_ += n;
        total += n;
    }
    return total;
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count)
{
    if (count <= 0)
        return 0;
    const auto* in = static_cast<const char*>(buffer);
    // Pending bytes must form one unbroken run from bufferStart_, so a write joins them only when
    // it begins exactly where they end. After a seek elsewhere the old run is written out and a
    // new one starts.
    const bool appends = bufferDirty_ && position_ == bufferStart_ + bufferLength_;
    if (!appends) {
        Flush();
        bufferLength_ = 0; // drop any read-ahead: it may no longer match the file
        bufferStart_ = position_;
    }
    // With 60,000 bytes pending, 10,000 more would make 70,000, so the 60,000 are flushed and the
    // 10,000 start a new run. A block of 65,536 or more that does not fit skips the buffer, and
    // its return value may fall short of count.
    if (bufferLength_ + count > kBufferSize) {
        Flush();
        if (count >= kBufferSize) {
            const std::int64_t done = WriteAt(fd_, in, count, position_);
            position_ += done;
            size_ = std::max(size_, position_);
            return done;
        }
        bufferStart_ = position_;
    }
    std::memcpy(buffer_.data() + bufferLength_, in, static_cast<std::size_t>(count));
    bufferLength_ += count;
    bufferDirty_ = true;
    position_ += count;
    size_ = std::max(size_, position_);
    return count;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    const std::int64_t base = origin == TSeekOrigin::Beginning ? 0 : origin == TSeekOrigin::Current ? position_ : size_;
    // Pending output stays in the buffer; the next Read or Write sorts it out. size_ already
    // includes those bytes, so seeking from the end is right before a flush. A position beyond the
    // end is allowed.
    position_ = std::max<std::int64_t>(0, base + offset);
    return position_;
}
