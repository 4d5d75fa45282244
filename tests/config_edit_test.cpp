// Editing a configuration file in place, without a window (the accounts
// library and QtCore only): every line a change does not touch comes back
// byte for byte, each kind of line and line end, a byte-order mark,
// Config.cod, and the file replaced whole with its mode.
#include "app/accounts/ConfigEdit.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/StringList.h"
#include "tests/support/TempFolder.h"

namespace {

using accounts::ConfigText;
using accounts::EEdit;

// The three bytes of the UTF-8 byte-order mark, held as a std::string so that kBom + "..." joins
// text; two plain literals cannot be added with +.
const std::string kBom = "\xEF\xBB\xBF";

// Nothing is edited here, so a difference can only come from taking the text apart and joining it
// again. Each line has to keep its own end: in "Host01=a\rPort01=110\n\rLogin01=b\n" three
// different ends follow one another, and a single end chosen for the whole text would fail.
TEST(ConfigText, EveryTextComesBackByteForByte)
{
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"CR LF", "Host01=a\r\nPort01=110\r\n"},
        {"LF", "Host01=a\nPort01=110\n"},
        {"bare CR and LF CR", "Host01=a\rPort01=110\n\rLogin01=b\n"},
        {"no end on the last line", "Host01=a\r\nPort01=110"},
        {"blank lines of each end", "\r\n\n\r\n\rHost01=a\n"},
        {"comments, a lone blank, unknown keys", "; mine\r\n \r\nColour01=red\r\nhost01=lower\r\n"},
        {"byte-order mark", kBom + "Host01=a\r\n"},
        {"a line longer than the loader reads", "Login01=" + std::string(5000, 'x') + "\n"},
        {"CR LF CR", "Host01=a\r\n\rPort01=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ConfigText(c.text).Bytes(), c.text);
    }
}

TEST(ConfigText, LinesAreTheLoadersLines)
{
    // The text mixes CR LF, a CR right after it, LF CR and LF. Its last line is 8 + 5000 = 5008
    // characters, over the limit of 4096 used below, so both splitters have to treat an overlong
    // line alike.
    const std::string text = kBom + "Host01=a\r\n\rPort01=110\n\r;x\nLogin01=" + std::string(5000, 'y');
    // The mark is cut from the expected side only: Lines() must leave it out although Bytes()
    // keeps it.
    std::string bytes = text.substr(kBom.size());
    EXPECT_EQ(ConfigText(text).Lines(), platform::SplitLines(bytes, {.lfCrIsOneBreak = true, .maxLineLength = 4096}));
}

