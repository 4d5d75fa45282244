// Saving a message part: its temporary file, the attachment's plain and
// unique name, decoding through the client's coder or moving the file.
#include "net/pop3/Attachments.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "net/coding/UUProcessor.h"
#include "net/mime/FileNames.h"
#include "net/mime/Header.h"
#include "net/pop3/Retrieval.h"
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

std::string TNMPOP3::Retrieval::AttachmentName()
{
    const std::string& folder = pop_.attachFilePath_;
    const auto taken = [&folder](const std::string& name) { return pop3::Exists(folder + name); };
    const auto plain = [](const std::string& name) {
        std::string reduced = mime::PlainFileName(name);
        return reduced.empty() ? std::string("text.tmp") : reduced;
    };
    std::string name = names_.Take(plain(partFileName_), taken);
    partFileName_ = name;
    if (pop_.OnDecodeStart) {
        pop_.OnDecodeStart(name);
        // Whatever the handler says, the file lands in the folder and
        // overwrites nothing.
        name = names_.Take(plain(name), taken);
    }
    return name;
}

void TNMPOP3::Retrieval::DecodeInto(const std::string& tempPath, const std::string& target, bool uu)
{
    TNMUUProcessor& decoder = *pop_.decoder_;
    TFileStream source(tempPath, TFileStream::Mode::OpenRead);
    TFileStream decoded(target, TFileStream::Mode::CreateNew);
    written_.push_back(target);
    struct Detach {
        TNMUUProcessor& decoder;
        ~Detach() { decoder.SourceStream = decoder.TargetStream = nullptr; }
    } detach{decoder};
    decoder.SourceStream = &source;
    decoder.TargetStream = &decoded;
    decoder.Method = uu ? UUMethods::uuCode : UUMethods::uuMime;
    pop_.StatusMessage(1, "Decoding file");
    decoder.Decode();
    decoded.Flush();
}

void TNMPOP3::Retrieval::SaveAttachment()
{
    partFile_->Close();
    const std::string tempPath = partFile_->Path();
    partFile_.reset();
    const std::string name = AttachmentName();
    const std::string target = pop_.attachFilePath_ + name;
    const std::string upper = mime::Upper(partEncoding_);
    const bool uu = upper.find("X-UUENCODE") != std::string::npos;
    if (uu || mime::Lower(partEncoding_).find("base64") != std::string::npos) {
        DecodeInto(tempPath, target, uu);
        if (pop_.DeleteTempFiles)
            ::unlink(tempPath.c_str());
    } else if (pop3::MoveNoReplace(tempPath, target)) {
        // A failed move is not reported: the part keeps its temporary name.
        written_.push_back(target);
    }
    // Listed once the file is whole.
    m_.BodyText.Add("\r\nFile \"" + name + "\" extracted");
    m_.AttachmentFiles.Add(name);
}

void TNMPOP3::Retrieval::DiscardPart()
{
    // A file that looks like the attachment but holds only part of it is
    // worse than none.
    partFile_.reset();
    for (std::size_t i = partStart_; i < written_.size(); ++i)
        ::unlink(written_[i].c_str());
    written_.resize(std::min(partStart_, written_.size()));
}
