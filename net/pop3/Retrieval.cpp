// Retrieving a message: RETR, the message header, and the body streamed
// into the body parser line by line as it arrives, so a large attachment
// costs its temporary file and never the memory to hold it.
#include "net/pop3/Retrieval.h"

#include <unistd.h>

#include <exception>
#include <functional>
#include <vector>

#include "net/mime/Header.h"
#include "net/pop3/Multiline.h"
#include "net/pop3/Replies.h"
#include "platform/Stream.h"

namespace {

// The lines of a file as TStringList::LoadFromFile splits them (CR LF, a
// lone CR or a lone LF ends a line; a last line break adds no empty line),
// read a chunk at a time.
void ForEachFileLine(const std::string& path, const std::function<void(std::string&)>& each)
{
    TFileStream file(path, TFileStream::Mode::OpenRead);
    std::vector<char> chunk(64 * 1024);
    std::string line;
    bool afterCr = false;
    bool pending = false; // line holds a line not yet handed on
    for (;;) {
        const std::int64_t n = file.Read(chunk.data(), static_cast<std::int64_t>(chunk.size()));
        if (n <= 0)
            break;
        for (std::int64_t i = 0; i < n; ++i) {
            const char c = chunk[static_cast<std::size_t>(i)];
            if (c == '\n' && afterCr) {
                afterCr = false;
                continue;
            }
            afterCr = c == '\r';
            if (c == '\r' || c == '\n') {
                each(line);
                line.clear();
                pending = false;
            } else {
                line += c;
                pending = true;
            }
        }
    }
    if (pending)
        each(line);
}

// Clears the busy mark on every way out.
struct BusyScope {
    bool& busy;
    explicit BusyScope(bool& flag) : busy(flag) { busy = true; }
    ~BusyScope() { busy = false; }
};

} // namespace

TNMPOP3::Retrieval::Retrieval(TNMPOP3& pop, TMailMessage& message) : pop_(pop), m_(message) {}

void TNMPOP3::Retrieval::Clear()
{
    m_.Header.Clear();
    m_.BodyText.Clear();
    m_.RawLines.Clear();
    m_.AttachmentFiles.Clear();
    m_.Subject.clear();
    m_.ContentType.clear();
    m_.From.clear();
    m_.MessageId.clear();
    m_.Boundary.clear();
    m_.TextLines = 0;
    m_.BodyFile.clear();
    m_.BodyFileIsText = false;
    pop_.FBytesRecvd = 0;
}

void TNMPOP3::Retrieval::ApplyHeaderLine(std::string_view line, std::string& boundary)
{
    mime::HeaderLine fields = mime::ScanHeaderLine(line);
    if (fields.subject)
        m_.Subject = std::move(*fields.subject);
    if (fields.from)
        m_.From = std::move(*fields.from);
    if (fields.contentType)
        m_.ContentType = std::move(*fields.contentType);
    if (fields.messageId)
        m_.MessageId = std::move(*fields.messageId);
    if (fields.boundary)
        boundary = std::move(*fields.boundary);
    if (fields.encoding)
        partEncoding_ = std::move(*fields.encoding);
    if (fields.fileName)
        partFileName_ = std::move(*fields.fileName);
}

bool TNMPOP3::Retrieval::ReadHeader(const TLineSource& next)
{
    std::string line;
    while (next(line)) {
        headerBytes_ += line.size() + 2;
        if (headerBytes_ > pop3::kMaxHeaderBytes || m_.Header.Count() >= static_cast<int>(pop3::kMaxHeaderLines))
            throw EPop3TooLong("The message header goes on beyond " + std::to_string(pop3::kMaxHeaderLines) +
                               " lines or " + std::to_string(pop3::kMaxHeaderBytes) + " bytes");
        m_.Header.Add(line);
        if (line.empty())
            return true;
        ApplyHeaderLine(line, m_.Boundary);
    }
    // A message made of header lines only ends with them.
    return false;
}

void TNMPOP3::Retrieval::ReadBody(const TLineSource& next)
{
    const bool multipart = mime::Lower(m_.ContentType).find("multipart") != std::string::npos;
    singleBase64_ = !multipart && pop_.Parse && mime::Upper(partEncoding_).find("BASE64") != std::string::npos;
    const bool parsed = multipart || pop_.Parse;
    phase_ = singleBase64_ ? Phase::Files : Phase::FirstBody;
    std::exception_ptr parserFailure;
    std::unique_ptr<mime::PartWalker> walker;
    if (parsed) {
        try {
            walker = std::make_unique<mime::PartWalker>(multipart ? m_.Boundary : std::string(), *this);
        } catch (...) {
            parserFailure = std::current_exception();
        }
    }
    std::string line;
    while (next(line)) {
        if (pop_.KeepRawLines)
            m_.RawLines.Add(line);
        if (!parsed) {
            AddText(line);
            continue;
        }
        if (parserFailure)
            continue; // read on to the end, so the session stays in step
        try {
            walker->Feed(line);
        } catch (...) {
            parserFailure = std::current_exception();
        }
    }
    if (walker && !parserFailure) {
        try {
            walker->Finish();
        } catch (...) {
            parserFailure = std::current_exception();
        }
    }
    if (parserFailure) {
        DiscardPart();
        parserFailed_ = true;
        std::rethrow_exception(parserFailure);
    }
}

