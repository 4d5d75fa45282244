#pragma once
// One retrieval of TNMPOP3 (Retrieval.cpp, Attachments.cpp), private to
// the client: the state of the message being read, from its header through
// its parts to the files they leave, lives here for the length of one
// ReadMessage and nowhere else.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/mime/FileNames.h"
#include "net/mime/Parts.h"
#include "net/pop3/Attachments.h"
#include "net/pop3/Pop3.h"

class TNMPOP3::Retrieval : public mime::PartHandler {
public:
    Retrieval(TNMPOP3& pop, TMailMessage& message);

    // Reads the message from next into the record. A failure of next (the
    // message did not arrive whole) removes every file of this retrieval; a
    // failure of the parser (a part that cannot be written) removes that
    // part's files, reads the message on to its end and is raised then.
    void Run(const TLineSource& next);

private:
    // Where the next body goes: the message header is being read, the first
    // body goes to BodyText, every later one to a file.
    enum class Phase { Header, FirstBody, Files };

    void Clear();
    // The header up to its empty line; false when the message ended in it.
    bool ReadHeader(const TLineSource& next);
    void ReadBody(const TLineSource& next);
    // A single-part Base64 body was decoded into a file: its text is the body.
    void TakeDecodedBody();
    void ApplyHeaderLine(std::string_view line, std::string& boundary);
    // A line of the message's text: to OnTextLine or BodyText.
    void AddText(std::string& line);
    void RemoveWritten();

    // The part walker's events.
    void PartHeaderStart() override;
    void PartHeaderLine(const std::string& line) override;
    void BodyStart() override;
    void BodyLine(std::string& line) override;
    void BodyEnd() override;

    // Attachments.cpp: the part's file under its unique plain name, decoded
    // or moved there; a part that fails removes what it wrote.
    void SaveAttachment();
    std::string AttachmentName();
    void DecodeInto(const std::string& tempPath, const std::string& target, bool uu);
    void DiscardPart();

    TNMPOP3& pop_;
    TMailMessage& m_;
    Phase phase_ = Phase::Header;
    bool singleBase64_ = false;
    std::string partEncoding_;                 // 7bit when empty
    std::string partFileName_;                 // carries over to a later part without a name of its own
    std::unique_ptr<pop3::PartFile> partFile_; // the temporary file of the part being read
    std::vector<std::string> written_;         // files this retrieval made, in the attachment folder
    mime::UniqueNames names_;
    std::size_t partStart_ = 0; // the first of written_ that the part being read made
    std::string namedInHeader_; // the name the message header gave
    bool parserFailed_ = false;
    std::uint64_t headerBytes_ = 0;
};
