#pragma once
// Byte streams: a position, a size, and reads and writes at the position.
#include <cstdint>
#include <string>
#include <vector>

enum class TSeekOrigin { Beginning, Current, End };

class TStream {
public:
    virtual ~TStream() = default;

    // Move up to count bytes; return how many moved (0 at the end).
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
    virtual std::int64_t Size() = 0;

    std::int64_t Position() { return Seek(0, TSeekOrigin::Current); }
    void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::Beginning); }

    // All or nothing: EReadError / EWriteError when fewer bytes move.
    void ReadBuffer(void* buffer, std::int64_t count);
    void WriteBuffer(const void* buffer, std::int64_t count);
    void WriteString(const std::string& text) { WriteBuffer(text.data(), static_cast<std::int64_t>(text.size())); }

    // Copies count bytes from source's position (all of source from its
    // start when count is 0); returns the number copied.
    std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

class TMemoryStream : public TStream {
public:
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }

    void SetSize(std::int64_t size);
    void Clear();
    const char* Memory() const { return data_.data(); }
    std::string ToString() const { return std::string(data_.begin(), data_.end()); }

private:
    std::vector<char> data_;
    std::int64_t position_ = 0;
};

// A stream over an open descriptor that may not seek (a pipe, a
// terminal): reads and writes go on from where the last one ended. Seeking
// to where the stream already is works; any other seek stays where it is.
// The size is unknown until the input ends. The descriptor is not closed.
class THandleStream : public TStream {
public:
    explicit THandleStream(int fd) : fd_(fd) {}
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override;

private:
    int fd_;
    std::int64_t position_ = 0;
    bool ended_ = false;
};

// A file with a buffer of its own: small reads and writes and seeks are
// served from the buffer without a system call. Reads and writes use
// positioned I/O, so a seek never reaches the kernel.
class TFileStream : public TStream {
public:
    // Create empties a file that exists; CreateNew refuses one that exists
    // (a symbolic link included) with EFOpenError, so nothing is overwritten.
    enum class Mode { OpenRead, OpenWrite, OpenReadWrite, Create, CreateNew };

    // Raises EFOpenError with the file name and the system's reason.
    TFileStream(const std::string& path, Mode mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return size_; }

    // Writes out buffered bytes; raises EWriteError when the disk refuses.
    void Flush();
    const std::string& FileName() const { return path_; }
    // The open descriptor, for copies the kernel makes (sendfile); what is
    // buffered here is not in the file yet.
    int Handle() const { return fd_; }

private:
    static constexpr std::int64_t kBufferSize = 64 * 1024;
    bool FillReadBuffer();

    std::string path_;
    int fd_ = -1;
    std::int64_t position_ = 0;
    std::int64_t size_ = 0;
    std::vector<char> buffer_;
    // The buffer holds either file bytes read at bufferStart_ or pending
    // bytes to be written at bufferStart_.
    std::int64_t bufferStart_ = 0;
    std::int64_t bufferLength_ = 0;
    bool bufferDirty_ = false;
};
