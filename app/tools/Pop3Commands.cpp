#include "app/tools/Pop3Commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "app/terminal/Terminal.h"
#include "app/tools/MailRead.h"
#include "net/mime/Header.h"
#include "net/pop3/Pop3.h"

namespace pop3tool {

namespace {

std::string Trimmed(std::string_view text)
{
    return std::string(mime::Trimmed(text));
}

std::string Joined(const std::vector<std::string>& items, const char* separator)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? separator : "") + items[i];
    return out;
}

// The header up to the blank line that ends it; at most the first count
// entries.
std::vector<std::string> HeaderLines(const TStringList& header, std::size_t count = SIZE_MAX)
{
    std::vector<std::string> lines;
    for (const auto& line : header.Lines()) {
        if (line.empty() || lines.size() == count)
            break;
        lines.push_back(line);
    }
    return lines;
}

// A field's value with its folded continuation lines joined.
std::string FieldValue(const std::vector<std::string>& header, std::string_view name)
{
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string& line = header[i];
        const auto colon = line.find(':');
        if (colon != name.size() || mime::Lower(line.substr(0, colon)) != mime::Lower(name))
            continue;
        std::string value = Trimmed(std::string_view(line).substr(colon + 1));
        for (std::size_t j = i + 1; j < header.size() && (header[j].starts_with(' ') || header[j].starts_with('\t'));
             ++j)
            value += " " + Trimmed(header[j]);
        return value;
    }
    return {};
}

std::string JsonList(const std::vector<std::string>& items)
{
    std::vector<std::string> strings;
    for (const auto& item : items)
        strings.push_back(terminal::JsonString(item));
    return "[" + Joined(strings, ",") + "]";
}

void Count(TNMPOP3& pop, const Options& o)
{
    const std::string auth = pop.AuthUsed();
    // A password login goes unsaid in the text, as it always did.
    const std::string how = auth == "password" ? "" : " (" + auth + ")";
    if (o.json)
        std::printf("{\"count\":%d,\"bytes\":%llu,\"auth\":\"%s\"}\n", pop.MessageCount(),
                    static_cast<unsigned long long>(pop.MailboxSize()), auth.c_str());
    else
        std::printf("%d message%s, %llu bytes%s\n", pop.MessageCount(), pop.MessageCount() == 1 ? "" : "s",
                    static_cast<unsigned long long>(pop.MailboxSize()), how.c_str());
}

// Text lines go out as they arrive; JSON once the listing is complete.
void List(TNMPOP3& pop, const Options& o)
{
    std::vector<std::string> items;
    pop.OnList = [&](std::int32_t msg, std::int32_t size) {
        if (o.json)
            items.push_back("{\"msg\":" + std::to_string(msg) + ",\"size\":" + std::to_string(size) + "}");
        else
            std::printf("%d %d\n", msg, size);
    };
    pop.List();
    if (o.json)
        std::printf("[%s]\n", Joined(items, ",").c_str());
}

void Uidl(TNMPOP3& pop, const Options& o)
{
    std::vector<std::string> items;
    pop.UniqueIDList([&](std::int32_t msg, const std::string& uid) {
        if (o.json)
            items.push_back("{\"msg\":" + std::to_string(msg) + ",\"uid\":" + terminal::JsonString(uid) + "}");
        else
            std::printf("%d %s\n", msg, terminal::Printable(uid).c_str());
    });
    if (o.json)
        std::printf("[%s]\n", Joined(items, ",").c_str());
}

void Summary(TNMPOP3& pop, const Options& o)
{
    const std::int32_t msg = o.numbers[0];
    pop.GetSummary(msg);
    const TSummary& s = pop.MessageSummary();
    // The summary's last entry is the reply's "." (a header without a
    // blank line after it would show it as a header line).
    const auto header = HeaderLines(s.Header, static_cast<std::size_t>(std::max(s.Header.Count() - 1, 0)));
    if (o.json) {
        std::printf("{\"msg\":%d,\"from\":%s,\"subject\":%s,\"message_id\":%s,\"bytes\":%d,\"header\":%s}\n", msg,
                    terminal::JsonString(Trimmed(s.From)).c_str(), terminal::JsonString(Trimmed(s.Subject)).c_str(),
                    terminal::JsonString(Trimmed(s.MessageId)).c_str(), s.Bytes, JsonList(header).c_str());
        return;
    }
    for (const auto& line : header)
        std::printf("%s\n", terminal::Printable(line).c_str());
    std::printf("\n%d bytes\n", s.Bytes);
}

// What a retrieval shows besides the message's own fields.
struct Retrieved {
    std::vector<std::string> header;
    std::vector<std::string> body;
    std::string folder;
    std::vector<std::string> attachments; // in folder
};

