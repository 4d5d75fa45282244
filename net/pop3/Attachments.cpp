// Saving a message part: its temporary file, the attachment's plain and
// unique name, decoding through the client's coder or moving the file.
#include "net/pop3/Attachments.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/coding/UUProcessor.h"
#include "net/mime/FileNames.h"
#include "net/mime/Header.h"
#include "net/pop3/Pop3.h"
#include "platform/Stream.h"

namespace pop3 {

namespace {
std::atomic<std::uint32_t> tempCounter{0};
}

std::uint32_t NextTempNumber()
{
    return ++tempCounter;
}

bool Exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool MoveNoReplace(const std::string& from, const std::string& to)
{
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

PartFile::PartFile(const std::string& folder)
{
    do {
        name_ = "Temp" + std::to_string(NextTempNumber()) + ".mme";
        path_ = folder + name_;
    } while (Exists(path_));
    file_ = std::make_unique<TFileStream>(path_, TFileStream::Mode::CreateNew);
}

PartFile::~PartFile() = default;

void PartFile::WriteLine(std::string_view line)
{
    file_->WriteBuffer(line.data(), static_cast<std::int64_t>(line.size()));
    file_->WriteBuffer("\r\n", 2);
    empty_ = false;
}

void PartFile::Close()
{
    if (!file_)
        return;
    file_->Flush();
    file_.reset();
}

} // namespace pop3

void TNMPOP3::SaveAttachment()
{
    partFile_->Close();
    const std::string tempPath = partFile_->Path();
    partFile_.reset();
    const auto taken = [this](const std::string& name) { return pop3::Exists(attachFilePath_ + name); };
    const auto plain = [](const std::string& name) {
        std::string reduced = mime::PlainFileName(name);
        return reduced.empty() ? std::string("text.tmp") : reduced;
    };
    std::string name = mime::UniqueName(plain(partFileName_), taken);
    partFileName_ = name;
    if (OnDecodeStart) {
        OnDecodeStart(name);
        // Whatever the handler says, the file lands in the folder and
        // overwrites nothing.
        name = mime::UniqueName(plain(name), taken);
    }
    message_->BodyText.Add("\r\nFile \"" + name + "\" extracted");
    message_->AttachmentFiles.Add(name);
    const std::string target = attachFilePath_ + name;
    const std::string upper = mime::Upper(partEncoding_);
    if (mime::Lower(partEncoding_).find("base64") != std::string::npos ||
        upper.find("X-UUENCODE") != std::string::npos) {
        {
            TFileStream source(tempPath, TFileStream::Mode::OpenRead);
            TFileStream decoded(target, TFileStream::Mode::CreateNew);
            written_.push_back(target);
            decoder_->SourceStream = &source;
            decoder_->TargetStream = &decoded;
            decoder_->Method = upper.find("X-UUENCODE") != std::string::npos ? UUMethods::uuCode : UUMethods::uuMime;
            StatusMessage(1, "Decoding file");
            try {
                decoder_->Decode();
            } catch (...) {
                decoder_->SourceStream = decoder_->TargetStream = nullptr;
                throw;
            }
            decoder_->SourceStream = decoder_->TargetStream = nullptr;
            decoded.Flush();
        }
        if (DeleteTempFiles)
            ::unlink(tempPath.c_str());
    } else if (pop3::MoveNoReplace(tempPath, target)) {
        // A failed move is not reported: the part keeps its temporary name.
        written_.push_back(target);
    }
}
