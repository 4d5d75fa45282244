// Mailbox commands and retrieval as transcripts on a memory stream, with
// what a real server won't send (bare LF lines, a close before ".", "-ERR"
// alone), and the attachment files they leave in a folder of the test's
// own; the same kinds of message from a real Dovecot.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <QTimer>

#include <gtest/gtest.h>

#include "net/pop3/Attachments.h"
#include "net/pop3/Pop3.h"
#include "tests/support/Dovecot.h"
#include "tests/support/MailFixtures.h"
#include "tests/support/Transcript.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Opened in binary, so the CRLF bytes the attachment tests compare stay as they are. A file that
// can't be opened gives an empty string rather than an error, so a missing attachment shows up as
// a content mismatch.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The login every transcript starts with; the test's own lines follow.
std::vector<std::string> Session(const std::vector<std::string>& lines, const std::string& stat = "S: +OK 2 300")
{
    // "S:" lines are what the server says, "C:" lines what the client has to send. The STAT reply
    // matters beyond the login: its count bounds later listings. The default counts 2 messages, so
    // a test that lists three entries passes "S: +OK 3 300" instead.
    std::vector<std::string> all({
        "S: +OK",
        "C: USER ann",
        "S: +OK",
        "C: PASS pw",
        "S: +OK",
        "C: STAT",
        stat,
    });
    all.insert(all.end(), lines.begin(), lines.end());
    return all;
}

// Gives each test its own directory tree: a root, and the attachment folder one level below it. A
// file name that climbs out of the folder with ".." therefore lands in root, where
// ExpectNothingOutsideTheFolder finds it. Tests build a Transcript, get a logged-in client from
// Connected, run commands, and finally compare what the client sent with what the script expected.
class Scripted : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/nostrel-attach-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        root = pattern;
        folder = root / "in";
        fs::create_directory(folder);
    }
    void TearDown() override { fs::remove_all(root); }

    // StartOn puts the client on the script's memory stream before Connect, so the whole login
    // runs through the transcript. Callers declare the script before the client, so the client is
    // destroyed first, while the stream it talks to still exists.
    std::unique_ptr<TNMPOP3> Connected(Transcript& script)
    {
        auto pop = std::make_unique<TNMPOP3>(nullptr);
        pop->StartOn(script.Transport());
        pop->TimeOut = 3000;
        pop->UserID = "ann";
        pop->Password = "pw";
        pop->SetAttachFilePath(folder.string());
        pop->Connect();
        return pop;
    }
    // Plain names, without their folder. Leftover temporary files are included, so comparing this
    // with an exact set also shows that nothing else was left behind.
    std::set<std::string> Files() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }
    // Everything under root but the attachment folder must stay empty.
    void ExpectNothingOutsideTheFolder() const
    {
        // This also catches a directory the client might create itself, such as root / "missing"
        // in the failing-save runs.
        for (const auto& entry : fs::directory_iterator(root))
            EXPECT_EQ(entry.path(), folder);
    }
    // Turns the outcome of an operation into text that can be compared: the exception's message,
    // or "(no error)". Exceptions not derived from std::exception pass through and fail the test
    // on their own.
    template <class F>
    std::string Failure(F&& operation)
    {
        try {
            operation();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }
    fs::path root;
    fs::path folder;
};

using Lines = std::vector<std::string>;

// The script holds two listings, one of three entries and one that is empty and ends in "." with a
// bare LF. STAT announces 3 messages because a listing longer than that count is refused.
TEST_F(Scripted, ListReportsEachEntryAndBareLfLinesKeepTheirDigits)
{
    Transcript script(Session(
        {
            "C: LIST",
            "S: +OK 3 messages\r\n1 120\r\n2 4711\n3 9\r\n.\r\n",
            "C: LIST",
            "S: +OK 0\r\n.\n",
            "C: QUIT",
            "S: +OK bye",
        },
        "S: +OK 3 300"));
    auto pop = Connected(script);
    std::vector<std::pair<int, int>> entries;
    int nested = 0;
    // Runs once for each entry while the outer List is still reading. A nested List that did send
    // its command would add a "C: LIST" the script doesn't have and could swallow the outer
    // listing's remaining lines.
    pop->OnList = [&](std::int32_t msg, std::int32_t size) {
        entries.emplace_back(msg, size);
        pop->List(); // busy: does nothing
        ++nested;
    };
    pop->List();
    EXPECT_EQ(entries, (std::vector<std::pair<int, int>>{{1, 120}, {2, 4711}, {3, 9}}));
    EXPECT_EQ(nested, 3);
    entries.clear();
    pop->List();
    EXPECT_TRUE(entries.empty()) << "an empty list ends at its terminator, bare LF and all";
    pop->Disconnect();
    // Compares the complete sequence of commands, so a missing, extra or reordered command fails
    // here even when each result looked right.
    EXPECT_EQ(script.Client(), script.Expected()) << "a nested List sends nothing";
}

TEST_F(Scripted, MultiLineRepliesThatNeverEndFailClearly)
{
    // The server closes after these lines.
    for (const char* reply : {"+OK\r\n1 120\r\n", "+OK\r\nSubject: x\r\n"}) {
        SCOPED_TRACE(reply);
        // The reply picks the command: the first has no "Subject", so it is played to LIST, the
        // second to TOP 1 0. Neither has the "." line that ends a multi-line reply.
        const bool list = std::string(reply).find("Subject") == std::string::npos;
        Transcript script(Session({list ? "C: LIST" : "C: TOP 1 0", std::string("S: ") + reply}));
        auto pop = Connected(script);
        const std::string failure = Failure([&] { list ? pop->List() : pop->GetSummary(1); });
        EXPECT_EQ(failure, "Connection closed before the end of the message");
        // The busy mark has to be cleared on the way out of an exception too; left set, it would
        // make the client ignore later commands.
        EXPECT_FALSE(pop->Busy());
        EXPECT_EQ(script.Client(), script.Expected());
    }
}

// A line that can't be parsed fails the call, but the client still has to read up to the "." line.
// If it stopped at "x 5", the leftover "3 9" would be taken for the reply to the next command.
TEST_F(Scripted, AnUnreadableListLineKeepsTheSessionInStep)
{
    Transcript script(Session(
        {
            "C: LIST",
            "S: +OK\r\n1 120\r\nx 5\r\n3 9\r\n.\r\n",
            "C: UIDL",
            "S: +OK\r\n1 a\r\nb\r\n2 c\r\n.\r\n",
            "C: UIDL 1",
            "S: +OK 1 uid-after",
            "C: QUIT",
            "S: +OK bye",
        },
        "S: +OK 3 300"));
    auto pop = Connected(script);
    std::vector<std::pair<int, int>> entries;
    pop->OnList = [&](std::int32_t msg, std::int32_t size) { entries.emplace_back(msg, size); };
    EXPECT_NE(Failure([&] { pop->List(); }), "(no error)");
    // The entry before the bad line was already reported when the failure came; "3 9" after it is
    // read but not reported.
    EXPECT_EQ(entries, (std::vector<std::pair<int, int>>{{1, 120}}));
    // In this listing "b" is the bad line, having a number missing. The empty callback shows that
    // a caller need not supply one.
    EXPECT_NE(Failure([&] { pop->UniqueIDList({}); }), "(no error)");
    EXPECT_EQ(pop->UniqueID(1), "uid-after") << "the rest of each list was read, not taken for a reply";
    EXPECT_FALSE(pop->Busy());
    pop->Disconnect();
    EXPECT_EQ(script.Client(), script.Expected());
}

