#include "app/tools/MailRead.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "app/mail/Reading.h"
#include "app/mail/Spool.h"
#include "app/terminal/Json.h"
#include "app/terminal/Terminal.h"
#include "app/tools/Pop3Commands.h"
#include "net/pop3/Multiline.h"
#include "net/pop3/Pop3.h"
#include "net/pop3/Replies.h"

namespace pop3tool {

namespace {

constexpr std::size_t kSpoolChunk = 64 * 1024;

// RETR msg into the spool, its lines cleaned (dot-unstuffed) and each ended
// in CR LF as the message was sent, cut off when it goes on beyond the size
// LIST announced. A spool that cannot take it (a full
// disk) fails only once the reply has been read to its end, so the session
// stays in step.
void Fetch(TNMPOP3& pop, std::int32_t msg, mail::Spool& spool)
{
    const std::uint64_t announced = pop.MessageSize(msg);
    const std::string reply = pop.Transaction("RETR " + std::to_string(msg));
    if (!pop3::IsPositive(reply))
        throw EPop3Reply(reply);
    pop3::MultilineReader reader(pop, pop3::MessageBounds(msg, announced));
    std::exception_ptr spoolFailure;
    std::string chunk;
    std::string line;
    const auto flush = [&] {
        if (!spoolFailure) {
            try {
                spool.Append(chunk);
            } catch (...) {
                spoolFailure = std::current_exception();
            }
        }
        chunk.clear();
    };
    while (reader.Next(line)) {
        chunk += line;
        chunk += "\r\n";
        if (chunk.size() >= kSpoolChunk)
            flush();
    }
    flush();
    if (spoolFailure)
        std::rethrow_exception(spoolFailure);
}

void PrintJson(std::int32_t msg, const mail::Reading& reading, const std::vector<mail::Attachment>& attachments)
{
    terminal::JsonWriter json;
    json.BeginObject()
        .Field("msg", msg)
        .Field("from", reading.From())
        .Field("subject", reading.Subject())
        .Field("date", reading.Date())
        .Field("message_id", reading.MessageId())
        .Field("content_type", reading.ContentType())
        .Key("body")
        .BeginArray();
    reading.BodyLines([&json](std::string_view line) { json.String(line); });
    json.End().Key("attachments").BeginArray();
    for (const auto& a : attachments) {
        json.BeginObject().Field("name", a.name).Key("path");
        if (a.path)
            json.String(*a.path);
        else
            json.Null();
        json.Field("bytes", static_cast<std::uint64_t>(a.bytes)).Field("content_type", a.contentType).End();
    }
    json.End().End();
}

void PrintText(const mail::Reading& reading, const std::vector<mail::Attachment>& attachments)
{
    std::printf("From: %s\nSubject: %s\n", terminal::Printable(reading.From()).c_str(),
                terminal::Printable(reading.Subject()).c_str());
    if (const std::string date = reading.Date(); !date.empty())
        std::printf("Date: %s\n", terminal::Printable(date).c_str());
    std::printf("\n");
    reading.BodyLines([](std::string_view line) { std::printf("%s\n", terminal::Printable(line).c_str()); });
    if (!attachments.empty())
        std::printf("\n");
    for (const auto& a : attachments) {
        const std::string about = " (" + a.contentType + ", " + std::to_string(a.bytes) + " bytes)";
        if (a.path)
            std::printf("saved %s\n", terminal::Printable(*a.path + about).c_str());
        else
            std::printf("attachment %s: not saved; use --save DIR\n", terminal::Printable(a.name + about).c_str());
    }
}

} // namespace

void ReadMail(TNMPOP3& pop, const Options& o)
{
    const std::int32_t msg = o.numbers[0];
    // In the folder it may be saved in (no name there, so nothing shows), or
    // in the temporary folder.
    mail::Spool spool(o.saveDir);
    Fetch(pop, msg, spool);
    const mail::Reading reading(spool.Fd());
    const auto attachments = reading.Attachments(o.saveDir.empty() ? std::nullopt : std::optional(o.saveDir));
    if (o.json)
        PrintJson(msg, reading, attachments);
    else
        PrintText(reading, attachments);
    if (o.deleteAfter && !terminal::OutputFailed())
        pop.DeleteMailMessage(msg);
}

} // namespace pop3tool
