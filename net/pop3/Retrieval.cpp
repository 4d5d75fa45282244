// Retrieving a message: RETR, the message header, and the body streamed
// into the body parser line by line as it arrives, so a large attachment
// costs its temporary file and never the memory to hold it.
#include <unistd.h>

#include <exception>

#include "net/mime/Header.h"
#include "net/mime/Parts.h"
#include "net/pop3/Attachments.h"
#include "net/pop3/Multiline.h"
#include "net/pop3/Pop3.h"
#include "net/pop3/Replies.h"

// The body parser's view of the client: part headers set the client's part
// fields, bodies go to BodyText or to a file.
class TNMPOP3::Retrieval : public mime::PartHandler {
public:
    explicit Retrieval(TNMPOP3& pop) : pop_(pop) {}
    void PartHeaderStart() override
    {
        // Each part's encoding is its own: 7bit unless its header says.
        pop_.partEncoding_.clear();
    }
    void PartHeaderLine(const std::string& line) override
    {
        std::string scratchBoundary; // a nested multipart's boundary is not followed
        pop_.ApplyHeaderLine(line, scratchBoundary);
    }
    void BodyStart() override { pop_.StartBody(); }
    void BodyLine(std::string& line) override { pop_.HandleBodyLine(line); }
    void BodyEnd() override { pop_.EndBody(); }

private:
    TNMPOP3& pop_;
};

void TNMPOP3::ApplyHeaderLine(std::string_view line, std::string& boundary)
{
    mime::HeaderLine fields = mime::ScanHeaderLine(line);
    TMailMessage& m = *message_;
    if (fields.subject)
        m.Subject = std::move(*fields.subject);
    if (fields.from)
        m.From = std::move(*fields.from);
    if (fields.contentType)
        m.ContentType = std::move(*fields.contentType);
    if (fields.messageId)
        m.MessageId = std::move(*fields.messageId);
    if (fields.boundary)
        boundary = std::move(*fields.boundary);
    if (fields.encoding)
        partEncoding_ = std::move(*fields.encoding);
    if (fields.fileName)
        partFileName_ = std::move(*fields.fileName);
}

void TNMPOP3::StartBody()
{
    if (parsePhase_ == 0) {
        partFile_ = std::make_unique<pop3::PartFile>(attachFilePath_);
        written_.push_back(partFile_->Path());
    }
    StatusMessage(1, "Extracting file");
}

void TNMPOP3::HandleBodyLine(std::string& line)
{
    if (parsePhase_ > 0)
        message_->BodyText.Add(std::move(line));
    else
        partFile_->WriteLine(line);
    ++FBytesRecvd;
    if (OnPacketRecvd)
        OnPacketRecvd(this);
}

void TNMPOP3::EndBody()
{
    if (partFile_ && !partFile_->Empty()) {
        SaveAttachment();
    } else if (partFile_) {
        // An empty part saves nothing; its empty temporary file stays unless asked.
        partFile_->Close();
        if (DeleteTempFiles)
            ::unlink(partFile_->Path().c_str());
        partFile_.reset();
    }
    parsePhase_ = 0;
}

void TNMPOP3::GetMailMessage(std::int32_t msg)
{
    if (busy_)
        return;
    busy_ = true;
    try {
        CertifyConnect();
    } catch (...) {
        busy_ = false;
        throw;
    }
    if (OnRetrieveStart) {
        try {
            OnRetrieveStart(this);
        } catch (...) {
            busy_ = false; // else every later command would do nothing
            throw;
        }
    }
    // Closing step, on every way out: OnRetrieveEnd while still busy.
    const auto closing = [this] {
        struct Clear {
            bool& busy;
            ~Clear() { busy = false; }
        } clear{busy_};
        if (OnRetrieveEnd)
            OnRetrieveEnd(this);
    };
    try {
        Retrieve(msg);
    } catch (...) {
        closing();
        throw;
    }
    closing();
}

void TNMPOP3::Retrieve(std::int32_t msg)
{
    partEncoding_.clear();
    message_->Boundary.clear();
    partFileName_.clear();
    parsePhase_ = 2;
    const std::string number = std::to_string(msg);
    const std::string reply = Transaction("RETR " + number);
    if (!pop3::IsPositive(reply))
        throw EPop3Reply(reply);
    pop3::MultilineReader reader(*this);
    ReadMessage([&reader](std::string& line) { return reader.Next(line); });
    if (DeleteOnRead) {
        const std::string deleted = Transaction("DELE " + number);
        if (!pop3::IsPositive(deleted))
            throw EPop3Reply(deleted);
    }
    StatusMessage(1, "Message Retrieved");
}

void TNMPOP3::ReadMessage(const TLineSource& next)
{
    TMailMessage& m = *message_;
    m.Header.Clear();
    m.BodyText.Clear();
    m.RawLines.Clear();
    m.AttachmentFiles.Clear();
    m.Subject.clear();
    m.ContentType.clear();
    m.From.clear();
    m.MessageId.clear();
    partEncoding_.clear();
    m.Boundary.clear();
    partFileName_.clear();
    parsePhase_ = 2;
    FBytesRecvd = 0;
    written_.clear();
    struct Done {
        TNMPOP3& pop;
        ~Done()
        {
            pop.partFile_.reset();
            pop.written_.clear();
        }
    } done{*this};

    std::exception_ptr parserFailure;
    bool singleBase64 = false;
    try {
        std::string line;
        // The header; a message made of header lines only ends with it.
        while (next(line)) {
            m.Header.Add(line);
            if (line.empty())
                break;
            ApplyHeaderLine(line, m.Boundary);
        }
        parsePhase_ = 1;

        const bool multipart = mime::Lower(m.ContentType).find("multipart") != std::string::npos;
        singleBase64 = !multipart && Parse && mime::Upper(partEncoding_).find("BASE64") != std::string::npos;
        const bool parsed = multipart || Parse;
        Retrieval handler(*this);
        std::unique_ptr<mime::PartWalker> walker;
        try {
            if (singleBase64)
                parsePhase_ = 0;
            if (parsed)
                walker = std::make_unique<mime::PartWalker>(multipart ? m.Boundary : std::string(), handler);
        } catch (...) {
            parserFailure = std::current_exception();
        }
        while (next(line)) {
            if (KeepRawLines)
                m.RawLines.Add(line);
            if (!parsed) {
                m.BodyText.Add(std::move(line));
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
    } catch (...) {
        // The message did not arrive whole: nothing of it stays on disk.
        partFile_.reset();
        for (const auto& path : written_)
            ::unlink(path.c_str());
        m.AttachmentFiles.Clear();
        m.BodyText.Clear();
        throw;
    }
    if (parserFailure)
        std::rethrow_exception(parserFailure);
    if (singleBase64) {
        // The decoded body is the text; an empty body saved no file.
        if (m.AttachmentFiles.Count() > 0)
            m.BodyText.LoadFromFile(attachFilePath_ + m.AttachmentFiles[0]);
        else
            m.BodyText.Clear();
    }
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
