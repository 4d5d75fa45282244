// The configuration file turned into accounts, without a window (this suite
// links the accounts library and QtCore only): the line that stops a load,
// values holding "=", a byte-order mark, ports, injected line ends in a
// deciphered file, the security keys, and where the file is looked for.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/accounts/Configuration.h"
#include "platform/StringList.h"

namespace {

using accounts::Security;

std::vector<std::string> Lines(const std::string& text)
{
    return platform::SplitLines(text);
}

const std::string kAccount1 = "Host01=pop.example.org\nPort01=110\nLogin01=ann\nPassword01=secret\n";

// Three slots show three outcomes. Account 1 has the four values; account 2 has an empty
// `Port02=`, which is skipped rather than treated as an error, so the port stays unwritten; slot 0
// accepts `Host00` but takes no part in checking.
TEST(Accounts, ACompleteAccountIsEnabledAndOthersAreNot)
{
    const auto config = accounts::ParseLines(Lines("Timer00=45\n" + kAccount1 +
                                                   "Host02=x\nPort02=\nLogin02=b\n"
                                                   "Password02=p\nHost00=zero\n"));
    ASSERT_FALSE(config.Stopped());
    const auto& one = config.accounts[1];
    EXPECT_TRUE(one.enabled);
    EXPECT_EQ(one.host, "pop.example.org");
    EXPECT_EQ(one.port, 110);
    EXPECT_EQ(one.login, "ann");
    EXPECT_EQ(one.password, "secret");
    EXPECT_EQ(one.security, Security::Automatic);
    EXPECT_FALSE(config.accounts[2].enabled) << "an empty Port has no effect";
    EXPECT_FALSE(config.accounts[2].wrotePort);
    EXPECT_FALSE(config.accounts[0].enabled) << "slot 0 is never checked";
    EXPECT_TRUE(config.accounts[0].wroteHost);
    EXPECT_EQ(config.EnabledCount(), 1);
    // Fatal on purpose, because the next line dereferences the timer. `Timer00=45` is given in
    // seconds and held in milliseconds, hence 45000.
    ASSERT_TRUE(config.timer);
    EXPECT_EQ(config.timer->intervalMs, 45000);
    EXPECT_TRUE(config.notify);
    EXPECT_FALSE(accounts::ParseLines(Lines("Notify00=0\n")).notify);
    EXPECT_TRUE(one.name.empty());
    EXPECT_TRUE(config.onNewMail.empty());
    EXPECT_TRUE(config.mailProgram.empty());
}

TEST(Accounts, NamesAndTheCommandsOfTheWindow)
{
    const auto config = accounts::ParseLines(
        Lines(kAccount1 + "Name01=Work = mail\nName11=nobody\nOnNewMail00=notify-send \"New mail\"\n"
                          "MailProgram00=thunderbird -mail\n"));
    // The value begins after the first "=", so a later "=" and the blanks around it belong to the
    // name. `Name11` is beyond the last account, 10, and must not disturb account 1 or stop the
    // load.
    EXPECT_EQ(config.accounts[1].name, "Work = mail");
    EXPECT_TRUE(config.accounts[1].enabled) << "a name is not needed to check";
    EXPECT_EQ(config.onNewMail, "notify-send \"New mail\"") << "kept as written; the window splits it";
    EXPECT_EQ(config.mailProgram, "thunderbird -mail");
}

TEST(Accounts, TheLineThatStopsTheLoadIsNamedAndEarlierLinesStay)
{
    // `line` is a std::string and not a C string because one case holds a NUL, which would cut it
    // short. That case passes its length, 10, to keep the "b" after the NUL.
    struct Case {
        std::string line;
        const char* reason;
    };
    // The two characters before "=" are read as the account number, so `Timer=60` fails on "er".
    // Numbers accept "$" as a hexadecimal prefix: `$10000` is 65536, one above the limit, while a
    // decimal 10000 would have passed. Messages quote the value as written, so "$10000" is not
    // shown as 65536. A trailing blank is part of the value, which is why "110 " is no number.
    const Case cases[] = {
        {"Host2=x", "the account number has two digits: write `Host02=x`"},
        {"garbage",
         "the line has no '=': write a key, the account's two digits, '=' and the value "
         "(Host01=pop.example.org)"},
        {"[accounts]", "'[accounts]' is a section line, which this file does not have: remove it"},
        {"Host02 = localhost", "write `Host02=localhost` without blanks around '='"},
        {"Host02 =localhost", "write `Host02=localhost` without blanks around '='"},
        {"Timer=60", "the account number 'er' is not a valid integer value"},
        {"Port02=110 ", "the port '110 ' is not a valid integer value"},
        {"Port02=65646", "the port 65646 is outside 1-65535"}, // masked to 16 bits it would be 110
        {"Port02=0", "the port 0 is outside 1-65535"},
        {"Port02=-110", "the port -110 is outside 1-65535"},
        {"Port02=$10000", "the port $10000 is outside 1-65535"},
        {std::string("Host02=a\0b", 10), "the line holds a CR, LF or NUL character"},
        {"Password02=p\r\nDELE 1", "the line holds a CR, LF or NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> lines = Lines("Timer00=20\n" + kAccount1 + "Host02=two\n");
        // Pushed directly and not through `Lines`, which would split the case with CR LF inside
        // its password into two harmless-looking entries.
        lines.push_back(c.line);
        lines.push_back("Host03=never");
        const auto config = accounts::ParseLines(lines);
        ASSERT_TRUE(config.error);
        EXPECT_EQ(config.error->line, 7);
        EXPECT_EQ(config.error->reason, c.reason);
        EXPECT_EQ(accounts::ErrorText(*config.error), std::string("line 7: ") + c.reason);
        EXPECT_EQ(config.accounts[1].host, "pop.example.org");
        // Several cases are themselves `Host02` lines. The refused line must leave the earlier
        // value alone, so "two" survives.
        EXPECT_EQ(config.accounts[2].host, "two");
        EXPECT_EQ(config.accounts[3].host, "");
        EXPECT_EQ(config.EnabledCount(), 0) << "no account is enabled after a stop";
        EXPECT_EQ(config.timer->intervalMs, 20000);
    }
}

TEST(Accounts, ValuesMayHoldEqualsSigns)
{
    // Split at the last "=", this was account 12 and account 1 had no password.
    const auto config = accounts::ParseLines(Lines("Host01=h\nPort01=110\nLogin01=l\nPassword01=ab12=x\nHost02=a=b\n"));
    ASSERT_FALSE(config.Stopped());
    // Cutting at the last "=" would leave `Password01=ab12` as the key, whose final two characters
    // read as 12. Cutting at the first gives key `Password01` and value `ab12=x`.
    EXPECT_EQ(config.accounts[1].password, "ab12=x");
    EXPECT_TRUE(config.accounts[1].enabled);
    EXPECT_EQ(config.accounts[2].host, "a=b");
}

TEST(Accounts, SecurityAndFingerprintKeys)
{
    // Two colon-separated pairs in mixed case plus 60 zeros give 64 digits once the colons are
    // dropped. The stored form has no colons and is lower case, so "AB:cd:" becomes "abcd".
    const std::string hex = "AB:cd:" + std::string(60, '0');
    struct Case {
        std::string lines;
        Security security;
        std::string fingerprint;
        const char* problem; // empty: the account stays enabled
    };
    // An unknown security word leaves `Automatic` in place but records a problem, and a later
    // valid line clears that problem as well as setting the mode. An empty value returns to
    // `Automatic`. The refused fingerprints each break one condition: 63 digits, another hash
    // name, and 64 characters of which the last is "g".
    const Case cases[] = {
        {"", Security::Automatic, "", ""},
        {"Security01=tls\n", Security::Tls, "", ""},
        {"Security01=STARTTLS\n", Security::StartTls, "", ""},
        {"Security01=none\n", Security::None, "", ""},
        {"Security01=tls\nSecurity01=\n", Security::Automatic, "", ""},
        {"Security01=ssl\n", Security::Automatic, "", "line 5: the security 'ssl' is none of tls, starttls or none"},
        {"Security01=ssl\nSecurity01=starttls\n", Security::StartTls, "", ""}, // the later line wins
        {"TlsFingerprint01=sha256:" + hex + "\n", Security::Automatic, "abcd" + std::string(60, '0'), ""},
        {"TlsFingerprint01=SHA256:" + std::string(64, 'f') + "\n", Security::Automatic, std::string(64, 'f'), ""},
        {"TlsFingerprint01=sha256:" + std::string(63, 'f') + "\n", Security::Automatic, "",
         "line 5: the fingerprint is not sha256: followed by 64 hexadecimal digits"},
        {"TlsFingerprint01=sha1:" + std::string(64, 'f') + "\n", Security::Automatic, "",
         "line 5: the fingerprint is not sha256: followed by 64 hexadecimal digits"},
        {"TlsFingerprint01=sha256:" + std::string(63, 'f') + "g\n", Security::Automatic, "",
         "line 5: the fingerprint is not sha256: followed by 64 hexadecimal digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const auto config = accounts::ParseLines(Lines(kAccount1 + c.lines));
        ASSERT_FALSE(config.Stopped()) << "a bad security line fails its account, not the load";
        const auto& account = config.accounts[1];
        EXPECT_EQ(account.security, c.security);
        EXPECT_EQ(account.tlsFingerprint, c.fingerprint);
        EXPECT_EQ(account.problem, c.problem);
        // The account has its four values in each case, so a recorded problem is the one thing
        // that can disable it here.
        EXPECT_EQ(account.enabled, std::string(c.problem).empty());
    }
}

TEST(Accounts, TimerLinesOfAnAccountAreItsOwnPeriod)
{
    // An empty optional means that no such line was given, which differs from a period of 0:
    // `Timer03=0` must arrive as 0. Numbers outside 01 to 10, such as 11 and 99, set the common
    // period just as 00 does, and the last one wins: `Timer11=30` followed by `Timer00=15` gives
    // 15000.
    const struct {
        const char* lines;
        std::optional<std::int32_t> all; // the period of the others, ms
        std::optional<std::int32_t> third;
    } cases[] = {
        {"Timer00=45\n", 45000, std::nullopt},
        {"Timer03=20\n", std::nullopt, 20000},
        {"Timer03=0\n", std::nullopt, 0},
        {"Timer03=abc\n", std::nullopt, 60000}, // as Timer00's own rule
        {"Timer11=30\nTimer03=90\nTimer00=15\n", 15000, 90000},
        {"Timer99=30\n", 30000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const auto config = accounts::ParseLines(Lines(c.lines));
        EXPECT_EQ(config.timer ? std::optional<std::int32_t>(config.timer->intervalMs) : std::nullopt, c.all);
        EXPECT_EQ(config.accounts[3].timerMs, c.third);
        // The common period is not copied into the accounts, so an account without its own line
        // can still be told apart from one that has it.
        EXPECT_FALSE(config.accounts[1].timerMs.has_value());
    }
}

TEST(Accounts, AKeyringLineStandsForThePassword)
{
    const std::string noPassword = "Host01=pop.example.org\nPort01=110\nLogin01=ann\n";
    // Only the value 1 is shown to switch the keyring on; "yes" and 0 leave it off, and a later
    // line overrides an earlier one. With the keyring on, a missing password no longer disables
    // the account, but a missing login does.
    const struct {
        std::string lines;
        bool keyring;
        bool enabled;
        const char* password;
    } cases[] = {
        {noPassword, false, false, ""},
        {noPassword + "Keyring01=1\n", true, true, ""},
        {noPassword + "Keyring01=1\nKeyring01=0\n", false, false, ""},
        {noPassword + "Keyring01=yes\n", false, false, ""},
        {kAccount1 + "Keyring01=1\n", true, true, ""}, // the file's password is not used
        {kAccount1 + "Keyring01=0\n", false, true, "secret"},
        {"Host01=h\nPort01=110\nKeyring01=1\n", true, false, ""}, // no login, no entry
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const auto config = accounts::ParseLines(Lines(c.lines));
        const auto& account = config.accounts[1];
        EXPECT_EQ(account.keyring, c.keyring);
        EXPECT_EQ(account.enabled, c.enabled);
        // Also checks that a password written in the file is blanked when the keyring is chosen,
        // so "secret" remains only in the `Keyring01=0` case.
        EXPECT_EQ(account.password, c.password);
    }
}

// Gives each test two empty folders, "a" and "b", to search. The process id and test name in the
// path keep tests running at the same time from sharing files, and the tree is removed even after
// a fatal assertion.
class AccountFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir =
            std::filesystem::temp_directory_path() / ("nostrel-accounts-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir / "a");
        std::filesystem::create_directories(dir / "b");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Binary mode keeps byte-order marks and line ends as given. The stream is a temporary, so it
    // is flushed and closed when the statement ends and the file can be read straight away. An
    // existing file is replaced.
    void Write(const std::filesystem::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // The text is split first, so a value holding a line end cannot be made this way; the test for
    // deciphered line ends fills its own list. The result ends with a line end, so more text can
    // be appended as a new line.
    static std::string Cod(const std::string& plain, const std::string& word)
    {
        TStringList lines;
        for (auto& line : Lines(plain))
            lines.Add(line);
        return kod::EncipherConfigLines(lines, word);
    }

    // Goes through `Find` and then `Load`, so the file name decides whether the word is needed.
    // The check is EXPECT because gtest's fatal assertions cannot be used in a function returning
    // a value; when no file is found an empty configuration comes back.
    accounts::Configuration LoadFrom(const std::filesystem::path& folder, const std::string& word = "")
    {
        const auto file = accounts::Find({folder.string()});
        EXPECT_TRUE(file);
        return file ? accounts::Load(*file, word) : accounts::Configuration{};
    }

    std::filesystem::path dir;
};

TEST_F(AccountFiles, AByteOrderMarkIsNotPartOfTheFirstKey)
{
    Write(dir / "a/Config.ini", "\xEF\xBB\xBF" + kAccount1);
    EXPECT_EQ(LoadFrom(dir / "a").accounts[1].host, "pop.example.org");

    // A Config.ini written with a mark and then enciphered carries it inside.
    std::filesystem::remove(dir / "a/Config.ini");
    // Here the mark is enciphered as part of the first line, so it becomes visible only after
    // deciphering. Looking for it in the raw file bytes alone would leave it stuck to the `Host01`
    // key.
    Write(dir / "a/Config.cod", Cod("\xEF\xBB\xBF" + kAccount1, "w"));
    const auto config = LoadFrom(dir / "a", "w");
    EXPECT_EQ(config.accounts[1].host, "pop.example.org");
    EXPECT_TRUE(config.accounts[1].enabled);
}

TEST(Accounts, LinesWithoutEffectAreNamedAndTheLoadGoesOn)
{
    struct Case {
        const char* line;
        const char* note; // empty: the line has its effect
    };
    // These mistakes produce a note where others stop the load, because the two digits before "="
    // can still be read. In `Port-1` those two characters are "-1", hence account -1. `Host00` and
    // `Timer42` draw no note, as slot 0 is accepted and a timer number above 10 sets the common
    // period.
    const Case cases[] = {
        {"host01=x", "unknown key 'host01' (keys are case-sensitive: Host01)"},
        {"PASSWORD01=x", "unknown key 'PASSWORD01' (keys are case-sensitive: Password01)"},
        {"Host11=x", "there is no account 11 (accounts go from 01 to 10)"},
        {"Port-1=110", "there is no account -1 (accounts go from 01 to 10)"},
        {"Host 01=x", "unknown key 'Host ' (no blanks round the key: Host01)"},
        {"Hots01=x", "unknown key 'Hots': it has no effect"},
        {"Host00=x", ""},
        {"Timer42=30", ""},
        {"Notify00=0", ""},
        {"Security01=tls", ""},
        {"Keyring01=0", ""},
        {"OAuthScope01=x", ""},
        {"Name01=Work", ""},
        {"OnNewMail00=notify-send mail", ""},
        {"MailProgram00=thunderbird", ""},
        {"keyring01=0", "unknown key 'keyring01' (keys are case-sensitive: Keyring01)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto config = accounts::ParseLines(Lines(kAccount1 + c.line + "\n"));
        EXPECT_FALSE(config.error);
        EXPECT_TRUE(config.accounts[1].enabled);
        if (*c.note == '\0') {
            // gtest evaluates the streamed message only when the check fails, so `front()` is not
            // called on an empty list.
            EXPECT_TRUE(config.notes.empty()) << accounts::ErrorText(config.notes.front());
        } else {
            ASSERT_EQ(config.notes.size(), 1u);
            EXPECT_EQ(accounts::ErrorText(config.notes.front()), std::string("line 5: ") + c.note);
        }
    }
}

TEST_F(AccountFiles, AWrongSecretWordIsToldApartFromABadFile)
{
    Write(dir / "a/Config.cod", Cod(kAccount1, "key"));
    // The words cover a last letter changed, an unrelated word, a prefix of the right one and a
    // longer one. The error text carries no "line N:" prefix, since no single line is to blame.
    for (const char* word : {"kex", "wrong", "k", "a much longer word"}) {
        SCOPED_TRACE(word);
        const auto config = LoadFrom(dir / "a", word);
        ASSERT_TRUE(config.error);
        EXPECT_TRUE(config.wrongSecretWord);
        EXPECT_EQ(accounts::ErrorText(*config.error), "the secret word does not fit this Config.cod");
        EXPECT_TRUE(config.lines.empty()) << "what it deciphered to is not kept";
    }
    EXPECT_FALSE(LoadFrom(dir / "a", "key").error);
    // The right word and a bad line: the line is named, not the word.
    Write(dir / "a/Config.cod", Cod(kAccount1 + "Host2=x\n", "key"));
    const auto bad = LoadFrom(dir / "a", "key");
    EXPECT_FALSE(bad.wrongSecretWord);
    EXPECT_EQ(accounts::ErrorText(*bad.error), "line 5: the account number has two digits: write `Host02=x`");
}

TEST_F(AccountFiles, ADecipheredLineEndStopsTheLoadAtItsLine)
{
    // Enciphered, a password can hold CR LF: sent as it is, the server
    // would read a second command.
    TStringList lines;
    for (const char* line : {"Host01=127.0.0.1", "Port01=110", "Login01=ann", "Password01=p\r\nDELE 1"})
        lines.Add(line);
    Write(dir / "a/Config.cod", kod::EncipherConfigLines(lines, "key"));
    const auto config = LoadFrom(dir / "a", "key");
    ASSERT_TRUE(config.error);
    EXPECT_EQ(accounts::ErrorText(*config.error), "line 4: the line holds a CR, LF or NUL character");
    EXPECT_FALSE(config.accounts[1].enabled);
    EXPECT_EQ(config.accounts[1].password, "");
}

TEST_F(AccountFiles, ABadPairNamesItsLine)
{
    Write(dir / "a/Config.cod", Cod(kAccount1, "key") + "4G\n");
    const auto config = LoadFrom(dir / "a", "key");
    ASSERT_TRUE(config.error);
    EXPECT_EQ(accounts::ErrorText(*config.error), "line 5: '4G' is not a valid integer value");
    // Deciphering covers the whole file before parsing starts. A failure there leaves the lines
    // already deciphered in `lines` while the accounts stay blank, unlike a wrong secret word,
    // which leaves no lines.
    EXPECT_EQ(config.lines[0], "Host01=pop.example.org") << "the lines before are deciphered";
    EXPECT_EQ(config.accounts[1].host, "") << "nothing is parsed";
}

TEST_F(AccountFiles, TheFirstFolderWithAFileWinsAndCodBeatsIni)
{
    // Folder "a" exists but is empty at first, so the search must move on to "b".
    Write(dir / "b/Config.ini", "Host01=b\n");
    auto file = accounts::Find({(dir / "a").string(), (dir / "b").string()});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, (dir / "b/Config.ini").string());
    EXPECT_FALSE(file->enciphered);

    Write(dir / "a/Config.ini", "Host01=a\n");
    // An empty Config.cod still wins over a filled Config.ini beside it: the choice rests on the
    // file being there, not on its content.
    Write(dir / "a/Config.cod", "");
    file = accounts::Find({(dir / "a").string(), (dir / "b").string()});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, (dir / "a/Config.cod").string());
    EXPECT_TRUE(file->enciphered);

    EXPECT_FALSE(accounts::Find({(dir / "none").string()}));
}

TEST(UserConfigFolder, FollowsXdgConfigHome)
{
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied before the first `setenv`, which may invalidate the text `getenv` pointed to.
    // Afterwards `saved` is used only to tell whether the variable was set.
    const std::string restore = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-here", 1);
    EXPECT_EQ(accounts::UserConfigFolder(), "/tmp/xdg-here/nostrel");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    // A relative value is ignored, as the XDG rules ask, and gives the same folder under HOME as
    // an unset variable does.
    EXPECT_EQ(accounts::UserConfigFolder(), std::string(std::getenv("HOME")) + "/.config/nostrel");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(accounts::UserConfigFolder(), std::string(std::getenv("HOME")) + "/.config/nostrel");
    EXPECT_EQ(accounts::DefaultFolders().front(), ".");
    // If the variable was unset at the start, the `unsetenv` above has already put that state
    // back.
    if (saved)
        ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
}

} // namespace
