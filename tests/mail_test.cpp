// The reading a mail program gives a message, against what Python's email
// reads from the same bytes: everyday shapes written by Python and literal
// fixtures after Thunderbird's and Outlook's, decoded header fields, the body
// text, and every attachment with its name and exact bytes, listed without a
// folder and saved into one.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "app/mail/HeaderText.h"
#include "app/mail/HtmlText.h"
#include "app/mail/Reading.h"
#include "app/mail/Spool.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;
using testing_support::TempFolder;

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> FilesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A message in a spool, as the tool reads it.
struct Spooled {
    explicit Spooled(const std::string& bytes) { spool.Append(bytes); }
    // Declare it before the Reading made from its descriptor: locals go in reverse order, so the
    // spool then outlives the reading.
    mail::Spool spool;
};

std::vector<std::string> BodyOf(const mail::Reading& reading)
{
    std::vector<std::string> lines;
    reading.BodyLines([&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

class Shapes : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One run of the script serves the whole suite. It leaves two files per shape in the
        // folder, the message as .eml and what Python reads from it as .json.
        shapes = std::make_unique<TempFolder>("nostrel-shapes");
        const std::string command =
            "/usr/bin/python3 '" NOSTREL_SOURCE_DIR "/tests/support/mail_shapes.py' '" + shapes->Path().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() { shapes.reset(); }
    static std::unique_ptr<TempFolder> shapes;
};
std::unique_ptr<TempFolder> Shapes::shapes;

TEST_F(Shapes, ReadAsPythonsEmailReadsThem)
{
    std::size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(shapes->Path())) {
        if (entry.path().extension() != ".json")
            continue;
        ++seen;
        const std::string shape = entry.path().stem().string();
        SCOPED_TRACE(shape);
        QFile file(QString::fromStdString(entry.path().string()));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QJsonObject expected = QJsonDocument::fromJson(file.readAll()).object();
        const std::string raw = ReadFile(fs::path(shapes->Path()) / (shape + ".eml"));
        Spooled message(raw);
        const mail::Reading reading(message.spool.Fd());

        EXPECT_EQ(reading.From(), expected["from"].toString().toStdString());
        EXPECT_EQ(reading.Subject(), expected["subject"].toString().toStdString());
        EXPECT_EQ(reading.ContentType(), expected["content_type"].toString().toStdString());
        std::vector<std::string> body;
        for (const auto& line : expected["body"].toArray())
            body.push_back(line.toString().toStdString());
        EXPECT_EQ(BodyOf(reading), body) << expected["body_note"].toString().toStdString();

        struct Expected {
            std::string name, type, bytes;
        };
        std::vector<Expected> attachments;
        for (const auto& a : expected["attachments"].toArray()) {
            const QJsonObject o = a.toObject();
            attachments.push_back({o["name"].toString().toStdString(), o["content_type"].toString().toStdString(),
                                   QByteArray::fromBase64(o["payload"].toString().toLatin1()).toStdString()});
        }
        // Listed without a folder: nothing is written anywhere.
        const auto listed = reading.Attachments(std::nullopt);
        // The sizes are asserted first because the loop indexes both lists by position; the order
        // of the attachments is checked with that.
        ASSERT_EQ(listed.size(), attachments.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(listed[i].name, attachments[i].name);
            EXPECT_EQ(listed[i].contentType, attachments[i].type);
            EXPECT_EQ(listed[i].bytes, attachments[i].bytes.size());
            EXPECT_FALSE(listed[i].path);
        }
        // Saved: exactly the payloads, under the same names.
        const TempFolder folder("nostrel-saved");
        // The same Reading is asked again after the body and the listing, so no call may use the
        // message up.
        const auto saved = reading.Attachments(folder.Path().string());
        ASSERT_EQ(saved.size(), attachments.size());
        std::set<std::string> names;
        for (std::size_t i = 0; i < saved.size(); ++i) {
            EXPECT_EQ(saved[i].name, attachments[i].name);
            ASSERT_TRUE(saved[i].path);
            EXPECT_EQ(*saved[i].path, (folder.Path() / attachments[i].name).string());
            EXPECT_EQ(ReadFile(*saved[i].path), attachments[i].bytes) << attachments[i].name;
            names.insert(attachments[i].name);
        }
        EXPECT_EQ(FilesIn(folder.Path()), names);
    }
    // Without this the test would pass on an empty folder, where the loop checks nothing.
    EXPECT_GT(seen, 0u);
}

} // namespace

