#pragma once
// The temporary file that holds one message part's lines while it arrives.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

class TFileStream;

namespace pop3 {

// The temporary-file counter, one for the whole process and all clients:
// raised by one before each temporary file is made, never reset.
std::uint32_t NextTempNumber();

class PartFile {
public:
    // Creates "Temp<N>.mme" in folder (which is empty or ends in "/"), N the
    // next number of the process-wide counter whose file does not exist yet,
    // so an existing file is never emptied. Raises EFOpenError.
    explicit PartFile(const std::string& folder);
    ~PartFile();

    // The line followed by CR LF.
    void WriteLine(std::string_view line);
    bool Empty() const { return empty_; }
    // Writes out what is buffered and closes; EWriteError when the disk refuses.
    void Close();
    const std::string& Path() const { return path_; }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    std::string path_;
    std::unique_ptr<TFileStream> file_;
    bool empty_ = true;
};

// Whether a file (or a symbolic link, even a dangling one) is at path.
bool Exists(const std::string& path);

// Moves from to to unless to exists; false when it cannot.
bool MoveNoReplace(const std::string& from, const std::string& to);

} // namespace pop3