// A single-part text body in Base64 is decoded through a file; it is the
// body, shown above, not an attachment to leave behind.
bool IsTheBodyText(const std::vector<std::string>& header, const std::vector<std::string>& attachments)
{
    const std::string type = mime::Lower(FieldValue(header, "Content-Type"));
    return attachments.size() == 1 && type.find("multipart") == std::string::npos &&
           (type.empty() || type.starts_with("text/")) && type.find("name=") == std::string::npos &&
           mime::Lower(FieldValue(header, "Content-Disposition")).find("attachment") == std::string::npos;
}

// Retrieves message msg, leaving only its attachments in the folder.
Retrieved Retrieve(TNMPOP3& pop, const Options& o, std::int32_t msg)
{
    pop.Parse = true;
    pop.DeleteTempFiles = true;
    pop.KeepRawLines = false;
    pop.DeleteOnRead = o.deleteAfter;
    pop.SetAttachFilePath(o.saveDir.empty() ? "." : o.saveDir);
    pop.GetMailMessage(msg);
    const TMailMessage& m = pop.RetrievedMessage();
    Retrieved r{HeaderLines(m.Header), {}, pop.AttachFilePath(), m.AttachmentFiles.Lines()};
    // Notices of saved files start with a line break of their own; the
    // attachments list tells of them.
    for (const auto& line : m.BodyText.Lines()) {
        if (!line.starts_with("\r\n"))
            r.body.push_back(line);
    }
    if (IsTheBodyText(r.header, r.attachments)) {
        ::unlink((r.folder + r.attachments[0]).c_str());
        r.attachments.clear();
    }
    return r;
}

void PrintJson(std::int32_t msg, const TMailMessage& m, const Retrieved& r)
{
    std::vector<std::string> files;
    for (const auto& name : r.attachments) {
        struct stat info {};
        const std::string path = r.folder + name;
        const long long bytes = ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
        files.push_back("{\"name\":" + terminal::JsonString(name) + ",\"path\":" + terminal::JsonString(path) +
                        ",\"bytes\":" + std::to_string(bytes) + "}");
    }
    std::printf(
        "{\"msg\":%d,\"from\":%s,\"subject\":%s,\"message_id\":%s,\"content_type\":%s,"
        "\"body\":%s,\"attachments\":[%s]}\n",
        msg, terminal::JsonString(Trimmed(m.From)).c_str(), terminal::JsonString(Trimmed(m.Subject)).c_str(),
        terminal::JsonString(Trimmed(m.MessageId)).c_str(),
        terminal::JsonString(FieldValue(r.header, "Content-Type")).c_str(), JsonList(r.body).c_str(),
        Joined(files, ",").c_str());
}

void PrintText(const TMailMessage& m, const Retrieved& r)
{
    std::printf("From: %s\nSubject: %s\n\n", terminal::Printable(Trimmed(m.From)).c_str(),
                terminal::Printable(Trimmed(m.Subject)).c_str());
    for (const auto& line : r.body)
        std::printf("%s\n", terminal::Printable(line).c_str());
    for (const auto& name : r.attachments)
        std::printf("saved %s\n", terminal::Printable(r.folder + name).c_str());
}

// QUIT deletes a message marked by --delete: when its text could not be
// written out (a full disk, a closed pipe), it is unmarked first, so the
// text is not lost; the output error then fails the run.
void KeepUnlessWritten(TNMPOP3& pop, const Options& o)
{
    if (o.deleteAfter && terminal::OutputFailed())
        pop.Reset();
}

void Retr(TNMPOP3& pop, const Options& o)
{
    if (!o.classic)
        return ReadMail(pop, o);
    const std::int32_t msg = o.numbers[0];
    const Retrieved r = Retrieve(pop, o, msg);
    if (o.json)
        PrintJson(msg, pop.RetrievedMessage(), r);
    else
        PrintText(pop.RetrievedMessage(), r);
    KeepUnlessWritten(pop, o);
}

// All or none: what was marked is unmarked before the session ends.
void DeleteAll(TNMPOP3& pop, const std::vector<std::int32_t>& numbers)
{
    try {
        for (const auto n : numbers)
            pop.DeleteMailMessage(n);
    } catch (...) {
        try {
            pop.Reset();
        } catch (...) {
        }
        throw;
    }
}

void Dele(TNMPOP3& pop, const Options& o)
{
    DeleteAll(pop, o.numbers);
    std::vector<std::string> numbers;
    for (const auto n : o.numbers)
        numbers.push_back(std::to_string(n));
    if (o.json)
        std::printf("{\"deleted\":[%s]}\n", Joined(numbers, ",").c_str());
    else
        std::printf("deleted %s\n", Joined(numbers, " ").c_str());
}

constexpr Command kCommands[] = {
    {"count", Numbers::None, Count},    {"list", Numbers::None, List}, {"uidl", Numbers::None, Uidl},
    {"summary", Numbers::One, Summary}, {"retr", Numbers::One, Retr},  {"dele", Numbers::Some, Dele},
};

} // namespace

const Command* FindCommand(std::string_view name)
{
    const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [name](const Command& command) { return command.name == name; });
    return it == std::end(kCommands) ? nullptr : &*it;
}

} // namespace pop3tool