TEST_F(Scripted, ARaisingStartHandlerLeavesTheClientUsable)
{
    Transcript script(Session({
        "C: UIDL 1",
        "S: +OK 1 uid-after",
        "C: QUIT",
        "S: +OK bye",
    }));
    auto pop = Connected(script);
    // The start event comes before RETR is sent, so an exception from the handler leaves no reply
    // pending on the connection. The exception itself reaches the caller of GetMailMessage
    // unchanged.
    pop->OnRetrieveStart = [](TComponent*) { throw std::runtime_error("no room"); };
    EXPECT_EQ(Failure([&] { pop->GetMailMessage(1); }), "no room");
    EXPECT_FALSE(pop->Busy());
    pop->OnRetrieveStart = nullptr;
    EXPECT_EQ(pop->UniqueID(1), "uid-after") << "not refused as busy";
    pop->Disconnect();
    EXPECT_EQ(script.Client(), script.Expected()) << "no RETR after the handler failed";
}

// Each command gets a reply that isn't positive, and each call has to throw. The variants cover a
// refusal with text, "-ERR" alone, and first words that merely resemble the two standard ones.
TEST_F(Scripted, RefusalsAreFailures)
{
    Transcript script(Session({
        "C: LIST",
        "S: -ERR no list",
        "C: DELE 1",
        "S: -ERR",
        "C: DELE 1",
        "S: +NO",
        "C: DELE 1",
        "S: ERR gone",
        "C: RSET",
        "S: -ERR",
        "C: UIDL 9",
        "S: -ERR no such",
        "C: RETR 1",
        "S: -ERR",
        "C: TOP 1 0",
        "S: -ERR no top",
        "C: QUIT",
        "S: -ERR nope",
    }));
    auto pop = Connected(script);
    std::vector<std::string> events;
    // The handlers note whether the client was still busy when they ran, because that is part of
    // the contract: a failure is reported before the busy mark is cleared.
    pop->OnFailure = [&](TComponent*) { events.push_back(pop->Busy() ? "failure (busy)" : "failure"); };
    pop->OnSuccess = [&](TComponent*) { events.push_back("success"); };
    pop->OnReset = [&](TComponent*) { events.push_back("reset"); };
    pop->OnRetrieveEnd = [&](TComponent*) { events.push_back(pop->Busy() ? "retrieve end (busy)" : "retrieve end"); };
    // The exception text is the server's reply line with its CRLF, though the script writes the
    // line without one.
    EXPECT_EQ(Failure([&] { pop->List(); }), "-ERR no list\r\n");
    EXPECT_EQ(Failure([&] { pop->DeleteMailMessage(1); }), "-ERR\r\n") << "\"-ERR\" alone is a refusal";
    // Positive means "+OK" in the first word; nothing else is.
    EXPECT_EQ(Failure([&] { pop->DeleteMailMessage(1); }), "+NO\r\n");
    EXPECT_EQ(Failure([&] { pop->DeleteMailMessage(1); }), "ERR gone\r\n");
    EXPECT_EQ(Failure([&] { pop->Reset(); }), "-ERR\r\n");
    EXPECT_EQ(Failure([&] { pop->UniqueID(9); }), "-ERR no such\r\n");
    EXPECT_EQ(Failure([&] { pop->GetMailMessage(1); }), "-ERR\r\n");
    EXPECT_EQ(Failure([&] { pop->GetSummary(1); }), "-ERR no top\r\n");
    // Eight refused calls leave five events, so not every refusal raises OnFailure: some callers
    // learn of it from the exception alone. No success and no reset is reported, and the
    // retrievals yield a single end event.
    EXPECT_EQ(events,
              (Lines{"failure (busy)", "failure (busy)", "failure (busy)", "failure (busy)", "retrieve end (busy)"}));
    EXPECT_FALSE(pop->Busy());
    // A refused QUIT is an error like any other, so callers of Disconnect have to expect an
    // exception.
    EXPECT_EQ(Failure([&] { pop->Disconnect(); }), "-ERR nope\r\n");
    EXPECT_EQ(script.Client(), script.Expected());
}

// The counterpart of the refusals: a unique id is the word after the message number in the reply,
// with its last character kept whether the line ends in CRLF or a bare LF.
TEST_F(Scripted, UniqueIdsAndDeletionsThatWork)
{
    Transcript script(Session({
        "C: UIDL 1",
        "S: +OK 1 0000000100000001",
        "C: UIDL 2",
        "S: +OK 2 lf-only\n",
        "C: DELE 1",
        "S: +OK marked",
        "C: RSET",
        "S: +OK",
        "C: UIDL",
        "S: +OK\r\n1 a\r\n2 b\n.\r\n",
        "C: QUIT",
        "S: +OK bye",
    }));
    auto pop = Connected(script);
    EXPECT_EQ(pop->UniqueID(1), "0000000100000001");
    EXPECT_EQ(pop->UniqueID(2), "lf-only");
    // Starts out true so that a handler that isn't called fails the check below. Success is
    // reported after the busy mark is cleared, unlike failure, so a success handler can issue the
    // next command.
    bool busyAtSuccess = true;
    pop->OnSuccess = [&](TComponent*) { busyAtSuccess = pop->Busy(); };
    pop->DeleteMailMessage(1);
    EXPECT_FALSE(busyAtSuccess);
    int resets = 0;
    pop->OnReset = [&](TComponent*) { ++resets; };
    pop->Reset();
    EXPECT_EQ(resets, 1);
    std::vector<std::pair<int, std::string>> ids;
    // Without a message number UIDL answers with a list, one callback for each line. The second
    // line, "2 b", and its bare LF check that the id isn't shortened by a character.
    pop->UniqueIDList([&](std::int32_t msg, const std::string& uid) { ids.emplace_back(msg, uid); });
    EXPECT_EQ(ids, (std::vector<std::pair<int, std::string>>{{1, "a"}, {2, "b"}}));
    pop->Disconnect();
    EXPECT_EQ(script.Client(), script.Expected());
}

// GetSummary sends two commands: TOP n 0 for the header, then LIST n for the size. The three
// messages cover repeated fields, fields in another case, and a LIST that is refused after the
// header has arrived.
TEST_F(Scripted, ASummaryTakesItsFieldsFromTheHeader)
{
    Transcript script(Session({
        "C: TOP 1 0",
        "S: +OK\r\nSubject: first\r\nFrom: Ann <a@x>\n"
        "Message-ID: <id@x>\r\nsubject: lower\r\nSubject: Hello\r\n"
        "..dotted\r\n\r\n.\r\n",
        "C: LIST 1",
        "S: +OK 1 512",
        "C: TOP 2 0",
        "S: +OK\r\nsubject: lower\r\nSUBJECT: upper\r\n.\r\n",
        "C: LIST 2",
        "S: +OK 2 9",
        "C: TOP 3 0",
        "S: +OK\r\nSubject: third\r\n.\r\n",
        "C: LIST 3",
        "S: -ERR gone",
        "C: QUIT",
        "S: +OK bye",
    }));
    auto pop = Connected(script);
    int ends = 0;
    // Starts out false, so an end event that is not raised fails the check as well.
    bool busyAtEnd = false;
    pop->OnRetrieveEnd = [&](TComponent*) {
        ++ends;
        busyAtEnd = pop->Busy();
    };
    std::vector<std::string> statuses;
    pop->OnStatus = [&](TComponent*, const std::string& text) { statuses.push_back(text); };
    pop->GetSummary(1);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "Summary Retrieved");
    // Refers to the client's own record, so the later GetSummary calls show through s without it
    // being fetched again.
    const TSummary& s = pop->MessageSummary();
    // Of "Subject: first", "subject: lower" and "Subject: Hello" the last line with the exact
    // spelling wins. Subject and From keep the space after the colon, while the message id is
    // stored without it.
    EXPECT_EQ(s.Subject, " Hello");
    EXPECT_EQ(s.From, " Ann <a@x>") << "a bare LF line keeps its last character";
    EXPECT_EQ(s.MessageId, "<id@x>") << "no line end";
    EXPECT_EQ(s.Bytes, 512);
    // The stored header is the reply's lines with dot-stuffing undone, "..dotted" becoming
    // ".dotted". The blank line and the terminating "." are kept as lines too, which code walking
    // a summary's header has to allow for.
    EXPECT_EQ(s.Header.Lines(), (Lines{"Subject: first", "From: Ann <a@x>", "Message-ID: <id@x>", "subject: lower",
                                       "Subject: Hello", ".dotted", "", "."}));
    // Unlike the Subject field, GetValue finds a line whatever its case: "message-id" matches
    // "Message-ID:".
    EXPECT_EQ(s.Header.GetValue("message-id"), "<id@x>");
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(busyAtEnd) << "the busy mark is cleared after the event";
    EXPECT_FALSE(pop->Busy());
    // Only "Subject:" as written starts a subject line: in any other case
    // the field stays empty, the last summary's subject gone.
    pop->GetSummary(2);
    EXPECT_EQ(s.Header.Lines(), (Lines{"subject: lower", "SUBJECT: upper", "."}));
    EXPECT_EQ(s.Subject, "");
    // A refused LIST n leaves the size as the last summary had it; the
    // header is this one's.
    EXPECT_EQ(Failure([&] { pop->GetSummary(3); }), "-ERR gone\r\n");
    EXPECT_EQ(s.Subject, " third");
    EXPECT_EQ(s.Bytes, 9);
    pop->Disconnect();
    EXPECT_EQ(script.Client(), script.Expected());
}