void TNMPOP3::Retrieval::TakeDecodedBody()
{
    // An empty body saved no file: the text is empty.
    m_.BodyText.Clear();
    m_.TextLines = 0;
    if (m_.AttachmentFiles.Count() == 0)
        return;
    m_.BodyFile = m_.AttachmentFiles[0];
    const std::string path = pop_.attachFilePath_ + m_.BodyFile;
    if (pop_.OnTextLine) {
        ForEachFileLine(path, [this](std::string& line) { AddText(line); });
    } else {
        m_.BodyText.LoadFromFile(path);
        m_.TextLines = m_.BodyText.Count();
    }
    const std::string type = mime::Lower(mime::Trimmed(m_.ContentType));
    const std::string disposition = mime::Lower(mime::FieldValue(m_.Header.Lines(), "Content-Disposition"));
    // Text that the header does not name and does not attach is the message's
    // text, not a file its sender meant to send.
    m_.BodyFileIsText = (type.empty() || type.starts_with("text/")) && namedInHeader_.empty() &&
                        disposition.find("attachment") == std::string::npos;
}

void TNMPOP3::Retrieval::RemoveWritten()
{
    partFile_.reset();
    for (const auto& path : written_)
        ::unlink(path.c_str());
    written_.clear();
    m_.AttachmentFiles.Clear();
    m_.BodyText.Clear();
    m_.TextLines = 0;
}

void TNMPOP3::Retrieval::Run(const TLineSource& next)
{
    Clear();
    try {
        if (ReadHeader(next)) {
            namedInHeader_ = partFileName_;
            ReadBody(next);
        }
    } catch (...) {
        // A failure of the parser comes once the message has been read to its
        // end and leaves the parts saved before it; any other came from next:
        // the message did not arrive whole and nothing of it stays on disk.
        if (!parserFailed_)
            RemoveWritten();
        throw;
    }
    if (singleBase64_)
        TakeDecodedBody();
}

void TNMPOP3::Retrieval::PartHeaderStart()
{
    // Each part's encoding is its own: 7bit unless its header says.
    partEncoding_.clear();
}

void TNMPOP3::Retrieval::PartHeaderLine(const std::string& line)
{
    std::string nested; // a nested multipart's boundary is not followed
    ApplyHeaderLine(line, nested);
}

void TNMPOP3::Retrieval::BodyStart()
{
    partStart_ = written_.size();
    if (phase_ == Phase::Files) {
        partFile_ = std::make_unique<pop3::PartFile>(pop_.attachFilePath_);
        written_.push_back(partFile_->Path());
    }
    pop_.StatusMessage(1, "Extracting file");
}

void TNMPOP3::Retrieval::BodyLine(std::string& line)
{
    if (phase_ == Phase::Files)
        partFile_->WriteLine(line);
    else
        AddText(line);
    ++pop_.FBytesRecvd;
    if (pop_.OnPacketRecvd)
        pop_.OnPacketRecvd(&pop_);
}

void TNMPOP3::Retrieval::AddText(std::string& line)
{
    ++m_.TextLines;
    if (pop_.OnTextLine)
        pop_.OnTextLine(line);
    else
        m_.BodyText.Add(std::move(line));
}

void TNMPOP3::Retrieval::BodyEnd()
{
    phase_ = Phase::Files;
    if (partFile_ && !partFile_->Empty()) {
        SaveAttachment();
    } else if (partFile_) {
        // An empty part saves nothing; its empty temporary file stays unless asked.
        partFile_->Close();
        if (pop_.DeleteTempFiles)
            ::unlink(partFile_->Path().c_str());
        partFile_.reset();
    }
    partStart_ = written_.size(); // the part is done: a later failure leaves it
}

void TNMPOP3::GetMailMessage(std::int32_t msg)
{
    Retrieve(msg, {});
}

void TNMPOP3::GetMailMessage(std::int32_t msg, std::uint64_t announcedSize)
{
    Retrieve(msg, announcedSize);
}

void TNMPOP3::Retrieve(std::int32_t msg, std::optional<std::uint64_t> announcedSize)
{
    if (busy_)
        return;
    BusyScope busy(busy_);
    CertifyConnect();
    if (OnRetrieveStart)
        OnRetrieveStart(this);
    // OnRetrieveEnd fires on every way out once started, while still busy.
    try {
        message_->Boundary.clear();
        const std::string number = std::to_string(msg);
        const std::string reply = Transaction("RETR " + number);
        if (!pop3::IsPositive(reply))
            throw EPop3Reply(reply);
        pop3::ReplyBounds bounds;
        if (announcedSize)
            bounds = pop3::MessageBounds(msg, *announcedSize);
        pop3::MultilineReader reader(*this, std::move(bounds));
        try {
            Retrieval(*this, *message_).Run([&reader](std::string& line) { return reader.Next(line); });
        } catch (const EPop3TooLong&) {
            Abort(); // the rest of the message is not read: the session is out of step
            throw;
        }
        if (DeleteOnRead) {
            const std::string deleted = Transaction("DELE " + number);
            if (!pop3::IsPositive(deleted))
                throw EPop3Reply(deleted);
        }
        StatusMessage(1, "Message Retrieved");
    } catch (...) {
        if (OnRetrieveEnd)
            OnRetrieveEnd(this);
        throw;
    }
    if (OnRetrieveEnd)
        OnRetrieveEnd(this);
}

void TNMPOP3::ReadMessage(const TLineSource& next)
{
    if (busy_)
        return;
    BusyScope busy(busy_);
    Retrieval(*this, *message_).Run(next);
}

void TNMPOP3::Extract(const std::string& field, std::string& value)
{
    CertifyConnect();
    for (const auto& entry : message_->Header.Lines()) {
        if (entry.find(field) == std::string::npos)
            continue;
        const auto colon = entry.find(':');
        std::string_view text =
            colon == std::string::npos ? std::string_view(entry) : std::string_view(entry).substr(colon + 1);
        value = std::string(mime::Trimmed(text.substr(0, 255)));
        return;
    }
    value.clear();
}