// One change each: only the line it names changes, or one line is added
// right after the account's last one.
TEST(ConfigText, ASetTouchesOnlyItsLine)
{
    // Accounts are matched by the number's value, and a changed line keeps its spelling: $A is 10,
    // so setting Host of account 10 turns "Host$A=j" into "Host$A=b". A new line is written with
    // two digits, as in Host03.
    const struct {
        const char* why;
        std::string before;
        int account;
        const char* key;
        const char* value;
        std::string after;
    } cases[] = {
        {"value changed, CR LF kept", "; a\r\nHost01=old\r\nPort01=110\r\n", 1, "Host", "new",
         "; a\r\nHost01=new\r\nPort01=110\r\n"},
        {"the line that counts is the last", "Host01=one\nHost02=x\nHost01=two\n", 1, "Host", "three",
         "Host01=one\nHost02=x\nHost01=three\n"},
        {"a value with '=' is replaced whole", "Password01=a=b=c\n", 1, "Password", "d=e", "Password01=d=e\n"},
        {"new key after the account's last line", "Host01=a\r\n;between\r\nPort01=110\r\nHost02=b\r\n", 1, "Login",
         "ann", "Host01=a\r\n;between\r\nPort01=110\r\nLogin01=ann\r\nHost02=b\r\n"},
        {"new key takes the end of the line it follows", "Host01=a\nPort01=1\r\nHost02=b\n", 1, "Login", "x",
         "Host01=a\nPort01=1\r\nLogin01=x\r\nHost02=b\n"},
        {"new account at the end", "Timer00=60\r\nHost01=a\r\n", 3, "Host", "c",
         "Timer00=60\r\nHost01=a\r\nHost03=c\r\n"},
        {"last line without an end stays so", "Host01=a\nPort01=1", 1, "Login", "x", "Host01=a\nPort01=1\nLogin01=x"},
        {"empty file", "", 1, "Host", "a", "Host01=a\n"},
        {"byte-order mark kept", kBom + "Host01=a\r\n", 1, "Host", "b", kBom + "Host01=b\r\n"},
        {"other case is another key", "host01=a\n", 1, "Host", "b", "host01=a\nHost01=b\n"},
        {"account 10", "Host10=a\n", 10, "Port", "995", "Host10=a\nPort10=995\n"},
        {"number written ' 1' or '$A' is the same account", "Host 1=a\nHost$A=j\n", 10, "Host", "b",
         "Host 1=a\nHost$A=b\n"},
        {"empty value removes", "Host01=a\nSecurity01=tls\nPort01=1\n", 1, "Security", "", "Host01=a\nPort01=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ConfigText text(c.before);
        // A key the account lacks becomes a new line with the end of the line it follows, so
        // Login01 after "Port01=1\r\n" gets CR LF among LF lines. After a last line without an
        // end, that line gains "\n" and the new one goes without.
        text.Set(c.account, c.key, c.value);
        EXPECT_EQ(text.Bytes(), c.after);
        const auto value = text.Value(c.account, c.key);
        // An empty string asks for removal. Value() must then hold nothing at all, which is
        // different from holding an empty text.
        if (*c.value)
            EXPECT_EQ(value, std::optional<std::string>(c.value));
        else
            EXPECT_FALSE(value.has_value());
    }
}

TEST(ConfigText, RemovingTakesOnlyTheAccountsLines)
{
    // Port01 stands twice, with another account's line between. Remove has to take both, 110 and
    // 995, where Set would change only the later one; otherwise the earlier value would come back
    // into force.
    const std::string before = "; one\r\nHost01=a\r\nPort01=110\r\nHost02=b\r\nPort01=995\r\nColour01=red\n";
    ConfigText port(before);
    port.Remove(1, "Port");
    EXPECT_EQ(port.Bytes(), "; one\r\nHost01=a\r\nHost02=b\r\nColour01=red\n");
    // A fresh copy of the same text, so the removal above has no part in this result.
    ConfigText whole(before);
    whole.RemoveAccount(1);
    EXPECT_EQ(whole.Bytes(), "; one\r\nHost02=b\r\n") << "comments stay, unknown keys of the account go";
}

// Set has to check the value before it alters the text: after each refusal the bytes are compared
// with the starting text, so a half-made change would show.
TEST(ConfigText, BadValuesAreRefusedAndChangeNothing)
{
    const struct {
        const char* key;
        // A std::string rather than a C string, because one value holds a NUL: built with its
        // length of 3, "a\0b" keeps all three bytes, while a C string would end after the "a". The
        // value with CR LF would otherwise add a Password01 line of its own.
        std::string value;
        const char* reason;
    } cases[] = {
        {"Port", "0", "1-65535"},
        {"Port", "65536", "1-65535"},
        {"Port", "110 ", "1-65535"},
        {"Port", "-1", "1-65535"},
        {"Security", "ssl", "none of tls, starttls or none"},
        {"TlsFingerprint", "sha256:abc", "64 hexadecimal"},
        {"Timer", "1.5", "whole number"},
        {"Keyring", "yes", "neither 1 nor 0"},
        {"Host", "a\r\nPassword01=x", "CR, LF or NUL"},
        {"Login", std::string("a\0b", 3), "CR, LF or NUL"},
        {"Host", std::string(5000, 'h'), "longer than a line"},
        {"Colour", "red", "unknown key"},
    };
    const std::string before = "Host01=a\r\nPort01=110\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        ConfigText text(before);
        try {
            text.Set(1, c.key, c.value);
            // This records a failure without leaving the test, so the comparison of the bytes
            // below still runs and the remaining cases are tried.
            ADD_FAILURE() << "accepted";
        } catch (const EEdit& e) {
            // Only a fragment of the message is compared, so its wording may change around it; a
            // mismatch prints the whole message.
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        EXPECT_EQ(text.Bytes(), before);
    }
    // CheckValue applies the rules without a text to edit. 1 and 65535 are the two ends of the
    // port range, next to the refused 0 and 65536.
    for (const char* good : {"1", "65535", "995"})
        EXPECT_NO_THROW(accounts::CheckValue("Port", good));
    // The security words are accepted in either letter case, and so are the prefix and digits of
    // the fingerprint below.
    for (const char* good : {"TLS", "starttls", "None"})
        EXPECT_NO_THROW(accounts::CheckValue("Security", good));
    EXPECT_NO_THROW(accounts::CheckValue("TlsFingerprint", "SHA256:" + std::string(64, 'A')));
    EXPECT_NO_THROW(accounts::CheckValue("Timer", "0"));
}

std::string ReadAll(const std::filesystem::path& path)
{
    return platform::ReadFileBytes(path.string());
}

// Binary mode keeps CR LF as written. The stream is a temporary, so it is flushed and closed at
// the end of the statement and the file is complete before the next step opens it.
void WriteAll(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ConfigFile, SavedWholeWithItsModeAndLoads)
{
    testing_support::TempFolder folder("nostrel-edit");
    const auto path = folder.Path() / "Config.ini";
    WriteAll(path, kBom + "; mine\r\nHost01=old\r\nPort01=110\r\nLogin01=ann\r\nPassword01=pw\r\nColour01=red\r\n");
    ::chmod(path.c_str(), 0640);
    // The flag is false for a plain Config.ini and true for an enciphered Config.cod; the plain
    // file is opened with an empty word.
    const accounts::ConfigFile file{path.string(), false};

    // The changes below act on the document in memory. The file stays as it was until Save.
    auto document = accounts::OpenForEdit(file, "");
    document.text.Set(1, "Host", "pop.example.org");
    document.text.Set(1, "Security", "tls");
    accounts::Save(document);

    // Security01 lands after Colour01: a line with an unknown key still belongs to account 1 by
    // its number, so it counts as the account's last line.
    EXPECT_EQ(ReadAll(path), kBom +
                                 "; mine\r\nHost01=pop.example.org\r\nPort01=110\r\nLogin01=ann\r\nPassword01=pw\r\n"
                                 "Colour01=red\r\nSecurity01=tls\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permissions. A newly created file gets
    // 0600, as the next test shows, so 0640 here means the old file's mode was carried over to its
    // replacement.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1) << "no temporary left";
    const auto loaded = accounts::Load(file, "");
    // An ASSERT, because the lines below index into accounts and make sense only after a complete
    // load.
    ASSERT_FALSE(loaded.Stopped());
    EXPECT_EQ(loaded.accounts[1].host, "pop.example.org");
    EXPECT_EQ(loaded.accounts[1].security, accounts::Security::Tls);
    EXPECT_TRUE(loaded.accounts[1].enabled);
}

TEST(ConfigFile, ANewFileIsTheOwnersOnly)
{
    testing_support::TempFolder folder("nostrel-edit");
    const accounts::ConfigFile file{(folder.Path() / "Config.ini").string(), false};
    // The path does not exist yet. Opening it is no error and gives an empty document, and Save
    // creates the file.
    auto document = accounts::OpenForEdit(file, "");
    document.text.Set(1, "Host", "a");
    accounts::Save(document);
    struct stat st {};
    ASSERT_EQ(::stat(file.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // With no line to copy an end from, the first line gets LF.
    EXPECT_EQ(ReadAll(file.path), "Host01=a\n");
}

TEST(ConfigFile, NeitherThroughASymlinkNorAFileThatDoesNotLoad)
{
    testing_support::TempFolder folder("nostrel-edit");
    const auto real = folder.Path() / "real.ini";
    const auto link = folder.Path() / "Config.ini";
    WriteAll(real, "Host01=a\n");
    std::filesystem::create_symlink(real, link);
    // Opening through the link works, since reading harms nothing; it is Save that has to refuse.
    auto document = accounts::OpenForEdit({link.string(), false}, "");
    document.text.Set(1, "Host", "b");
    EXPECT_THROW(accounts::Save(document), EEdit);
    EXPECT_EQ(ReadAll(real), "Host01=a\n");
    // Replacing the file at the link's own path would leave an ordinary file there and real.ini
    // untouched, so the content check alone would not notice it.
    EXPECT_TRUE(std::filesystem::is_symlink(link));

    const auto bad = folder.Path() / "bad.ini";
    // 99999 is above 65535, so the second line does not load. The refusal comes at opening, before
    // any edit, and has to name that line.
    WriteAll(bad, "Host01=a\nPort01=99999\n");
    try {
        accounts::OpenForEdit({bad.string(), false}, "");
        ADD_FAILURE() << "opened";
    } catch (const EEdit& e) {
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
}

// Builds the expected bytes of a Config.cod. EncipherConfigLines ends its lines with CR LF, and
// each of these is exchanged for the wanted end.
std::string Encipher(const std::vector<std::string>& lines, const std::string& word, const std::string& end)
{
    TStringList list;
    for (const auto& line : lines)
        list.Add(line);
    std::string out = kod::EncipherConfigLines(list, word);
    // The search goes on behind the end just put in, so an end that itself holds CR LF is not
    // found again. With "\n", "ab\r\ncd\r\n" is changed at 2, then searched from 3.
    for (std::size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at + end.size()))
        out.replace(at, 2, end);
    return out;
}

TEST(ConfigFile, ConfigCodKeepsItsDecipheredLinesAndLineEnds)
{
    testing_support::TempFolder folder("nostrel-edit");
    const auto path = folder.Path() / "Config.cod";
    // The byte-order mark is part of the first line before enciphering, so in the file it is
    // enciphered like the rest. The LF ends are outside the cipher and must survive the save too.
    const std::vector<std::string> before = {kBom + "; mine",  "",        "Host01=old", "Port01=110", "Login01=ann",
                                             "Password01=p=w", "Host02=b"};
    WriteAll(path, Encipher(before, "word", "\n"));
    const accounts::ConfigFile file{path.string(), true};

    EXPECT_THROW(accounts::OpenForEdit(file, "wrong secret"), EEdit) << "a wrong word gives lines that do not load";
    auto document = accounts::OpenForEdit(file, "word");
    // The key runs on from line to line, so a longer host shifts it for all the text behind. Every
    // later line has to be enciphered anew, even those whose plain text stays the same.
    document.text.Set(1, "Host", "a much longer host name than before");
    document.text.Set(1, "Security", "starttls");
    accounts::Save(document);

    const std::vector<std::string> after = {kBom + "; mine",
                                            "",
                                            "Host01=a much longer host name than before",
                                            "Port01=110",
                                            "Login01=ann",
                                            "Password01=p=w",
                                            "Security01=starttls",
                                            "Host02=b"};
    EXPECT_EQ(ReadAll(path), Encipher(after, "word", "\n"));
    const auto loaded = accounts::Load(file, "word");
    ASSERT_FALSE(loaded.Stopped());
    EXPECT_EQ(loaded.accounts[1].host, "a much longer host name than before");
    EXPECT_EQ(loaded.accounts[1].password, "p=w");
    EXPECT_EQ(loaded.accounts[1].security, accounts::Security::StartTls);
}

} // namespace