// A message of a text part, a Base64 binary, a plain part with no encoding
// of its own after it, an x-uuencode part and a quoted-printable one.
struct Mixed {
    std::string binary = BinaryPayload(5000, 7);
    std::string uu = BinaryPayload(700, 9);
    // Built from binary and uu, so it has to be declared after them: members are initialised in
    // the order of their declaration.
    std::string message = Multipart({
        {"Content-Type: text/plain; charset=us-ascii\r\n", "Hello Bob,\r\n.leading dot\r\n\r\nAnn\r\n"},
        {"Content-Type: application/octet-stream; name=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n",
         Base64Lines(binary)},
        {"Content-Type: text/plain\r\n", "plain after base64\r\n"},
        {"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-uuencode\r\n"
         "Content-Disposition: attachment; filename=u.dat\r\n",
         UuLines(uu, "u.dat")},
        {"Content-Type: text/plain; name=\"q.txt\"\r\nContent-Transfer-Encoding: quoted-printable\r\n",
         "caf=C3=A9 =3D soft=\r\nbreak\r\n"},
    });
};

// Follows one message of five parts through the parser. The first part becomes body text, and each
// of the other four becomes a file plus a notice in the body. Base64 and x-uuencode are decoded;
// the unencoded and quoted-printable parts are saved as received.
TEST_F(Scripted, AMultipartMessageBecomesBodyTextAndFiles)
{
    const Mixed mail;
    Transcript script(Session({"C: RETR 1", "S: +OK message follows\r\n" + OnTheWire(mail.message)}));
    auto pop = Connected(script);
    std::vector<std::string> statuses;
    pop->OnStatus = [&](TComponent*, const std::string& text) { statuses.push_back(text); };
    int packets = 0;
    pop->OnPacketRecvd = [&](TComponent*) { ++packets; };
    bool busyAtEnd = false;
    // Records the state at the end event; the check after GetMailMessage then shows that the mark
    // is cleared once the handler has returned.
    pop->OnRetrieveEnd = [&](TComponent*) { busyAtEnd = pop->Busy(); };
    pop->GetMailMessage(1);
    EXPECT_TRUE(busyAtEnd) << "the busy mark is cleared after the event";
    EXPECT_FALSE(pop->Busy());
    const TMailMessage& m = pop->RetrievedMessage();
    // The subject keeps the space after its colon, but From is stored without it, unlike the From
    // of a summary.
    EXPECT_EQ(m.Subject, " parts");
    EXPECT_EQ(m.From, "Ann <ann@example.org>");
    EXPECT_EQ(m.MessageId, "<parts@example.org>");
    EXPECT_EQ(m.Boundary, "=_b0und");
    EXPECT_EQ(m.ContentType, "text/plain; name=\"q.txt\"") << "the last part's type";
    EXPECT_EQ(m.Header.Lines().back(), "");
    // The third part brings no name, so data.bin comes up again; that file exists by then, and a
    // number goes in before the extension: data_1.bin.
    EXPECT_EQ(m.AttachmentFiles.Lines(), (Lines{"data.bin", "data_1.bin", "u.dat", "q.txt"}));
    // Four lines of text, then one notice for each file in the order of the parts. The line break
    // at the start of a notice is inside the entry, so each notice is still a single line of the
    // list.
    EXPECT_EQ(m.BodyText.Lines(), (Lines{"Hello Bob,", ".leading dot", "", "Ann", "\r\nFile \"data.bin\" extracted",
                                         "\r\nFile \"data_1.bin\" extracted", "\r\nFile \"u.dat\" extracted",
                                         "\r\nFile \"q.txt\" extracted"}));
    EXPECT_EQ(ReadFile(folder / "data.bin"), mail.binary);
    EXPECT_EQ(ReadFile(folder / "data_1.bin"), "plain after base64\r\n") << "no encoding of its own: saved as it is";
    EXPECT_EQ(ReadFile(folder / "u.dat"), mail.uu);
    // Quoted-printable is not decoded: the escapes "=C3=A9" and the soft line break are in the
    // file just as they were sent.
    EXPECT_EQ(ReadFile(folder / "q.txt"), "caf=C3=A9 =3D soft=\r\nbreak\r\n");
    // The decoded parts' temporary copies stay by default.
    int temps = 0;
    for (const auto& name : Files())
        temps += name.starts_with("Temp") && name.ends_with(".mme");
    // One copy for each decoded part, the Base64 and the x-uuencode one. With the four attachments
    // that makes the six files checked next.
    EXPECT_EQ(temps, 2);
    EXPECT_EQ(Files().size(), 6u);
    // Five statuses for four saved files, so this count can't be used as the number of
    // attachments. "Decoding file" comes twice, matching the two decoded parts.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Extracting file"), 5);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Decoding file"), 2);
    EXPECT_EQ(statuses.back(), "Message Retrieved");
    // Despite its name BytesRecvd counts lines, and OnPacketRecvd is raised once for each line
    // counted.
    EXPECT_EQ(pop->BytesRecvd(), packets);
    // It counts the parts' body lines, delimiters and part headers not.
    const auto lines = [](const std::string& text) {
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    // In the order of the parts: four lines of text, the Base64 lines, one plain line, the
    // uuencode lines, and two quoted-printable lines, since the soft break splits that text in two
    // on the wire.
    EXPECT_EQ(pop->BytesRecvd(), 4 + lines(Base64Lines(mail.binary)) + 1 + lines(UuLines(mail.uu, "u.dat")) + 2);
    EXPECT_EQ(m.RawLines.Count(), static_cast<int>(std::count(mail.message.begin(), mail.message.end(), '\n')) - 8);
    ExpectNothingOutsideTheFolder();
    EXPECT_EQ(script.Client(), script.Expected());
}

// The result must not depend on how the stream divides the data. A reader that looks for line ends
// or the terminator within a single read would pass with whole reads and fail with pieces of one
// byte.
TEST_F(Scripted, AMessageInSmallPiecesReadsTheSame)
{
    const Mixed mail;
    // Whole, and in pieces of one byte (which cuts the terminator between its
    // CR and LF) and of seven.
    for (const std::size_t piece : {0, 1, 7}) {
        SCOPED_TRACE(piece);
        // A fresh folder each round: with the last round's files still there the new ones would be
        // saved as data_1.bin and so on, and the checks would read the old files.
        fs::remove_all(folder);
        fs::create_directory(folder);
        Transcript script(Session({"C: RETR 1", "S: +OK\r\n" + OnTheWire(mail.message), "C: QUIT", "S: +OK"}));
        // Set before the client connects, so the login replies arrive in pieces as well.
        script.Stream().SetReadSize(piece);
        auto pop = Connected(script);
        pop->GetMailMessage(1);
        EXPECT_EQ(pop->RetrievedMessage().AttachmentFiles.Count(), 4);
        EXPECT_EQ(ReadFile(folder / "data.bin"), mail.binary);
        EXPECT_EQ(ReadFile(folder / "u.dat"), mail.uu);
        pop->Disconnect();
        EXPECT_EQ(script.Client(), script.Expected());
    }
}

TEST_F(Scripted, TemporaryFilesNeverTouchAFileThatIsThere)
{
    const Mixed mail;
    // The next few numbers of the process-wide counter are taken already.
    const auto next = pop3::NextTempNumber() + 1;
    for (auto n = next; n < next + 3; ++n)
        std::ofstream(folder / ("Temp" + std::to_string(n) + ".mme")) << "saved before";
    std::ofstream(folder / "data.bin") << "mine";
    Transcript script(Session({
        "C: RETR 1",
        "S: +OK\r\n" + OnTheWire(mail.message),
        "C: RETR 1",
        "S: +OK\r\n" + OnTheWire(mail.message),
    }));
    auto pop = Connected(script);
    pop->GetMailMessage(1);
    for (auto n = next; n < next + 3; ++n)
        EXPECT_EQ(ReadFile(folder / ("Temp" + std::to_string(n) + ".mme")), "saved before");
    // An existing attachment name is avoided in the same way: "mine" stays in data.bin and the
    // Base64 part goes to data_1.bin.
    EXPECT_EQ(ReadFile(folder / "data.bin"), "mine");
    EXPECT_EQ(ReadFile(folder / "data_1.bin"), mail.binary);
    // A part without a name of its own takes the name saved before it.
    EXPECT_EQ(pop->RetrievedMessage().AttachmentFiles[1], "data_1_1.bin");

    // Asked to, the client leaves only the attachments.
    pop->DeleteTempFiles = true;
    // Taken after the first retrieval, whose temporary copies are still in the folder, so the
    // difference shows what the second one adds and nothing else.
    const auto before = Files();
    pop->GetMailMessage(1);
    std::set<std::string> added;
    for (const auto& name : Files())
        if (!before.count(name))
            added.insert(name);
    // data.bin, data_1.bin and data_1_1.bin exist by now, so the Base64 part becomes data_2.bin.
    // The part without a name then starts from data_2.bin and becomes data_2_1.bin, while u.dat
    // and q.txt get their first number. No Temp file is among the new names.
    EXPECT_EQ(added, (std::set<std::string>{"data_2.bin", "data_2_1.bin", "u_1.dat", "q_1.txt"}));
    EXPECT_EQ(script.Client(), script.Expected());
}

TEST_F(Scripted, HostileNamesLandInsideTheFolderAndOverwriteNothing)
{
    std::ofstream(folder / "x.txt") << "mine";
    // Makes a text part whose Content-Type carries the given parameter, written exactly as it
    // would stand in the mail.
    const auto named = [](const std::string& param) {
        return Part{"Content-Type: text/plain; " + param + "\r\n", "payload\r\n"};
    };
    const std::string message = Multipart({{"", "body\r\n"},
                                           named("name=\"../../evil.txt\""),
                                           named("name=\"..\\\\..\\\\x.txt\""),
                                           named("name=\"..\""),
                                           named("name=\"a\x1b]0;title\x07.txt\""),
                                           named("name=\"/etc/passwd\""),
                                           named("name=\"hook.txt\""),
                                           {"Content-Type: application/octet-stream; name=\"hook.bin\"\r\n"
                                            "Content-Transfer-Encoding: base64\r\n",
                                            Base64Lines("decoded\r\n")}});
    Transcript script(Session({"C: RETR 1", "S: +OK\r\n" + OnTheWire(message)}));
    auto pop = Connected(script);
    // The handler can replace the name through its reference. It is called for parts saved as they
    // are and for decoded ones alike, and its answer is cut to a bare file name too:
    // "../escaped.txt" becomes escaped.txt.
    pop->OnDecodeStart = [](std::string& name) {
        if (name == "hook.txt")
            name = "../escaped.txt";
        if (name == "hook.bin")
            name = "renamed.bin";
    };
    pop->GetMailMessage(1);
    // Directory parts are dropped for both kinds of slash. The escaped backslashes give x.txt,
    // which is taken, hence x_1.txt. ".." leaves no usable name and falls back to text.tmp. The
    // two control characters, ESC and BEL, become "_" each.
    EXPECT_EQ(pop->RetrievedMessage().AttachmentFiles.Lines(),
              (Lines{"evil.txt", "x_1.txt", "text.tmp", "a_]0;title_.txt", "passwd", "escaped.txt", "renamed.bin"}));
    EXPECT_EQ(ReadFile(folder / "x.txt"), "mine");
    EXPECT_EQ(ReadFile(folder / "escaped.txt"), "payload\r\n");
    EXPECT_EQ(ReadFile(folder / "renamed.bin"), "decoded\r\n");
    // The notice names the file the handler chose, not the one it was offered.
    const Lines& body = pop->RetrievedMessage().BodyText.Lines();
    ASSERT_GE(body.size(), 2u);
    // The two parts the handler renamed come last in the message, so their notices are the last
    // two entries.
    EXPECT_EQ(Lines(body.end() - 2, body.end()),
              (Lines{"\r\nFile \"escaped.txt\" extracted", "\r\nFile \"renamed.bin\" extracted"}));
    ExpectNothingOutsideTheFolder();
    EXPECT_EQ(script.Client(), script.Expected());
}

TEST_F(Scripted, AConnectionClosedMidMessageLeavesNoFile)
{
    const Mixed mail;
    const std::string wire = OnTheWire(mail.message);
    // Cut inside the uuencode part, after the Base64 one has been saved.
    const std::string cut = wire.substr(0, wire.find("begin 644"));
    Transcript script(Session({"C: RETR 1", "S: +OK\r\n" + cut})); // and the server closes
    auto pop = Connected(script);
    EXPECT_EQ(Failure([&] { pop->GetMailMessage(1); }), "Connection closed before the end of the message");
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(pop->RetrievedMessage().AttachmentFiles.Count(), 0);
    EXPECT_FALSE(pop->Busy());
    EXPECT_EQ(script.Client(), script.Expected());
}

TEST_F(Scripted, ACutAtEveryOperationLeavesNoFileAndTheClientInStep)
{
    // One session of a retrieval with attachments, cut (reset, or closed)
    // at its first operation, its second, ... up to its last, and then not
    // at all; once into a folder that takes the attachments, once into one
    // that is missing, so the save fails at the first part, having made
    // nothing. At every cut the client ends up neither busy nor connected,
    // and its next session goes through. A cut retrieval leaves no file; one
    // whose message came whole leaves its attachments, complete; and once
    // the message has come whole, the next command gets its own reply.
    const Mixed mail;
    const std::set<std::string> attachments{"data.bin", "data_1.bin", "u.dat", "q.txt"};
    // One client serves all the sessions, so state left behind by a cut, such as a busy mark or
    // unread input, would show in the next session.
    TNMPOP3 pop(nullptr);
    pop.TimeOut = 3000;
    pop.UserID = "ann";
    pop.Password = "pw";
    pop.DeleteTempFiles = true;
    struct Outcome {
        bool whole = false; // every step went through
        int operations = 0;
    };
    // Runs one complete session on a new stream and checks what holds after any outcome. The
    // caller's cut is applied before the client gets the stream, so operation numbers count from
    // the start of the login.
    const auto session = [&](bool saveFails, const std::function<void(MemoryStream&)>& cut) {
        fs::remove_all(folder);
        fs::create_directory(folder);
        // "missing" is not created anywhere, so in a saveFails run the client can't write any
        // part.
        pop.SetAttachFilePath((saveFails ? root / "missing" : folder).string());
        Transcript script(Session({
            "C: RETR 1",
            "S: +OK\r\n" + OnTheWire(mail.message),
            "C: UIDL 1",
            "S: +OK 1 uid-after",
            "C: QUIT",
            "S: +OK",
        }));
        // Small reads spread the message over many operations, which puts cuts in the middle of
        // lines, parts and encoded data.
        script.Stream().SetReadSize(64);
        cut(script.Stream());
        pop.StartOn(script.Transport());
        Outcome outcome;
        bool retrieved = false;
        try {
            pop.Connect();
            const std::string failure = Failure([&] { pop.GetMailMessage(1); });
            retrieved = failure == "(no error)";
            // In a saveFails run "Cannot create file" is the expected result: it means the message
            // was read to its end and the session can go on. Any other failure there comes from
            // the cut and ends the session through the throw below.
            const bool readWhole = saveFails ? failure.find("Cannot create file") != std::string::npos : retrieved;
            if (!readWhole)
                throw std::runtime_error(failure);
            EXPECT_EQ(pop.UniqueID(1), "uid-after");
            pop.Disconnect();
            outcome.whole = true;
        } catch (const std::exception&) {
            // Ends the cut session, if the failure left it open; the QUIT
            // meets the cut too.
            Failure([&] { pop.Disconnect(); });
        }
        EXPECT_FALSE(pop.IsConnected());
        EXPECT_FALSE(pop.Busy());
        // A cut during UIDL or QUIT comes after the retrieval succeeded, so the attachments must
        // still be there. The exact set also shows that the temporary copies are gone.
        if (retrieved) {
            EXPECT_EQ(Files(), attachments);
            EXPECT_EQ(ReadFile(folder / "data.bin"), mail.binary);
            EXPECT_EQ(ReadFile(folder / "u.dat"), mail.uu);
            EXPECT_EQ(ReadFile(folder / "q.txt"), "caf=C3=A9 =3D soft=\r\nbreak\r\n");
        } else {
            EXPECT_EQ(Files(), std::set<std::string>{});
            // Once RETR is out the record is this retrieval's, and names no file.
            const auto sent = script.Client();
            if (std::find(sent.begin(), sent.end(), "C: RETR 1") != sent.end()) {
                EXPECT_EQ(pop.RetrievedMessage().AttachmentFiles.Count(), 0);
            }
        }
        ExpectNothingOutsideTheFolder();
        // The number of stream operations in this session; the uncut run supplies the upper bound
        // for the cut positions.
        outcome.operations = script.Stream().Operations();
        return outcome;
    };
    for (const bool saveFails : {false, true}) {
        const auto uncut = [&] { return session(saveFails, [](MemoryStream&) {}); };
        // The same script and read size repeat the same operations, so this run's count covers
        // each place a cut can fall.
        const Outcome whole = uncut();
        ASSERT_TRUE(whole.whole);
        // An error code makes the stream fail with a reset; 0 selects an orderly close instead.
        for (const int error : {platform::sock::WSAECONNRESET, 0}) {
            // Goes one past the last operation, where the cut isn't reached and the session has to
            // succeed. That shows the range did cover the whole session.
            for (int at = 1; at <= whole.operations + 1; ++at) {
                SCOPED_TRACE(std::string(saveFails ? "failing save, " : "") + (error ? "reset" : "closed") +
                             " at operation " + std::to_string(at));
                const Outcome cut = session(saveFails, [&](MemoryStream& stream) {
                    if (error)
                        stream.FailAt(at, error);
                    else
                        stream.CloseAt(at);
                });
                EXPECT_EQ(cut.whole, at > whole.operations);
                EXPECT_TRUE(uncut().whole) << "the next session after the cut";
                // Stops at the first position that goes wrong; a broken state would otherwise
                // repeat its failures for each position after it.
                if (HasFailure())
                    return;
            }
        }
    }
}

// Seven small messages on one connection. Because they share it, a body read too far or not far
// enough would upset the message after it, and the final comparison of commands would show it.
TEST_F(Scripted, BodiesOfEveryShape)
{
    const std::string payload = BinaryPayload(300, 3);
    Transcript script(Session({
        // only header lines: "." ends the message
        "C: RETR 1",
        "S: +OK\r\nSubject: only a header\r\nFrom: a@x\r\n.\r\n",
        "C: DELE 1",
        "S: +OK deleted",
        // single-part Base64: decoded into a file and the text
        "C: RETR 2",
        "S: +OK\r\nContent-Type: text/plain; name=\"t.txt\"\r\nContent-Transfer-Encoding: BASE64\r\n\r\n" +
            Base64Lines("line one\r\nline two\r\n") + ".\r\n",
        // single-part Base64, empty body
        "C: RETR 3",
        "S: +OK\r\nContent-Transfer-Encoding: base64\r\n\r\n.\r\n",
        // multipart without a boundary, and one whose boundary never shows
        "C: RETR 4",
        "S: +OK\r\nContent-Type: multipart/mixed\r\n\r\n--x\r\ntext\r\n.\r\n",
        "C: RETR 5",
        "S: +OK\r\nContent-Type: multipart/mixed; boundary=\"nowhere\"\r\n\r\n--x\r\ntext\r\n.\r\n",
        // bare LF lines throughout, "." with a bare LF
        "C: RETR 6",
        "S: +OK\nSubject: lf\nContent-Type: text/plain\n\nfirst\n..second\n.\n",
        // a type in mixed case is a multipart all the same
        "C: RETR 7",
        "S: +OK\r\nContent-Type: Multipart/Mixed; boundary=\"case\"\r\n\r\n--case\r\n\r\ninside\r\n"
        "--case\r\nContent-Type: text/plain; name=\"m.txt\"\r\n\r\nfile\r\n--case--\r\n.\r\n",
        "C: QUIT",
        "S: +OK",
    }));
    auto pop = Connected(script);
    // Sends single-part bodies through the parser too; that is what decodes message 2 and counts
    // the lines of message 6.
    pop->Parse = true;
    // On for the first message alone, the one whose script has a DELE after it. It is switched off
    // again before the second, where a DELE would not be expected.
    pop->DeleteOnRead = true;
    pop->GetMailMessage(1);
    const TMailMessage& m = pop->RetrievedMessage();
    // The message ends without a blank line. Unlike a summary's header, this one doesn't keep the
    // "." line.
    EXPECT_EQ(m.Header.Lines(), (Lines{"Subject: only a header", "From: a@x"}));
    EXPECT_EQ(m.BodyText.Count(), 0);
    pop->DeleteOnRead = false;

    pop->GetMailMessage(2);
    // A decoded single part goes two ways: its text is split into body lines and the decoded bytes
    // are saved as t.txt. The encoding's name is matched in any case, here "BASE64".
    EXPECT_EQ(m.BodyText.Lines(), (Lines{"line one", "line two"}));
    EXPECT_EQ(m.AttachmentFiles.Lines(), (Lines{"t.txt"}));

    // An encoded body with no lines is accepted as empty and is not a decoding error.
    EXPECT_EQ(Failure([&] { pop->GetMailMessage(3); }), "(no error)");
    EXPECT_EQ(m.BodyText.Count(), 0);

    for (int n : {4, 5}) {
        SCOPED_TRACE(n);
        pop->GetMailMessage(n);
        // Without a boundary that occurs in the body there are no parts to split, so everything
        // stays text, including the line that looks like a delimiter.
        EXPECT_EQ(m.BodyText.Lines(), (Lines{"--x", "text"}));
        EXPECT_EQ(m.AttachmentFiles.Count(), 0);
    }

    pop->GetMailMessage(6);
    EXPECT_EQ(m.Subject, " lf");
    // The doubled dot is reduced to one and both lines stay complete, although each ends in a bare
    // LF.
    EXPECT_EQ(m.BodyText.Lines(), (Lines{"first", ".second"}));
    EXPECT_EQ(pop->BytesRecvd(), 2) << "the body's lines";

    pop->GetMailMessage(7);
    // The first part has no header lines, just the blank line that ends them, so its content
    // counts as text. The delimiters and the closing "--case--" do not show up in the body.
    EXPECT_EQ(m.BodyText.Lines(), (Lines{"inside", "\r\nFile \"m.txt\" extracted"}));
    EXPECT_EQ(m.AttachmentFiles.Lines(), (Lines{"m.txt"}));
    EXPECT_EQ(ReadFile(folder / "m.txt"), "file\r\n");
    pop->Disconnect();
    EXPECT_EQ(script.Client(), script.Expected()) << "the header-only message ended where it should";
}

TEST_F(Scripted, DeleteOnReadNeedsAPositiveReply)
{
    Transcript script(Session({"C: RETR 1", "S: +OK\r\nSubject: s\r\n\r\nbody\r\n.\r\n", "C: DELE 1", "S: -ERR"}));
    auto pop = Connected(script);
    pop->DeleteOnRead = true;
    // The refused DELE makes GetMailMessage throw although the message itself arrived, so an
    // exception here doesn't mean there is nothing to read.
    EXPECT_EQ(Failure([&] { pop->GetMailMessage(1); }), "-ERR\r\n");
    EXPECT_EQ(pop->RetrievedMessage().BodyText.Lines(), (Lines{"body"})) << "the message stays parsed";
    EXPECT_EQ(pop->BytesRecvd(), 0) << "without Parse a single part's body skips the parser, which alone counts";
    EXPECT_EQ(script.Client(), script.Expected());
}

// The first attachment can't be created, which is known long before the message ends. The error is
// held until the "." line has been read, so the connection stays usable for the next command.
TEST_F(Scripted, AFailingSaveKeepsTheSessionInStep)
{
    const Mixed mail;
    Transcript script(
        Session({"C: RETR 1", "S: +OK\r\n" + OnTheWire(mail.message), "C: UIDL 1", "S: +OK 1 uid-after"}));
    auto pop = Connected(script);
    pop->SetAttachFilePath((root / "missing").string());
    EXPECT_NE(Failure([&] { pop->GetMailMessage(1); }).find("Cannot create file"), std::string::npos);
    EXPECT_EQ(pop->UniqueID(1), "uid-after") << "the rest of the message was read, not taken for the reply";
    EXPECT_EQ(script.Client(), script.Expected());
}

// Limits on what a server may send: the size from LIST, the count from STAT, and fixed limits for
// a header. Going beyond one closes the connection, in contrast to an unreadable list line, where
// the rest is read and the session goes on.
TEST_F(Scripted, RepliesThatGoBeyondTheirBoundsAreCutOffAndLeaveNothing)
{
    const std::string attachment = Base64Lines(BinaryPayload(100 * 1024, 5));
    const std::string longMessage = Multipart({{"Content-Type: text/plain\r\n", "text\r\n"},
                                               {"Content-Type: application/octet-stream; name=\"big.bin\"\r\n"
                                                "Content-Transfer-Encoding: base64\r\n",
                                                attachment}});
    std::string manyFields;
    // Runs through 10000 inclusive, which makes 10001 lines, one more than a header may have.
    for (int i = 0; i <= 10000; ++i)
        manyFields += "X-Field: " + std::to_string(i) + "\r\n";
    // The failure text is the start of the expected message, since the first case goes on with
    // details that are not pinned down here.
    struct Case {
        const char* name;
        Lines lines;
        std::function<void(TNMPOP3&)> run;
        std::string failure;
    };
    // The login's STAT counts 2 messages, so the third entry of each listing is one too many. In
    // the first case MessageSize returns the 100 from LIST, which GetMailMessage takes as its
    // bound. The single long header line has 1100 * 1024 = 1126400 characters, above the 1048576
    // allowed.
    const Case cases[] = {
        {"a message longer than LIST said",
         {"C: LIST 1", "S: +OK 1 100", "C: RETR 1", "S: +OK\r\n" + OnTheWire(longMessage)},
         [](TNMPOP3& pop) { pop.GetMailMessage(1, pop.MessageSize(1)); },
         "Message 1 goes on beyond the 100 bytes LIST announced: cut off after "},
        {"a listing longer than STAT's count",
         {"C: LIST", "S: +OK\r\n1 10\r\n2 20\r\n3 30\r\n.\r\n"},
         [](TNMPOP3& pop) { pop.List(); },
         "LIST goes on beyond the 2 messages STAT counted"},
        {"unique ids beyond STAT's count",
         {"C: UIDL", "S: +OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n"},
         [](TNMPOP3& pop) { pop.UniqueIDList({}); },
         "UIDL goes on beyond the 2 messages STAT counted"},
        {"a summary of more than 10,000 header lines",
         {"C: TOP 1 0", "S: +OK\r\n" + manyFields + ".\r\n"},
         [](TNMPOP3& pop) { pop.GetSummary(1); },
         "The message header goes on beyond 10000 lines or 1048576 bytes"},
        {"a message header of more than 1 MiB in one line",
         {"C: RETR 1", "S: +OK\r\nX-Long: " + std::string(1100 * 1024, 'x') + "\r\n\r\nbody\r\n.\r\n"},
         [](TNMPOP3& pop) { pop.GetMailMessage(1); },
         "The message header goes on beyond 10000 lines or 1048576 bytes"},
        {"a message header of more than 10,000 lines",
         {"C: RETR 1", "S: +OK\r\n" + manyFields + "\r\nbody\r\n.\r\n"},
         [](TNMPOP3& pop) { pop.GetMailMessage(1); },
         "The message header goes on beyond 10000 lines or 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transcript script(Session(c.lines));
        auto pop = Connected(script);
        pop->DeleteTempFiles = true;
        const std::string failure = Failure([&] { c.run(*pop); });
        EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << failure;
        EXPECT_FALSE(pop->IsConnected()) << "the rest is not read: the session is out of step";
        EXPECT_FALSE(pop->Busy());
        // Parts already received by the time of the cut-off must not stay behind either.
        EXPECT_TRUE(Files().empty());
        EXPECT_EQ(script.Client(), script.Expected());
    }
}

// Checks that a long line is neither split nor shortened, once as text and once as encoded data.
// 150 KiB of payload makes 204800 Base64 characters in one line, about fifty reads of 4096 bytes.
TEST_F(Scripted, LinesLongerThanTheSocketsLimitAreTakenWhole)
{
    const std::string text(200 * 1024, 't');
    const std::string payload = BinaryPayload(150 * 1024, 4);
    // One Base64 line without a break, as some mailers write it.
    std::string oneLine = Base64Lines(payload);
    oneLine.erase(std::remove(oneLine.begin(), oneLine.end(), '\n'), oneLine.end());
    oneLine.erase(std::remove(oneLine.begin(), oneLine.end(), '\r'), oneLine.end());
    const std::string message = Multipart({{"Content-Type: text/html\r\n", text + "\r\nend\r\n"},
                                           {"Content-Type: application/octet-stream; name=\"one.bin\"\r\n"
                                            "Content-Transfer-Encoding: base64\r\n",
                                            oneLine + "\r\n"}});
    // LIST announces the message's real size and GetMailMessage is given it, so the length bound
    // is active here and has to let an honest message through.
    Transcript script(Session({"C: LIST 1", "S: +OK 1 " + std::to_string(message.size()), "C: RETR 1",
                               "S: +OK\r\n" + OnTheWire(message), "C: QUIT", "S: +OK"}));
    script.Stream().SetReadSize(4096);
    auto pop = Connected(script);
    pop->DeleteTempFiles = true;
    pop->GetMailMessage(1, pop->MessageSize(1));
    const TMailMessage& m = pop->RetrievedMessage();
    // Asserted first, because the next check indexes the list. The long text counts as one line
    // and "end" as the second.
    ASSERT_EQ(m.TextLines, 2);
    EXPECT_EQ(m.BodyText[0], text);
    EXPECT_EQ(m.AttachmentFiles.Lines(), (Lines{"one.bin"}));
    EXPECT_EQ(ReadFile(folder / "one.bin"), payload);
    pop->Disconnect();
    EXPECT_EQ(script.Client(), script.Expected());
}

// ReadMessage fills the same record a retrieval is filling, so a call from inside a handler has to
// return without reading; otherwise the outer message's fields would be replaced halfway.
TEST_F(Scripted, ReadMessageInsideARetrievalDoesNothing)
{
    Transcript script(Session({"C: RETR 1", "S: +OK\r\nSubject: outer\r\n\r\nline 1\r\nline 2\r\n.\r\n"}));
    auto pop = Connected(script);
    pop->Parse = true;
    int inner = 0;
    pop->OnPacketRecvd = [&](TComponent*) {
        // A line source of its own: the first call gives the subject, later ones empty lines, and
        // the third returns false to end the input. The counter tells whether it was asked at all.
        pop->ReadMessage([&inner](std::string& line) {
            line = inner++ == 0 ? "Subject: inner" : "";
            return inner < 3;
        });
    };
    pop->GetMailMessage(1);
    const TMailMessage& m = pop->RetrievedMessage();
    EXPECT_EQ(inner, 0) << "the nested read took no line";
    EXPECT_EQ(m.Subject, " outer");
    EXPECT_EQ(m.BodyText.Lines(), (Lines{"line 1", "line 2"}));
    pop->OnPacketRecvd = nullptr;
    // The same source again with no retrieval running. The counter is still 0, so it starts with
    // the subject line, and this time the record takes it.
    pop->ReadMessage([&inner](std::string& line) {
        line = inner++ == 0 ? "Subject: inner" : "";
        return inner < 3;
    });
    EXPECT_EQ(m.Subject, " inner") << "outside a retrieval it reads";
}

TEST_F(Scripted, APartThatCannotBeWrittenWholeLeavesNoFile)
{
    // A full disk, as the file size limit shows it: writes beyond it fail.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ ends the process when a write goes past the limit. Ignored, it lets the
    // write fail with an error the client can handle.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = before;
    // Lowers just the soft limit; the hard one stays, so the old value can be restored without
    // privileges. At 64 KiB the 1000-byte part fits and the 200 KiB one does not.
    limit.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Restores the limit and the signal handler when the test's scope ends, also after a failed
    // assertion or an exception.
    struct Restore {
        struct rlimit before;
        void (*handler)(int);
        ~Restore()
        {
            ::setrlimit(RLIMIT_FSIZE, &before);
            ::signal(SIGXFSZ, handler);
        }
    } restore{before, oldHandler};

    const std::string small = BinaryPayload(1000, 2);
    const std::string message = Multipart({
        {"Content-Type: text/plain\r\n", "text\r\n"},
        {"Content-Type: application/octet-stream; name=\"small.bin\"\r\nContent-Transfer-Encoding: base64\r\n",
         Base64Lines(small)},
        {"Content-Type: application/octet-stream; name=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n",
         Base64Lines(BinaryPayload(200 * 1024, 3))},
    });
    Transcript script(Session({"C: RETR 1", "S: +OK\r\n" + OnTheWire(message), "C: UIDL 1", "S: +OK 1 uid-after"}));
    auto pop = Connected(script);
    pop->DeleteTempFiles = true;
    EXPECT_NE(Failure([&] { pop->GetMailMessage(1); }), "(no error)");
    // The difference from a closed connection: there the message is incomplete and every file
    // goes, here it was read to its end, so the part that was saved whole is kept.
    EXPECT_EQ(Files(), (std::set<std::string>{"small.bin"})) << "the whole part stays, the broken one is gone";
    EXPECT_EQ(ReadFile(folder / "small.bin"), small);
    EXPECT_EQ(pop->UniqueID(1), "uid-after") << "the message was read to its end";
    EXPECT_EQ(script.Client(), script.Expected());
}

TEST_F(Scripted, ACancelGetsThroughLinesThatAreAlwaysThere)
{
    // Every line is at hand at once, so the reader never has to wait; a
    // cancel posted before the retrieval still ends it, and no file stays.
    std::string lines;
    // 76 characters of valid Base64 in each line; 300000 of them with their line ends make about
    // 23 MB, enough work for the cancel to fall inside the retrieval.
    const std::string line = std::string(76, 'A') + "\r\n";
    for (int i = 0; i < 300000; ++i)
        lines += line;
    const std::string message = Multipart(
        {{"", "text\r\n"},
         {"Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n", lines}});
    Transcript script(Session({"C: RETR 1", "S: +OK\r\n" + OnTheWire(message)}));
    auto pop = Connected(script);
    bool cancelled = false;
    // A zero timer fires when Qt next processes events. Nothing else in the test does that, so the
    // client has to process events while it reads, even when it has no need to wait for data.
    QTimer::singleShot(0, [&] {
        cancelled = true;
        pop->Abort();
    });
    const std::string failure = Failure([&] { pop->GetMailMessage(1); });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(failure, "Connection closed before the end of the message") << "the abort closed it";
    EXPECT_TRUE(Files().empty());
}

TEST_F(Scripted, TheTextCanGoOutAsItArrivesAndTheRecordSaysWhatIsText)
{
    const Mixed mail;
    Transcript script(Session({
        "C: RETR 1",
        "S: +OK\r\n" + OnTheWire(mail.message),
        "C: RETR 2",
        "S: +OK\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            Base64Lines("one\r\ntwo\rthree\n") + ".\r\n",
        "C: RETR 3",
        "S: +OK\r\nContent-Type: text/plain; name=\"n.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            Base64Lines("named\r\n") + ".\r\n",
        "C: RETR 4",
        "S: +OK\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment\r\n\r\n" +
            Base64Lines("attached") + ".\r\n",
        "C: RETR 5",
        "S: +OK\r\nSubject: plain\r\n\r\nfirst\r\nsecond\r\n.\r\n",
    }));
    auto pop = Connected(script);
    pop->Parse = true;
    pop->DeleteTempFiles = true;
    Lines text;
    // The handler may move the string away. While one is set, the text lines go to it and not into
    // BodyText, which then holds just the notices about files.
    pop->OnTextLine = [&text](std::string& line) { text.push_back(std::move(line)); };
    const TMailMessage& m = pop->RetrievedMessage();
    pop->GetMailMessage(1);
    EXPECT_EQ(text, (Lines{"Hello Bob,", ".leading dot", "", "Ann"}));
    // The lines are counted although the handler took them, so TextLines gives the amount of text
    // in both modes.
    EXPECT_EQ(m.TextLines, 4);
    EXPECT_EQ(m.BodyText.Count(), 4) << "the notices alone";
    EXPECT_TRUE(m.BodyText[0].starts_with("\r\nFile \"data.bin\""));
    // BodyFile names the file of a single-part body; a multipart message has none.
    EXPECT_TRUE(m.BodyFile.empty());

    struct Case {
        int msg;
        Lines text;
        std::string file;
        bool isText;
    };
    // Message 2 ends its three lines in CRLF, a lone CR and a lone LF, and each counts as a line
    // end. It has no name, so its file is text.tmp. A name in message 3, or the attachment
    // disposition in message 4, makes the body a file and not text, though its lines are still
    // delivered. Message 4 finds text.tmp taken and gets text_1.tmp.
    for (const Case& c : {Case{2, {"one", "two", "three"}, "text.tmp", true}, Case{3, {"named"}, "n.txt", false},
                          Case{4, {"attached"}, "text_1.tmp", false}}) {
        SCOPED_TRACE(c.msg);
        text.clear();
        pop->GetMailMessage(c.msg);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(m.TextLines, static_cast<int>(c.text.size()));
        EXPECT_EQ(m.BodyFile, c.file);
        EXPECT_EQ(m.BodyFileIsText, c.isText);
    }
    text.clear();
    pop->OnTextLine = nullptr;
    // With the handler removed the lines go into BodyText again.
    pop->GetMailMessage(5);
    EXPECT_EQ(m.BodyText.Lines(), (Lines{"first", "second"}));
    EXPECT_EQ(m.TextLines, 2);
    EXPECT_TRUE(text.empty());
}

// Extract returns a value with the spaces around it removed, where the Subject field keeps its
// leading one, and it matches the field name in exact case. A field that is absent and one that is
// empty both give "", so the caller can't tell them apart.
TEST_F(Scripted, ExtractLooksAtTheRetrievedHeader)
{
    Transcript script(Session({"C: RETR 1", "S: +OK\r\nSubject:   Hi there  \r\nX-Empty:\r\n\r\nb\r\n.\r\n"}));
    auto pop = Connected(script);
    // A starting value that must disappear: Extract overwrites its argument even when it finds no
    // such line.
    std::string value = "unchanged";
    pop->Extract("Subject", value);
    EXPECT_EQ(value, "") << "nothing retrieved yet: an empty header has no such line";
    pop->GetMailMessage(1);
    pop->Extract("Subject", value);
    EXPECT_EQ(value, "Hi there");
    pop->Extract("subject", value);
    EXPECT_EQ(value, "");
    pop->Extract("X-Empty", value);
    EXPECT_EQ(value, "");
    EXPECT_EQ(script.Client(), script.Expected());
}

} // namespace

namespace {

// The same kinds of message on a real Dovecot, written byte-exact into its
// maildir; Dovecot does the dot-stuffing on the wire.
class DovecotMail : public Scripted {
protected:
    // One server serves the whole suite, while the inherited SetUp still gives each test a new
    // attachment folder. Each test logs in as a user of its own, so the deletions in "del" don't
    // disturb the others and the order of the tests doesn't matter.
    static void SetUpTestSuite()
    {
        server =
            std::make_unique<Dovecot>(std::vector<MailUser>{{"mail", "pw", 0}, {"many", "pw", 1000}, {"del", "pw", 3}});
        mixed = std::make_unique<Mixed>();
        big = BinaryPayload(20 * 1024 * 1024, 11);
        // The order of these deliveries is the message number the tests use: 1 plain text, 2 the
        // mixed message, 3 two files of the same name, 4 the big attachment. The lines starting
        // with dots are written unstuffed.
        server->DeliverRaw("mail", "From: a@example.org\r\nSubject: plain\r\n\r\nJust text.\r\n.\r\n..two dots\r\n");
        server->DeliverRaw("mail", mixed->message);
        server->DeliverRaw("mail", Multipart({{"", "see the two files\r\n"},
                                              {"Content-Type: text/plain; name=\"same.txt\"\r\n", "first\r\n"},
                                              {"Content-Type: text/plain; name=\"same.txt\"\r\n", "second\r\n"}}));
        server->DeliverRaw("mail", Multipart({{"", "big one\r\n"},
                                              {"Content-Type: application/octet-stream; name=\"big.bin\"\r\n"
                                               "Content-Transfer-Encoding: base64\r\n",
                                               Base64Lines(big)}}));
    }
    static void TearDownTestSuite()
    {
        server.reset();
        mixed.reset();
    }
    // Logs in over a real socket on the loopback interface, so no transcript is involved;
    // otherwise it sets up the client as Connected does. The folder is the current test's own.
    std::unique_ptr<TNMPOP3> Login(const std::string& user)
    {
        auto pop = std::make_unique<TNMPOP3>(nullptr);
        pop->Host = "127.0.0.1";
        pop->Port = server->Port();
        pop->TimeOut = 10000;
        pop->UserID = user;
        pop->Password = "pw";
        pop->SetAttachFilePath(folder.string());
        pop->Connect();
        return pop;
    }
    // Static, since SetUpTestSuite runs before any fixture object exists. The payloads are kept
    // beside the server so that the tests can compare retrieved files with what was delivered.
    static std::unique_ptr<Dovecot> server;
    static std::unique_ptr<Mixed> mixed;
    static std::string big;
};
std::unique_ptr<Dovecot> DovecotMail::server;
std::unique_ptr<Mixed> DovecotMail::mixed;
std::string DovecotMail::big;

// STAT's count bounds a listing, so a full mailbox of 1000 has to come through to its last entry
// without being cut off.
TEST_F(DovecotMail, ListAndUniqueIdsOfAThousandMessages)
{
    auto pop = Login("many");
    int entries = 0;
    int lastMsg = 0;
    pop->OnList = [&](std::int32_t msg, std::int32_t size) {
        ++entries;
        lastMsg = msg;
        EXPECT_GT(size, 50);
    };
    pop->List();
    EXPECT_EQ(entries, 1000);
    EXPECT_EQ(lastMsg, 1000);
    const std::string first = pop->UniqueID(1);
    EXPECT_EQ(first.size(), 16u) << first;
    EXPECT_NE(pop->UniqueID(1000), first);
    pop->Disconnect();
}

TEST_F(DovecotMail, RetrievedTextAndAttachmentsMatchWhatWasSent)
{
    auto pop = Login("mail");
    pop->DeleteTempFiles = true;
    pop->GetMailMessage(1);
    // The line "." inside the message must arrive as text and not end it, and "..two dots" must
    // keep both dots: the client removes just the one that stuffing added.
    EXPECT_EQ(pop->RetrievedMessage().BodyText.Lines(), (Lines{"Just text.", ".", "..two dots"}));
    EXPECT_EQ(pop->RetrievedMessage().Subject, " plain");

    pop->GetMailMessage(2);
    EXPECT_EQ(ReadFile(folder / "data.bin"), mixed->binary);
    EXPECT_EQ(ReadFile(folder / "u.dat"), mixed->uu);
    EXPECT_EQ(pop->RetrievedMessage().BodyText[1], ".leading dot");

    pop->GetMailMessage(3);
    // Both parts ask for same.txt, so the second gets a number and the first file keeps its
    // content.
    EXPECT_EQ(pop->RetrievedMessage().AttachmentFiles.Lines(), (Lines{"same.txt", "same_1.txt"}));
    EXPECT_EQ(ReadFile(folder / "same.txt"), "first\r\n");
    EXPECT_EQ(ReadFile(folder / "same_1.txt"), "second\r\n");

    // Without the raw lines the client doesn't hold a second copy of the big message; the parsed
    // result and the saved file are the same as with them.
    pop->KeepRawLines = false;
    pop->GetMailMessage(4);
    EXPECT_EQ(pop->RetrievedMessage().RawLines.Count(), 0);
    // A plain comparison in EXPECT_TRUE, since EXPECT_EQ would print both 20 MB strings on a
    // mismatch.
    EXPECT_TRUE(ReadFile(folder / "big.bin") == big) << "20 MB saved byte for byte";
    for (const auto& name : Files())
        EXPECT_FALSE(name.starts_with("Temp")) << name;
    pop->Disconnect();
}

// Starts with three messages. The mark on message 1 is taken back by Reset, the mark on 3 stands
// and takes effect at QUIT, so the next login finds 3 - 1 = 2 messages, and message 2 still has
// its number.
TEST_F(DovecotMail, SummariesDeletionsAndReset)
{
    auto pop = Login("del");
    pop->GetSummary(2);
    EXPECT_EQ(pop->MessageSummary().Subject, " message 2");
    EXPECT_EQ(pop->MessageSummary().From, " sender@example.org");
    EXPECT_GT(pop->MessageSummary().Bytes, 50);
    pop->DeleteMailMessage(1);
    EXPECT_NE(Failure([&] { pop->DeleteMailMessage(1); }).find("-ERR"), std::string::npos) << "deleted already";
    pop->Reset();
    pop->DeleteMailMessage(3);
    pop->Disconnect();
    // A second login is needed to see the result, because the server removes marked messages when
    // the first session ends with QUIT.
    auto again = Login("del");
    EXPECT_EQ(again->MessageCount(), 2);
    again->GetSummary(2);
    EXPECT_EQ(again->MessageSummary().Subject, " message 2");
    again->Disconnect();
}

} // namespace
