// The mailbox commands: LIST, UIDL, DELE, RSET and the summary (TOP, LIST n).
#include <algorithm>
#include <exception>
#include <functional>
#include <string>

#include "net/mime/Header.h"
#include "net/pop3/Multiline.h"
#include "net/pop3/Pop3.h"
#include "net/pop3/Replies.h"
#include "net/socket/Words.h"
#include "platform/Convert.h"

namespace {

// Clears the busy mark on every way out of a guarded command.
struct BusyGuard {
    bool& busy;
    explicit BusyGuard(bool& flag) : busy(flag) { busy = true; }
    ~BusyGuard() { busy = false; }
};

// Hands each line of a multi-line reply to each. A line that cannot be read
// (or a handler that fails) ends the handing, but the reply is still read to
// its end before the failure is raised: left unread, its lines would be taken
// for the replies to the next commands.
void ForEachLine(TPowersock& socket, pop3::ReplyBounds bounds, const std::function<void(std::string&)>& each)
{
    pop3::MultilineReader reader(socket, std::move(bounds));
    std::exception_ptr failure;
    std::string line;
    while (reader.Next(line)) {
        if (failure)
            continue;
        try {
            each(line);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// A listing holds one line per message that STAT counted, no more: a server
// that goes on is cut off rather than followed.
pop3::ReplyBounds ListingBounds(const char* command, std::int32_t count)
{
    pop3::ReplyBounds bounds;
    bounds.lines = static_cast<std::uint64_t>(std::max(count, 0));
    bounds.tooLong = [command, count](std::uint64_t, std::uint64_t) {
        return std::string(command) + " goes on beyond the " + std::to_string(count) + " messages STAT counted";
    };
    return bounds;
}

pop3::ReplyBounds HeaderBounds()
{
    pop3::ReplyBounds bounds;
    bounds.bytes = pop3::kMaxHeaderBytes;
    bounds.lines = pop3::kMaxHeaderLines;
    bounds.tooLong = [](std::uint64_t, std::uint64_t) {
        return "The message header goes on beyond " + std::to_string(pop3::kMaxHeaderLines) + " lines or " +
               std::to_string(pop3::kMaxHeaderBytes) + " bytes";
    };
    return bounds;
}

} // namespace

void TNMPOP3::List()
{
    if (busy_)
        return;
    BusyGuard guard(busy_);
    CertifyConnect();
    const std::string status = Transaction("LIST");
    // A refusal has no list behind it; reading on would wait for one.
    if (!pop3::IsPositive(status))
        throw EPop3Reply(status);
    ForEachLine(*this, ListingBounds("LIST", messageCount_), [this](std::string& line) {
        if (OnList) {
            const pop3::ListEntry entry = pop3::ParseListEntry(line);
            OnList(entry.msg, entry.size);
        }
    });
}

std::string TNMPOP3::UniqueID(std::int32_t msg)
{
    if (busy_)
        return {};
    BusyGuard guard(busy_);
    CertifyConnect();
    const std::string reply = Transaction("UIDL " + std::to_string(msg));
    if (NthWord(reply, ' ', 1) != "+OK") {
        if (OnFailure)
            OnFailure(this);
        throw EPop3Reply(reply);
    }
    return pop3::UidlReplyId(reply);
}

void TNMPOP3::UniqueIDList(const TUniqueIdEvent& each)
{
    if (busy_)
        return;
    BusyGuard guard(busy_);
    CertifyConnect();
    const std::string status = Transaction("UIDL");
    if (!pop3::IsPositive(status))
        throw EPop3Reply(status);
    ForEachLine(*this, ListingBounds("UIDL", messageCount_), [&each](std::string& line) {
        const std::int32_t msg = platform::StrToInt(NthWord(line, ' ', 1));
        if (each)
            each(msg, NthWord(line, ' ', 2));
    });
}

void TNMPOP3::DeleteMailMessage(std::int32_t msg)
{
    if (busy_)
        return;
    {
        BusyGuard guard(busy_);
        CertifyConnect();
        const std::string reply = Transaction("DELE " + std::to_string(msg));
        // Only a positive reply deletes: "-ERR" alone, line end and all, too
        // is a refusal.
        if (!pop3::IsPositive(reply)) {
            if (OnFailure)
                OnFailure(this);
            throw EPop3Reply(reply);
        }
    }
    if (OnSuccess)
        OnSuccess(this);
}

std::uint64_t TNMPOP3::MessageSize(std::int32_t msg)
{
    if (busy_)
        return 0;
    BusyGuard guard(busy_);
    CertifyConnect();
    const std::string reply = Transaction("LIST " + std::to_string(msg));
    if (!pop3::IsPositive(reply))
        throw EPop3Reply(reply);
    const auto size = platform::TryStrToInt(std::string(mime::Trimmed(NthWord(reply, ' ', 3))));
    if (!size || *size < 0)
        throw EPop3Malformed(reply);
    return static_cast<std::uint64_t>(*size);
}

void TNMPOP3::Reset()
{
    CertifyConnect();
    const std::string reply = Transaction("RSET");
    if (!pop3::IsPositive(reply))
        throw EPop3Reply(reply);
    if (OnReset)
        OnReset(this);
}

void TNMPOP3::GetSummary(std::int32_t msg)
{
    if (busy_)
        return;
    BusyGuard guard(busy_);
    CertifyConnect();
    if (OnRetrieveStart)
        OnRetrieveStart(this);
    const std::string number = std::to_string(msg);
    const std::string top = Transaction("TOP " + number + " 0");
    if (!pop3::IsPositive(top))
        throw EPop3Reply(top);
    TSummary& summary = *summary_;
    summary.Header.Clear();
    summary.Subject.clear();
    summary.From.clear();
    summary.MessageId.clear();
    pop3::MultilineReader reader(*this, HeaderBounds());
    std::string line;
    while (reader.Next(line)) {
        if (line.starts_with("Subject:"))
            summary.Subject = line.substr(8);
        if (line.starts_with("From:"))
            summary.From = line.substr(5);
        if (line.starts_with("Message-ID:"))
            summary.MessageId = line.size() > 12 ? line.substr(12, 256) : std::string();
        summary.Header.Add(std::move(line));
    }
    // The terminating line closes the header list, as the reply had it.
    summary.Header.Add(".");
    const std::string list = Transaction("LIST " + number);
    if (!pop3::IsPositive(list))
        throw EPop3Reply(list);
    summary.Bytes = pop3::ListReplySize(list);
    StatusMessage(1, "Summary Retrieved");
    if (OnRetrieveEnd)
        OnRetrieveEnd(this);
}
