// The message rules without a socket: header lines, attachment names, part
// walking, and the line rules of POP3 replies.
#include <set>

#include <gtest/gtest.h>

#include "net/mime/FileNames.h"
#include "net/mime/Header.h"
#include "net/mime/Parts.h"
#include "net/pop3/ExStringList.h"
#include "net/pop3/Multiline.h"
#include "net/pop3/Replies.h"
#include "platform/Exceptions.h"

namespace {

TEST(PopLines, TerminatorAndCleaningTakeExactlyTheLineEndThatIsThere)
{
    EXPECT_TRUE(pop3::IsTerminator(".\r\n"));
    EXPECT_TRUE(pop3::IsTerminator(".\n"));
    EXPECT_FALSE(pop3::IsTerminator("..\r\n"));
    EXPECT_FALSE(pop3::IsTerminator(". \r\n"));
    EXPECT_FALSE(pop3::IsTerminator("."));
    struct Case {
        std::string in, out;
    };
    // A CR goes only together with the LF, and only one of them, so "a\r\r\n" leaves "a\r". One
    // leading dot goes as well, also from ".x", where it was not doubled.
    for (const auto& c :
         {Case{"abc\r\n", "abc"}, Case{"abc\n", "abc"}, Case{"\r\n", ""}, Case{"\n", ""}, Case{"..x\r\n", ".x"},
          Case{"..\n", "."}, Case{".x\n", "x"}, Case{"a\r\r\n", "a\r"}, Case{"x", "x"}}) {
        SCOPED_TRACE(c.in);
        std::string line = c.in;
        pop3::CleanLine(line);
        EXPECT_EQ(line, c.out);
    }
}

TEST(PopLines, WordsOfListAndUidlRepliesKeepTheirLastCharacter)
{
    // A bare LF is one byte: taking off two, as for CR LF, would turn 320 into 32.
    const auto entry = pop3::ParseListEntry(pop3::WithoutLineEnd("2 320\n"));
    EXPECT_EQ(entry.msg, 2);
    EXPECT_EQ(entry.size, 320);
    EXPECT_THROW(pop3::ParseListEntry("2 big"), EConvertError);
    EXPECT_EQ(pop3::UidlReplyId("+OK 1 000000010000abcd\r\n"), "000000010000abcd");
    EXPECT_EQ(pop3::UidlReplyId("+OK 1 whole\n"), "whole");
    EXPECT_EQ(pop3::ListReplySize("+OK 2 4711\r\n"), 4711);
    EXPECT_EQ(pop3::ListReplySize("+OK 2 4711\n"), 4711);
}

TEST(HeaderList, LookupByName)
{
    TExStringList list;
    EXPECT_EQ(list.IndexOfName("Subject"), -1);
    list.SetSorted(true);
    EXPECT_EQ(list.IndexOfName("Subject"), -1) << "an empty sorted list";
    list.SetSorted(false);
    for (const char* entry : {"no colon here", "Subject: Hello", "Empty:", "Spaced :x", "Two:  blanks"})
        list.Add(entry);
    EXPECT_EQ(list.IndexOfName("subject"), 1);
    EXPECT_EQ(list.GetValue("subject"), "Hello");
    // An empty value and a missing name both give an empty string; IndexOfName tells them apart.
    EXPECT_EQ(list.GetValue("Empty"), "");
    EXPECT_EQ(list.GetValue("Spaced"), "") << "the name keeps its blank";
    EXPECT_EQ(list.GetValue("Two"), " blanks") << "one blank is dropped";
    list.SetValue("New", "value");
    EXPECT_EQ(list.Lines().back(), "New: value");
    // An entry that is there is replaced where it stands, and its name is then spelled as in this
    // call.
    list.SetValue("subject", "Bye");
    EXPECT_EQ(list[1], "subject: Bye");
    list.SetValue("Empty", "");
    EXPECT_EQ(list.IndexOfName("Empty"), -1);

    TExStringList sorted;
    sorted.SetSorted(true);
    for (const char* entry : {"Date: d", "From: f", "Subject: s", "To: t", "X-Mailer: m"})
        sorted.Add(entry);
    EXPECT_EQ(sorted.IndexOfName("to"), 3);
    EXPECT_EQ(sorted.IndexOfName("date"), 0);
    EXPECT_EQ(sorted.IndexOfName("Cc"), -1);

    // Byte order would put every lower-case name after "X-Mailer" and the
    // search by halves would miss them.
    TExStringList mixed;
    for (const char* entry : {"Subject: s", "date: d", "X-Mailer: m", "no colon", "to: t", "From: f", "DATE: again"})
        mixed.Add(entry);
    // The entries are already there, so switching to sorted has to order them; cc, added
    // afterwards, has to go into its place.
    mixed.SetSorted(true);
    mixed.Add("cc: c");
    for (const char* name : {"date", "DATE", "subject", "To", "from", "x-mailer", "CC"}) {
        SCOPED_TRACE(name);
        const int index = mixed.IndexOfName(name);
        ASSERT_GE(index, 0);
        EXPECT_EQ(mime::Lower(mixed[index].substr(0, mixed[index].find(':'))), mime::Lower(name));
    }
    // Entries of equal names keep their order, and the search has to give the first of them
    // wherever in the run it lands: "date: d" came before "DATE: again".
    EXPECT_EQ(mixed.GetValue("date"), "d") << "the first entry of a name, in the order they came";
    EXPECT_EQ(mixed.IndexOfName("Reply-To"), -1);
    // By its text it would stand between From and Subject. It sorts as if its name were empty,
    // before every name.
    EXPECT_EQ(mixed[0], "no colon");
}

TEST(MimeHeader, LineRules)
{
    struct Case {
        const char* line;
        const char* field;
        // Empty means the field is on the line with nothing in it; nullopt means the line does not
        // have it.
        std::optional<std::string> value;
    };
    const auto pick = [](const mime::HeaderLine& h, const std::string& field) {
        if (field == "subject")
            return h.subject;
        if (field == "from")
            return h.from;
        if (field == "type")
            return h.contentType;
        if (field == "id")
            return h.messageId;
        if (field == "boundary")
            return h.boundary;
        if (field == "encoding")
            return h.encoding;
        return h.fileName;
    };
    // Each line is scanned alone, so a parameter on a folded line counts without the header it
    // belongs to. A subject needs the blank after its colon and keeps it, while the other values
    // lose it. A quote left open runs to the end of the line. X-Hostname has "name" in it and so
    // gives an empty file name, not none.
    const Case cases[] = {
        {"Subject: Hello", "subject", " Hello"},
        {"subject: Hello", "subject", " Hello"},
        {"Subject:Hello", "subject", std::nullopt},
        {"From: ann@example.org", "from", "ann@example.org"},
        {"Content-Type: text/plain", "type", "text/plain"},
        {"Message-ID: <1@x>", "id", "<1@x>"},
        {"From:", "from", ""},
        {"Content-Type: multipart/mixed; boundary=\"b1 x\"", "boundary", "b1 x"},
        {"\tboundary=plain-one", "boundary", "plain-one"},
        {"\tBOUNDARY=\"q\"; charset=us-ascii", "boundary", "q"},
        {"\tboundary=tok; charset=x", "boundary", "tok"},
        {"Content-Transfer-Encoding: base64", "encoding", "base64"},
        {"Content-Disposition: attachment; filename=\"r e.pdf\"", "name", "r e.pdf"},
        {"Content-Type: application/pdf; name=\"open.pdf", "name", "open.pdf"},
        {"Content-Disposition: attachment; filename=report.pdf", "name", "report.pdf"},
        {"Content-Type: application/pdf; name=report.pdf; x=y", "name", "report.pdf"},
        {"X-Hostname: mail.example.org", "name", ""},
        {"To: ann@example.org", "name", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(pick(mime::ScanHeaderLine(c.line), c.field), c.value);
    }
    // The blank that stays in front counts too: 401 characters are cut to 256.
    EXPECT_EQ(mime::ScanHeaderLine("Subject: " + std::string(400, 'x')).subject->size(), 256u);
}

TEST(MimeNames, PlainNamesStayInTheFolder)
{
    // The expected names count underscores: a valid character that is refused gives one, whatever
    // its length, but bytes that are not valid UTF-8 give one each. The three bytes of U+202E
    // become one underscore, the three of an encoded surrogate, \xed\xa0\x80, become three.
    struct Case {
        std::string in, out;
    };
    // Both slashes and the colon part a path, whatever system sent it. Names of dots and blanks
    // alone come out empty, which tells the caller that there is no usable name.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"/etc/passwd", "passwd"},
        {"../../x.txt", "x.txt"},
        {"..\\..\\x.txt", "x.txt"},
        {"C:\\Users\\ann\\x.txt", "x.txt"},
        {"C:x.txt", "x.txt"},
        {"dir/", ""},
        {"", ""},
        {".", ""},
        {"..", ""},
        {". . ..", ""},
        {"a\x1b[2Jb.txt", "a_[2Jb.txt"},
        {"tab\there", "tab_here"},
        {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
        // What would show a name other than the file's: "cod.exe" shown as
        // "exe.doc", bytes that are not UTF-8, C1 controls.
        {"cod\xe2\x80\xae"
         "cod.exe",
         "cod_cod.exe"},
        {"a\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9\xe2\x80\x8f"
         "\xd8\x9c"
         "b",
         "a__________b"},
        {"caf\xe9.txt", "caf_.txt"},
        {"\xc3(\xe2\x82.txt", "_(__.txt"},
        {"\xc0\xaf"
         "etc",
         "__etc"},
        {"\xed\xa0\x80x", "___x"},
        {"a\xc2\x9b"
         "2Jb",
         "a_2Jb"},
        {"\xf0\x9f\x93\x8e clip.pdf", "\xf0\x9f\x93\x8e clip.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(mime::PlainFileName(c.in), c.out);
    }
    const std::string longName = mime::PlainFileName(std::string(300, 'a') + ".pdf");
    EXPECT_EQ(longName.size(), mime::kMaxFileName);
    EXPECT_TRUE(longName.ends_with("a.pdf"));
    // A cut never splits a UTF-8 sequence.
    std::string wide;
    for (int i = 0; i < 200; ++i)
        wide += "\xc3\xa9";
    const std::string cut = mime::PlainFileName(wide + ".txt");
    EXPECT_LE(cut.size(), mime::kMaxFileName);
    // Without .txt only whole two-byte letters may be left, an even number of bytes. The length
    // above is checked as a bound and not as a fixed value, since the cut may give up one byte
    // more to keep a letter whole.
    EXPECT_EQ((cut.size() - 4) % 2, 0u);
}

TEST(MimeNames, UniqueNamesCountUpBeforeTheLastDot)
{
    // Positions count from 1, so that 0 can mean not found: the dot before gz is the sixth
    // character.
    EXPECT_EQ(mime::LastPos(".", "a.tar.gz"), 6u);
    EXPECT_EQ(mime::LastPos(".", "none"), 0u);
    std::set<std::string> taken{"report.doc", "report_1.doc", "README", ".profile"};
    const auto isTaken = [&](const std::string& n) { return taken.count(n) > 0; };
    EXPECT_EQ(mime::UniqueName("new.doc", isTaken), "new.doc");
    EXPECT_EQ(mime::UniqueName("report.doc", isTaken), "report_2.doc");
    EXPECT_EQ(mime::UniqueName("README", isTaken), "README_1");
    // The only dot comes first, so the number goes in front of everything.
    EXPECT_EQ(mime::UniqueName(".profile", isTaken), "_1.profile");
    // Many parts of one name: the remembered numbers give the same names.
    std::set<std::string> disk{"image001.png", "image001_2.png", "other.txt"};
    const auto onDisk = [&](const std::string& n) { return disk.count(n) > 0; };
    mime::UniqueNames names;
    // The four image001.png come out with the numbers 1, 3, 4 and 5. A remembered number may spare
    // questions about names already given, but the disk still has to be asked about the next one.
    for (const char* name : {"image001.png", "image001.png", "other.txt", "image001.png", "image001.png", "new"}) {
        SCOPED_TRACE(name);
        const std::string plain = mime::UniqueName(name, onDisk);
        EXPECT_EQ(names.Take(name, onDisk), plain);
        // Neither call creates a file, so the name is entered here, and only after both were
        // asked, as they must see the same disk.
        disk.insert(plain);
    }
    EXPECT_TRUE(disk.count("image001_4.png")) << "image001_2.png was there: skipped";
    const std::string full(mime::kMaxFileName, 'x');
    taken.insert(full);
    // The number needs two characters, so the name gives up two of its own to stay at the limit.
    const std::string numbered = mime::UniqueName(full, isTaken);
    EXPECT_EQ(numbered.size(), mime::kMaxFileName);
    EXPECT_TRUE(numbered.ends_with("x_1"));
}

// Records what the walker tells, as one text per event.
class Recorder : public mime::PartHandler {
public:
    void PartHeaderStart() override { events.push_back("header"); }
    void PartHeaderLine(const std::string& line) override { events.push_back("h:" + line); }
    void BodyStart() override { events.push_back("body"); }
    void BodyLine(std::string& line) override { events.push_back("b:" + line); }
    void BodyEnd() override { events.push_back("end"); }
    std::vector<std::string> events;
};

// Takes the lines by value, as BodyLine hands the handler a line it may change. Finish has to come
// after the last line: it closes a body that is still open, and a body without any delimiter is
// told by then at the latest.
std::vector<std::string> Walk(const std::string& boundary, std::vector<std::string> lines)
{
    Recorder recorder;
    mime::PartWalker walker(boundary, recorder);
    for (auto& line : lines)
        walker.Feed(line);
    walker.Finish();
    return recorder.events;
}

TEST(MimeParts, WalkingAMultipartBody)
{
    using V = std::vector<std::string>;
    // Preamble and epilogue are not told to the handler, a delimiter in the epilogue included. The
    // empty line before the second delimiter is still a body line.
    EXPECT_EQ(Walk("XYZ", {"preamble", "--XYZ", "Content-Type: text/plain", "", "hello", "", "--XYZ",
                           "Content-Transfer-Encoding: base64", "", "YWJj", "--XYZ--", "epilogue", "--XYZ"}),
              (V{"header", "h:Content-Type: text/plain", "body", "b:hello", "b:", "end", "header",
                 "h:Content-Transfer-Encoding: base64", "body", "b:YWJj", "end"}));
    // Lines before the first delimiter are held back until it is clear whether one comes; here
    // none does, so they are handed out as the body.
    EXPECT_EQ(Walk("XYZ", {"no", "delimiter", "at all"}), (V{"body", "b:no", "b:delimiter", "b:at all", "end"}))
        << "a boundary that never appears: the body is text";
    EXPECT_EQ(Walk("", {"--XYZ", "text"}), (V{"body", "b:--XYZ", "b:text", "end"})) << "no boundary: the body is text";
    // The body has no line but starts and ends all the same, so a handler can rely on the pair.
    EXPECT_EQ(Walk("XYZ", {"--XYZ", "Content-Type: text/plain"}),
              (V{"header", "h:Content-Type: text/plain", "body", "end"}))
        << "a part header that runs to the end";
    EXPECT_EQ(Walk("XYZ", {"--XYZ", "", "a", "--XYZ", "", "b"}),
              (V{"header", "body", "b:a", "end", "header", "body", "b:b", "end"}))
        << "no closing delimiter";
    EXPECT_EQ(Walk("XYZ", {"--XYZ", "", "a", "--XYZ"}), (V{"header", "body", "b:a", "end"}))
        << "a delimiter as the last line opens no part";
    EXPECT_EQ(Walk("XYZ", {"--XYZ--", "", "a"}), V{}) << "a closing delimiter first: no part at all";

    // A preamble is not kept beyond its bound: it becomes the first body.
    const std::string piece(64 * 1024, 'p');
    // One piece more than fits into the bound, also where the division leaves no rest.
    V lines(mime::kMaxPreamble / piece.size() + 1, piece);
    for (const char* line : {"--XYZ", "", "part", "--XYZ--"})
        lines.push_back(line);
    V expected{"body"};
    for (std::size_t i = 0; i + 4 < lines.size(); ++i)
        expected.push_back("b:" + piece);
    for (const char* event : {"end", "header", "body", "b:part", "end"})
        expected.push_back(event);
    // The delimiter is still seen after the overflow and ends the body that the preamble became.
    EXPECT_EQ(Walk("XYZ", lines), expected);
}

TEST(MimeParts, DelimitersAreWholeLinesAsRfc2046SaysAndBoundariesMayEndInDashes)
{
    using enum mime::Delimiter;
    struct Case {
        const char* line;
        const char* boundary;
        mime::Delimiter kind;
    };
    // A closing delimiter has two dashes after the whole boundary. The long boundary ends in three
    // dashes of its own, which say nothing; two more make it closing. Blanks and tabs may follow,
    // any other text makes it an ordinary line. An empty boundary does not match even a bare "--".
    const Case cases[] = {
        {"--XYZ", "XYZ", Part},
        {"--XYZ--", "XYZ", Closing},
        {"--XYZ \t", "XYZ", Part},
        {"--XYZ-- ", "XYZ", Closing},
        {"--XYZabc", "XYZ", None},
        {"--XYZ--x", "XYZ", None},
        {"> --XYZ", "XYZ", None},
        {"see --XYZ-- above", "XYZ", None},
        {"XYZ", "XYZ", None},
        {"-XYZ", "XYZ", None},
        {"------=_NextPart_000_---", "----=_NextPart_000_---", Part},
        {"------=_NextPart_000_-----", "----=_NextPart_000_---", Closing},
        {"--", "", None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(mime::DelimiterKind(c.line, c.boundary), c.kind);
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(
        Walk("----=_NextPart_000_---",
             {"------=_NextPart_000_---", "", "text", "> ------=_NextPart_000_--- quoted", "------=_NextPart_000_---",
              "Content-Transfer-Encoding: base64", "", "YWJj", "------=_NextPart_000_-----", "epilogue"}),
        (V{"header", "body", "b:text", "b:> ------=_NextPart_000_--- quoted", "end", "header",
           "h:Content-Transfer-Encoding: base64", "body", "b:YWJj", "end"}))
        << "the dashes of the boundary do not close it, a quoted delimiter is text";
}

} // namespace
