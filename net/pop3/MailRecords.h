#pragma once
// The records a POP3 client fills: the summary of one message (its header
// fetched with TOP) and a retrieved message. Both are owned by the client
// and overwritten by each call that fills them.
#include <cstdint>
#include <string>

#include "net/pop3/ExStringList.h"
#include "platform/StringList.h"

struct TSummary {
    std::string Subject;
    std::string From;
    std::string MessageId;
    std::int32_t Bytes = 0;
    TExStringList Header; // every line of the TOP reply, line ends removed
};

struct TMailMessage {
    TExStringList Header;        // the message's own header lines
    TStringList RawLines;        // every line after the header
    TStringList BodyText;        // body text, plus one entry per saved attachment
    TStringList AttachmentFiles; // names of the saved attachments
    std::string ContentType;
    std::string From;
    std::string Subject;
    std::string MessageId;
    std::string Boundary;
};