TEST(HeaderText, DecodedAsAMailProgramShowsIt)
{
    // One literal below is in two pieces because a hex escape takes every hex digit after it:
    // "\x9fe" would be a single escape.
    struct Case {
        const char* raw;
        const char* text;
        // What DecodedAddresses gives, which must still read as a list of addresses. A decoded
        // comma, as in Dupont, Jérôme, would split one address into two, so that name gets quotes;
        // a name such as Änn needs none and loses the ones it came with.
        const char* addresses;
    };
    // A fold loses its line end and keeps the blank or tab after it. A word in an unknown
    // encoding, X here, stays as it came. The blank goes only between two encoded words, not
    // between an encoded word and plain text.
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"=?UTF-8?B?w4Rubg==?= <ann@example.org>", "Änn <ann@example.org>", "Änn <ann@example.org>"},
        {"=?iso-8859-1?q?Gr=FC=DFe_Dir?=", "Grüße Dir", "Grüße Dir"},
        {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab", "ab"}, // the blank between two words goes
        {"x =?UTF-8?Q?a?= y", "x a y", "x a y"},
        {"folded\r\n line\r\n\tand more", "folded line\tand more", "folded line\tand more"},
        {"=?utf-8?q?Dupont=2C_J=C3=A9r=C3=B4me?= <j@example.org>", "Dupont, Jérôme <j@example.org>",
         "\"Dupont, Jérôme\" <j@example.org>"},
        {"\"=?utf-8?B?w4Rubg==?=\" <ann@example.org>", "\"Änn\" <ann@example.org>", "Änn <ann@example.org>"},
        {"=?UTF-8?X?a?=", "=?UTF-8?X?a?=", "=?UTF-8?X?a?="},
        {"caf\xe9 \x80", "café €", "café €"}, // 8-bit, not UTF-8: windows-1252
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         "Grüße", "Grüße"},
        {"a <x@example.org>, =?UTF-8?Q?B=C3=A9?= <y@example.org>", "a <x@example.org>, Bé <y@example.org>",
         "a <x@example.org>, Bé <y@example.org>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(mail::DecodedText(c.raw), c.text);
        EXPECT_EQ(mail::DecodedAddresses(c.raw), c.addresses);
    }
}

