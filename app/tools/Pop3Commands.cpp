#include "app/tools/Pop3Commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/terminal/Json.h"
#include "app/terminal/Terminal.h"
#include "app/tools/MailRead.h"
#include "net/mime/Header.h"
#include "net/pop3/Pop3.h"
#include "platform/Exceptions.h"

namespace pop3tool {

namespace {

volatile sig_atomic_t stopRequested = 0;

void ThrowIfStopped()
{
    if (stopRequested)
        throw Exception("interrupted");
}

std::string Trimmed(std::string_view text)
{
    return std::string(mime::Trimmed(text));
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

void Count(TNMPOP3& pop, const Options& o)
{
    const std::string auth = pop.AuthUsed();
    if (o.json) {
        terminal::JsonWriter()
            .BeginObject()
            .Field("count", pop.MessageCount())
            .Field("bytes", pop.MailboxSize())
            .Field("auth", auth)
            .End();
        return;
    }
    // A password login goes unsaid in the text, as it always did.
    const std::string how = auth == "password" ? "" : " (" + auth + ")";
    std::printf("%d message%s, %llu bytes%s\n", pop.MessageCount(), pop.MessageCount() == 1 ? "" : "s",
                static_cast<unsigned long long>(pop.MailboxSize()), how.c_str());
}

// Entries go out as they arrive, text or JSON.
void List(TNMPOP3& pop, const Options& o)
{
    terminal::JsonWriter json;
    if (o.json)
        json.BeginArray();
    pop.OnList = [&](std::int32_t msg, std::int32_t size) {
        ThrowIfStopped();
        if (o.json)
            json.BeginObject().Field("msg", msg).Field("size", size).End();
        else
            std::printf("%d %d\n", msg, size);
    };
    pop.List();
    if (o.json)
        json.End();
}

void Uidl(TNMPOP3& pop, const Options& o)
{
    terminal::JsonWriter json;
    if (o.json)
        json.BeginArray();
    pop.UniqueIDList([&](std::int32_t msg, const std::string& uid) {
        ThrowIfStopped();
        if (o.json)
            json.BeginObject().Field("msg", msg).Field("uid", uid).End();
        else
            std::printf("%d %s\n", msg, terminal::Printable(uid).c_str());
    });
    if (o.json)
        json.End();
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
        terminal::JsonWriter json;
        json.BeginObject()
            .Field("msg", msg)
            .Field("from", Trimmed(s.From))
            .Field("subject", Trimmed(s.Subject))
            .Field("message_id", Trimmed(s.MessageId))
            .Field("bytes", s.Bytes)
            .Key("header")
            .BeginArray();
        for (const auto& line : header)
            json.String(line);
        json.End().End();
        return;
    }
    for (const auto& line : header)
        std::printf("%s\n", terminal::Printable(line).c_str());
    std::printf("\n%d bytes\n", s.Bytes);
}

// The message's text while it arrives, kept in a private temporary file
// rather than in memory (a text body may be as large as a message), and
// read back once the retrieval has succeeded.
class TextSpool {
public:
    TextSpool() : file_(std::tmpfile(), &std::fclose)
    {
        if (!file_)
            throw Exception("cannot make a temporary file for the message text");
    }
    void Add(const std::string& line)
    {
        std::fwrite(line.data(), 1, line.size(), file_.get());
        std::fputc('\n', file_.get());
        if (std::ferror(file_.get()))
            throw EWriteError("cannot keep the message text: the temporary folder is full");
    }
    // Each line, in order.
    template <typename F>
    void ForEach(F&& each)
    {
        std::rewind(file_.get());
        std::string line;
        for (int c; (c = std::fgetc(file_.get())) != EOF;) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            ThrowIfStopped();
            each(line);
            line.clear();
        }
    }

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

// What a retrieval leaves: the attachments in the folder.
struct Retrieved {
    std::vector<std::string> header;
    std::string folder;
    std::vector<std::string> attachments;
};

// Retrieves message msg as the component reads it, its text into text,
// leaving only its attachments in the folder.
Retrieved Retrieve(TNMPOP3& pop, const Options& o, std::int32_t msg, TextSpool& text)
{
    pop.Parse = true;
    pop.DeleteTempFiles = true;
    pop.KeepRawLines = false;
    pop.DeleteOnRead = false;
    pop.SetAttachFilePath(o.saveDir.empty() ? "." : o.saveDir);
    pop.OnTextLine = [&text](std::string& line) { text.Add(line); };
    // A message longer than LIST said is cut off, not followed to the end
    // of the disk.
    pop.GetMailMessage(msg, pop.MessageSize(msg));
    const TMailMessage& m = pop.RetrievedMessage();
    Retrieved r{HeaderLines(m.Header), pop.AttachFilePath(), m.AttachmentFiles.Lines()};
    if (!m.BodyFile.empty() && m.BodyFileIsText) {
        // Shown as the text: no file to leave behind.
        ::unlink((r.folder + m.BodyFile).c_str());
        r.attachments.erase(r.attachments.begin());
    }
    return r;
}

void PrintJson(std::int32_t msg, const TMailMessage& m, const Retrieved& r, TextSpool& text)
{
    terminal::JsonWriter json;
    json.BeginObject()
        .Field("msg", msg)
        .Field("from", Trimmed(m.From))
        .Field("subject", Trimmed(m.Subject))
        .Field("message_id", Trimmed(m.MessageId))
        .Field("content_type", mime::FieldValue(r.header, "Content-Type"))
        .Key("body")
        .BeginArray();
    text.ForEach([&json](const std::string& line) { json.String(line); });
    json.End().Key("attachments").BeginArray();
    for (const auto& name : r.attachments) {
        struct stat info {};
        const std::string path = r.folder + name;
        const std::int64_t bytes = ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
        json.BeginObject().Field("name", name).Field("path", path).Field("bytes", bytes).End();
    }
    json.End().End();
}

void PrintText(const TMailMessage& m, const Retrieved& r, TextSpool& text)
{
    std::printf("From: %s\nSubject: %s\n\n", terminal::Printable(Trimmed(m.From)).c_str(),
                terminal::Printable(Trimmed(m.Subject)).c_str());
    text.ForEach([](const std::string& line) { std::printf("%s\n", terminal::Printable(line).c_str()); });
    for (const auto& name : r.attachments)
        std::printf("saved %s\n", terminal::Printable(r.folder + name).c_str());
}

// With --delete, the message is deleted once its text has been written out
// whole; the deletion takes effect at QUIT. A message whose text could not
// be written (a full disk, a closed pipe) is left on the server, and the
// output error fails the run.
void DeleteIfAsked(TNMPOP3& pop, const Options& o, std::int32_t msg)
{
    if (!o.deleteAfter || terminal::OutputFailed())
        return;
    ThrowIfStopped();
    pop.DeleteMailMessage(msg);
}

// retr as the component reads a message: one level of parts, lines as
// written, the first part the text and every later one a file.
void RetrClassic(TNMPOP3& pop, const Options& o)
{
    const std::int32_t msg = o.numbers[0];
    TextSpool text;
    const Retrieved r = Retrieve(pop, o, msg, text);
    if (o.json)
        PrintJson(msg, pop.RetrievedMessage(), r, text);
    else
        PrintText(pop.RetrievedMessage(), r, text);
    DeleteIfAsked(pop, o, msg);
}

void Retr(TNMPOP3& pop, const Options& o)
{
    if (!o.classic)
        return ReadMail(pop, o);
    RetrClassic(pop, o);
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
    if (o.json) {
        terminal::JsonWriter json;
        json.BeginObject().Key("deleted").BeginArray();
        for (const auto n : o.numbers)
            json.Number(n);
        json.End().End();
        return;
    }
    std::string numbers;
    for (const auto n : o.numbers)
        numbers += (numbers.empty() ? "" : " ") + std::to_string(n);
    std::printf("deleted %s\n", numbers.c_str());
}

constexpr Command kCommands[] = {
    {"count", "", "number of messages and their size (STAT)", Numbers::None, false, Count},
    {"list", "", "each message's number and size", Numbers::None, false, List},
    {"uidl", "", "each message's number and unique id", Numbers::None, false, Uidl},
    {"summary", "N", "the header of message N and its size", Numbers::One, false, Summary},
    {"retr", "N [--save DIR] [--delete] [--classic]",
     "message N as a mail program shows it: From,\n"
     " Subject and Date decoded, the body text, and\n"
     " its attachments, saved in DIR under names no\n"
     " file there has only with --save; --delete\n"
     " deletes it once it is shown; --classic reads\n"
     " it by the component's rules (one level of\n"
     " parts, saved in the current folder without\n"
     " --save)",
     Numbers::One, true, Retr},
    {"dele", "N...",
     "deletes the messages; if one cannot be deleted,\n"
     " none is",
     Numbers::Some, false, Dele},
};

} // namespace

std::span<const Command> Commands()
{
    return kCommands;
}

const Command* FindCommand(std::string_view name)
{
    const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [name](const Command& command) { return command.name == name; });
    return it == std::end(kCommands) ? nullptr : &*it;
}

std::string CommandsUsage()
{
    constexpr std::size_t kColumn = 31;
    std::string out = "Commands:\n";
    for (const Command& c : kCommands) {
        std::string head = "  " + std::string(c.name) + (c.arguments.empty() ? "" : " " + std::string(c.arguments));
        // A long head has its help on the lines below it.
        head += head.size() < kColumn ? std::string(kColumn - head.size(), ' ') : "\n" + std::string(kColumn, ' ');
        std::string_view help = c.help;
        for (bool first = true; !help.empty(); first = false) {
            const auto end = help.find('\n');
            std::string_view line = help.substr(0, end);
            if (!first)
                line.remove_prefix(1);
            out += (first ? head : std::string(kColumn, ' ')) + std::string(line) + "\n";
            help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
        }
    }
    return out;
}

void RequestStop()
{
    stopRequested = 1;
}

} // namespace pop3tool
