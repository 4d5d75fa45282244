/*
 * Answers POP3 commands against one locked mailbox. Line splits a received line into keyword and
 * argument, checks keyword and state against kCommands and calls the handler; handlers queue
 * replies in out_ and return whether the conversation goes on, and Line then flushes the queue. A
 * successful PASS fills lock_, mailbox_ and deleted_, and the handlers that work on messages use
 * the last two without checking them. QUIT and End let go of lock and mailbox, so no further Line
 * may follow them.
 */
#include "net/pop3d/Session.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace pop3d {

namespace {

constexpr std::size_t kFlushAt = 32 * 1024;

std::string Upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// A decimal number of plain digits (no sign, no blanks) that fits 32 bits.
std::optional<std::uint32_t> Number(std::string_view text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "4294967296" is all digits but does not fit 32 bits: from_chars reports it as out of range
    // and the text counts as no number.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Outside text for a line on the terminal: control bytes and bytes beyond
// ASCII as \xNN.
std::string Printable(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        // char may be signed: without the cast a byte such as 0xE9 could be negative and index
        // outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a name that holds the four characters \x0a comes out as
        // \x5cx0a and cannot pass for an escaped line feed.
        if (byte < 0x20 || byte >= 0x7F || byte == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

// The two flags allow a command before and after login; only CAPA and QUIT have both. Names must
// be in capitals, because Line compares them with an upper-cased keyword.
const Session::Command Session::kCommands[] = {
    {"CAPA", true, true, &Session::Capa},  {"USER", true, false, &Session::User}, {"PASS", true, false, &Session::Pass},
    {"QUIT", true, true, &Session::Quit},  {"STAT", false, true, &Session::Stat}, {"LIST", false, true, &Session::List},
    {"UIDL", false, true, &Session::Uidl}, {"TOP", false, true, &Session::Top},   {"RETR", false, true, &Session::Retr},
    {"DELE", false, true, &Session::Dele}, {"RSET", false, true, &Session::Rset}, {"NOOP", false, true, &Session::Noop},
};

Session::Session(const Accounts& accounts, Wire& wire) : Session(accounts, wire, Settings{}) {}

// Accounts and wire are kept by reference and must outlive the session.
Session::Session(const Accounts& accounts, Wire& wire, Settings settings)
    : accounts_(accounts), wire_(wire), settings_(std::move(settings))
{}

Session::~Session() = default;

void Session::Reply(std::string_view line)
{
    out_.append(line);
    out_.append("\r\n");
}

void Session::Flush(bool always)
{
    if (out_.empty() || (!always && out_.size() < kFlushAt))
        return;
    // The queue is emptied before Send, which may throw: a later End then sends its own reply and
    // not these bytes again.
    std::string bytes;
    bytes.swap(out_);
    wire_.Send(bytes);
}

void Session::Greet()
{
    Reply("+OK nostrel-pop3d ready");
    Flush();
}

bool Session::Line(std::string_view line)
{
    if (line.size() > kMaxCommandLine) {
        Reply("-ERR Line too long");
        Flush();
        return true;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    const std::string keyword = Upper(line.substr(0, space));
    // All that follows the first space is the argument, further spaces included: "pass a b" gives
    // PASS and "a b".
    const std::string_view argument = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    bool goOn = true;
    const auto command =
        std::find_if(std::begin(kCommands), std::end(kCommands), [&](const Command& c) { return c.name == keyword; });
    if (command == std::end(kCommands))
        Reply("-ERR Unknown command");
    else if (state_ == State::Authorization ? !command->inAuthorization : !command->inTransaction)
        Reply(state_ == State::Authorization ? "-ERR Log in first" : "-ERR Already logged in");
    else
        goOn = (this->*command->handler)(argument);
    // Runs after a handler has returned false as well, so the answer to QUIT or to the last
    // refused PASS still goes out.
    Flush();
    return goOn;
}

void Session::End(Ending why)
{
    // The mailbox is free before the client learns the session is over.
    lock_.Release();
    mailbox_.reset();
    switch (why) {
    case Ending::IdleTimeout:
        Reply("-ERR Disconnected for inactivity");
        break;
    case Ending::LoginTimeout:
        Reply("-ERR Disconnected: no login in time");
        break;
    case Ending::ShuttingDown:
        Reply("-ERR [SYS/TEMP] Server shutting down");
        break;
    case Ending::LineTooLong:
        Reply("-ERR Line too long");
        break;
    case Ending::TooMany:
        Reply("-ERR [SYS/TEMP] Too many sessions, try again later");
        break;
    }
    Flush();
}

bool Session::Capa(std::string_view)
{
    Reply("+OK Capability list follows");
    for (const char* capability : {"TOP", "USER", "UIDL", "RESP-CODES", "AUTH-RESP-CODE", "PIPELINING", "EXPIRE NEVER",
                                   "IMPLEMENTATION nostrel-pop3d"})
        Reply(capability);
    Reply(".");
    return true;
}

bool Session::User(std::string_view argument)
{
    if (argument.empty()) {
        Reply("-ERR A user name is required");
        return true;
    }
    // Known or not, the answer is the same: the name alone reveals nothing.
    user_.assign(argument);
    userGiven_ = true;
    Reply("+OK Send PASS");
    return true;
}

bool Session::Pass(std::string_view argument)
{
    if (!userGiven_) {
        Reply("-ERR Send USER first");
        return true;
    }
    // One USER serves one PASS: after a refusal or a busy mailbox the client has to send USER
    // again.
    userGiven_ = false;
    const Account* account = accounts_.Check(user_, argument);
    if (!account) {
        // The client learns of the refusal only after the wait. With a guard, the length is what
        // Refused returns for this address.
        wire_.Pause(settings_.guard ? settings_.guard->Refused(settings_.peer, settings_.authDelay)
                                    : settings_.authDelay);
        Reply("-ERR [AUTH] Authentication failed");
        // The first two refusals let the session go on (1 < 3, 2 < 3) and the third ends it. A
        // mailbox that is in use or cannot be opened does not count.
        return ++refusals_ < kMaxRefusals;
    }
    // The lock comes before the Maildir is read, so the messages are not listed while another
    // session that holds the lock is deleting some.
    switch (lock_.Take(account->maildir)) {
    case MailboxLock::Result::InUse:
        Reply("-ERR [IN-USE] Mailbox is in use by another session");
        return true;
    case MailboxLock::Result::NoMailbox:
        Reply("-ERR [SYS/PERM] Mailbox cannot be opened");
        return true;
    case MailboxLock::Result::Held:
        break;
    }
    try {
        mailbox_ = std::make_unique<Maildir>(account->maildir);
    } catch (const std::exception&) {
        // The session stays in Authorization, so a lock kept here would block the mailbox for a
        // session that is not logged in.
        lock_.Release();
        Reply("-ERR [SYS/PERM] Mailbox cannot be opened");
        return true;
    }
    TellSkipped(account->name);
    // One mark per message, at the same index as in mailbox_. The state changes only after this,
    // so commands that index deleted_ are not let in before it is filled.
    deleted_.assign(mailbox_->Count(), false);
    state_ = State::Transaction;
    Reply("+OK Logged in, " + std::to_string(mailbox_->Count()) + " messages");
    return true;
}

void Session::TellSkipped(const std::string& user)
{
    const auto& skipped = mailbox_->Skipped();
    if (skipped.empty() || !settings_.notice)
        return;
    // One line however many there are: a folder of links cannot flood it.
    constexpr std::size_t kNamed = 5;
    std::string line = "mailbox of " + Printable(user) + ": skipped " + std::to_string(skipped.size()) +
                       " entries that are not regular files:";
    for (std::size_t i = 0; i < skipped.size() && i < kNamed; ++i)
        line += " " + Printable(skipped[i]);
    // With 8 skipped entries, five are named and the line ends in "and 3 more".
    if (skipped.size() > kNamed)
        line += " and " + std::to_string(skipped.size() - kNamed) + " more";
    settings_.notice(line);
}

std::uint64_t Session::SizeOf(std::size_t index)
{
    // A file that can no longer be read lists as empty; RETR refuses it.
    return mailbox_->Size(index).value_or(0);
}

std::optional<std::size_t> Session::Message(std::string_view number)
{
    const auto value = Number(number);
    // Zero has to be refused before the subtraction below, which would wrap; "3" becomes index 2.
    if (!value || *value == 0 || *value > mailbox_->Count()) {
        Reply("-ERR No such message");
        return std::nullopt;
    }
    const std::size_t index = *value - 1;
    if (deleted_[index]) {
        Reply("-ERR Message " + std::to_string(*value) + " is deleted");
        return std::nullopt;
    }
    return index;
}

bool Session::Stat(std::string_view)
{
    std::size_t count = 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < mailbox_->Count(); ++i) {
        if (!deleted_[i]) {
            ++count;
            total += SizeOf(i);
        }
    }
    Reply("+OK " + std::to_string(count) + " " + std::to_string(total));
    return true;
}

bool Session::Listing(std::string_view argument, bool uids)
{
    const auto field = [&](std::size_t i) { return uids ? mailbox_->Uid(i) : std::to_string(SizeOf(i)); };
    if (!argument.empty()) {
        if (const auto index = Message(argument))
            Reply("+OK " + std::to_string(*index + 1) + " " + field(*index));
        return true;
    }
    Reply(uids ? "+OK Unique ids follow" : "+OK Sizes follow");
    for (std::size_t i = 0; i < mailbox_->Count(); ++i) {
        if (deleted_[i])
            continue;
        // Numbers stay as they were at login: with message 2 of 3 marked, the list shows 1 and 3.
        Reply(std::to_string(i + 1) + " " + field(i));
        Flush(false);
    }
    Reply(".");
    return true;
}

bool Session::List(std::string_view argument)
{
    return Listing(argument, false);
}
bool Session::Uidl(std::string_view argument)
{
    return Listing(argument, true);
}

bool Session::SendMessage(std::size_t index, std::optional<std::uint32_t> bodyLines)
{
    // Opened before the +OK: a message that has gone since the listing is
    // refused, and the session goes on.
    const Maildir::File file = mailbox_->Open(index);
    const auto size = file ? mailbox_->Size(index, &file) : std::nullopt;
    if (!size) {
        Reply("-ERR [SYS/TEMP] Message " + std::to_string(index + 1) + " cannot be read");
        return true;
    }
    Reply(bodyLines ? "+OK" : "+OK " + std::to_string(*size) + " octets");
    const bool sent = Maildir::Send(file, bodyLines, [&](std::string_view piece) {
        out_.append(piece);
        Flush(false);
    });
    // Half a message cannot be taken back: only closing tells the client.
    if (!sent) {
        // Line still flushes after this returns. Emptying the queue keeps the unsent rest, and the
        // +OK if it is still queued, from going out before the connection closes.
        out_.clear();
        return false;
    }
    return true;
}

bool Session::Retr(std::string_view argument)
{
    const auto index = Message(argument);
    return index ? SendMessage(*index, std::nullopt) : true;
}

bool Session::Top(std::string_view argument)
{
    const std::size_t space = argument.find(' ');
    if (space == std::string_view::npos) {
        Reply("-ERR TOP needs a message number and a line count");
        return true;
    }
    // The line count is checked before the message number, so "TOP 99 x" is answered with the line
    // count error. A count of 0 is valid.
    const auto lines = Number(argument.substr(space + 1));
    if (!lines) {
        Reply("-ERR Invalid line count");
        return true;
    }
    const auto index = Message(argument.substr(0, space));
    return index ? SendMessage(*index, *lines) : true;
}

bool Session::Dele(std::string_view argument)
{
    if (const auto index = Message(argument)) {
        // Message refuses a number that is already marked, so a second DELE of the same message
        // gets -ERR.
        deleted_[*index] = true;
        Reply("+OK Message " + std::to_string(*index + 1) + " deleted");
    }
    return true;
}

bool Session::Rset(std::string_view)
{
    deleted_.assign(deleted_.size(), false);
    Reply("+OK " + std::to_string(mailbox_->Count()) + " messages");
    return true;
}

bool Session::Noop(std::string_view)
{
    Reply("+OK");
    return true;
}

bool Session::Quit(std::string_view)
{
    if (state_ == State::Authorization) {
        Reply("+OK Bye");
        return false;
    }
    state_ = State::Update;
    std::size_t failed = 0;
    std::size_t left = 0;
    // A failed removal does not stop the loop. With 5 messages, 2 of them marked and 1 of those
    // not removable, left is 3 and failed is 1, and the reply is -ERR.
    for (std::size_t i = 0; i < mailbox_->Count(); ++i) {
        if (!deleted_[i])
            ++left;
        else if (!mailbox_->Remove(i))
            ++failed;
    }
    // Let go before the reply, which Line sends afterwards, so a client that reconnects on reading
    // it does not find this session's lock.
    lock_.Release();
    mailbox_.reset();
    if (failed > 0)
        Reply("-ERR [SYS/TEMP] " + std::to_string(failed) + " deleted messages could not be removed");
    else
        Reply("+OK Bye, " + std::to_string(left) + " messages left");
    return false;
}

} // namespace pop3d