TEST(HtmlText, MarkupRemovedFedInAnyPieces)
{
    struct Case {
        const char* html;
        std::vector<std::string> lines;
    };
    // A tag that ends a block ends the line, empty blocks give no line, and table cells are parted
    // by one blank. Unknown entities and a lone & stay as text. The < inside the script must not
    // open a tag.
    const Case cases[] = {
        {"<p>one</p><p>two</p>", {"one", "two"}},
        {"a<br>b<BR/>c", {"a", "b", "c"}},
        {"  lots \n of\t\tblanks  ", {"lots of blanks"}},
        {"<style>p { color: red }</style><script>if (a < b) x();</script>shown", {"shown"}},
        {"<!-- a <b>comment</b> -->after", {"after"}},
        {"&amp; &lt;tag&gt; &#233;&#xE9; &eacute; &nosuch; & alone", {"& <tag> éé é &nosuch; & alone"}},
        {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", {"a b", "c"}},
        {"<p>x</p><p></p><p></p><div>y</div>", {"x", "y"}},
        {"<a href=\"http://example.org/?a=1&b=2\">link</a> text", {"link text"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        // Pieces of one and three bytes cut tags, entities and comment marks apart, so the state
        // has to last from one Feed to the next: &#xE9; arrives in six calls when fed by single
        // bytes.
        for (const std::size_t piece : {std::size_t(1), std::size_t(3), std::string_view(c.html).size()}) {
            std::vector<std::string> lines;
            mail::HtmlText html([&](std::string_view line) { lines.emplace_back(line); });
            const std::string_view all(c.html);
            for (std::size_t at = 0; at < all.size(); at += piece)
                html.Feed(all.substr(at, piece));
            // The last line may have no tag after it to end it, as c in the second case, so it can
            // only be known as complete here.
            html.Finish();
            EXPECT_EQ(lines, c.lines) << "in pieces of " << piece;
        }
    }
}

namespace saving {

// A message with one attachment per name, each holding its name's text, or
// the last one payload when one is given.
std::string WithAttachments(const std::vector<std::string>& names, const std::string& payload = {})
{
    std::string m =
        "From: a@example.org\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nbody\r\n";
    for (const auto& name : names)
        m += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + name +
             "\"\r\n\r\n" + (payload.empty() || &name != &names.back() ? name : payload) + "\r\n";
    return m + "--b--\r\n";
}

} // namespace saving

TEST(Saving, NeverOutsideTheFolderNorOverAFile)
{
    const TempFolder root("nostrel-save");
    // A folder inside another one, so that a file written beside it shows in the last check.
    const fs::path folder = root.Path() / "in";
    fs::create_directory(folder);
    {
        std::ofstream(folder / "kept.txt") << "the user's";
    }
    // The link points to a file that does not exist. A check that follows links would call the
    // name free, and writing through it would create outside.txt beside the folder.
    fs::create_symlink(root.Path() / "outside.txt", folder / "link.txt");
    // The path's backslashes are doubled twice, once for C++ and once for the quoted string of the
    // header, where a backslash escapes the next character.
    Spooled message(saving::WithAttachments(
        {"kept.txt", "link.txt", "../../escape.txt", "C:\\\\Windows\\\\evil.dll", "..", "kept.txt", "caf\xe9.txt"}));
    const mail::Reading reading(message.spool.Fd());
    const auto saved = reading.Attachments(folder.string());
    std::vector<std::string> names;
    for (const auto& a : saved)
        names.push_back(a.name);
    // The second kept.txt gets 2 because the first one has just been saved as 1. The name ".."
    // leaves nothing to save under, so it becomes part6: the fifth attachment, and the sixth part
    // counting the body text.
    EXPECT_EQ(names, (std::vector<std::string>{"kept_1.txt", "link_1.txt", "escape.txt", "evil.dll", "part6",
                                               "kept_2.txt", "caf\xc3\xa9.txt"}));
    EXPECT_TRUE(fs::exists(folder / "caf\xc3\xa9.txt")) << "a name in 8-bit bytes: shown, listed and saved as UTF-8";
    EXPECT_EQ(ReadFile(folder / "kept.txt"), "the user's");
    EXPECT_EQ(ReadFile(folder / "kept_1.txt"), "kept.txt");
    EXPECT_FALSE(fs::exists(root.Path() / "outside.txt"));
    EXPECT_EQ(FilesIn(root.Path()), (std::set<std::string>{"in"}));
}

TEST(Saving, APartThatCannotBeWrittenWholeIsRemoved)
{
    const TempFolder folder("nostrel-full");
    // Spooled before the limit is lowered, because the limit holds for every file the process
    // writes, the spool included.
    Spooled message(saving::WithAttachments({"small.bin", "large.bin"}, std::string(64 * 1024, 'x')));
    const mail::Reading reading(message.spool.Fd());
    // A file size limit stands in for a full disk: writes beyond it fail.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Left alone, this signal ends the process at the first write over the limit; ignored, the
    // write fails with an error that can be reported.
    const auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit goes down: the hard one stays, so the old value can be set again without
    // privileges.
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Not an ASSERT, so that the limit and the signal, which hold for the whole process, are put
    // back even if this check fails.
    EXPECT_THROW(reading.Attachments(folder.Path().string()), std::system_error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldSignal);
    // What was saved before the failure stays, as a cut retrieval's does.
    EXPECT_EQ(FilesIn(folder.Path()), std::set<std::string>{"small.bin"});
}

TEST(Saving, LongNamesStayWithinTheLongestFileName)
{
    const std::string longName(300, 'n');
    const std::string message =
        "Subject: long\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
        "--b\r\nContent-Type: application/pdf; name=\"" +
        longName +
        ".pdf\"\r\n\r\npdf\r\n"
        "--b\r\nContent-Type: message/rfc822; name=\"" +
        longName +
        "\"\r\n\r\n"
        "Subject: inner\r\n\r\ninner\r\n--b--\r\n";
    Spooled spooled(message);
    const mail::Reading reading(spooled.spool.Fd());
    const TempFolder folder("nostrel-long");
    const auto saved = reading.Attachments(folder.Path().string());
    ASSERT_EQ(saved.size(), 2u);
    // 304 bytes come down to 255, and the cut falls before the ending: 251 letters and the four
    // characters of .pdf. The attached message has no ending in its name, so room is made for the
    // .eml it gets.
    EXPECT_EQ(saved[0].name, std::string(251, 'n') + ".pdf");
    EXPECT_EQ(saved[1].name, std::string(251, 'n') + ".eml");
    // The line end before the delimiter belongs to the delimiter.
    EXPECT_EQ(ReadFile(folder.Path() / saved[1].name), "Subject: inner\r\n\r\ninner");
}

TEST(Spool, PrivateAndNamelessAndReadFromItsStart)
{
    const TempFolder folder("nostrel-spool");
    mail::Spool spool(folder.Path().string());
    struct stat info {};
    ASSERT_EQ(::fstat(spool.Fd(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The descriptor is open and yet no name is in the folder, so the system drops the file with
    // its last descriptor, also after a crash.
    EXPECT_TRUE(FilesIn(folder.Path()).empty());
    spool.Append("Subject: spooled\r\n\r\nbody\r\n");
    // There is no seek between the append and the reading: the Reading has to begin at the first
    // byte by itself.
    const mail::Reading reading(spool.Fd());
    EXPECT_EQ(reading.Subject(), "spooled");
    EXPECT_EQ(BodyOf(reading), std::vector<std::string>{"body"});
}
