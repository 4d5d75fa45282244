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
    // How many of BodyText's first entries are the message's text; the
    // notices of saved files ("\r\nFile \"NAME\" extracted") follow them.
    int TextLines = 0;
    // A single-part Base64 body read with Parse: the file it was decoded
    // into (also AttachmentFiles' first name), whose text BodyText holds;
    // empty otherwise. BodyFileIsText: that body is text the header neither
    // names nor attaches (so it is the message's text rather than a file its
    // sender meant to send).
    std::string BodyFile;
    bool BodyFileIsText = false;
    std::string ContentType;
    std::string From;
    std::string Subject;
    std::string MessageId;
    std::string Boundary;
};
