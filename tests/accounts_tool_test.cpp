// nostrel-accounts as its users run it, and the keyring's passwords in use:
// the file edited in place, refusals that change nothing, the default
// folder, Config.cod with its secret word, and passwords stored in
// gnome-keyring-daemon on a private bus, then read by nostrel-accounts
// test, nostrel --check and nostrel-pop3 against a real Dovecot. The
// programs get the private bus's address, or one that points nowhere;
// never the user's.
#include <sys/stat.h>
#include <sys/wait.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/Dovecot.h"
#include "tests/support/SecretService.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// The socket path does not exist, so connecting to this bus fails. It is the default bus of Run
// and of AccountsTool::Tool; a test that wants a keyring has to pass another address.
const std::string kNowhere = "unix:path=/nonexistent/nostrel-test-bus";

// Binary mode and a plain byte copy let the tests compare byte order marks and CRLF line ends
// exactly. A file that cannot be opened reads as an empty string, without an error.
std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class AccountsTool : public ::testing::Test {
protected:
    // One server serves the whole suite. The third value of a user is the number of letters in the
    // mailbox: 3 for u3 and 1 for u1, which the counts expected below rest on.
    static void SetUpTestSuite()
    {
        server_ = std::make_unique<testing_support::Dovecot>(
            std::vector<testing_support::MailUser>{{"u3", "p3", 3}, {"u1", "p1", 1}});
    }
    static void TearDownTestSuite() { server_.reset(); }

    // Runs program (a path) with the arguments in the work folder, HOME and
    // XDG_CONFIG_HOME in the test's folder, the given bus, and input on
    // standard input; the exit status, with out and err filled.
    int Run(const char* program, const std::string& args, const std::string& input = {},
            const std::string& bus = kNowhere)
    {
        // The temporary stream is closed at the end of this statement, so the shell opens a
        // complete file. With no input given the file is empty, and a program that asks for a word
        // or password meets the end of input instead of waiting.
        std::ofstream(folder_.Path() / ".in", std::ios::binary) << input;
        // The last exec replaces the shell, so the status that comes back is the program's own.
        // args stays unquoted for the shell to split: "set 01 Host=x" arrives as three arguments.
        // The desktop variables are cleared so that the session in which the tests run has no say
        // in the outcome.
        const std::string line = "cd '" + work.string() + "' && export HOME='" + folder_.Path().string() +
                                 "' XDG_CONFIG_HOME='" + config.string() + "' DBUS_SESSION_BUS_ADDRESS='" + bus +
                                 "' && unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_SESSION_VERSION KDE_FULL_SESSION" +
                                 " && exec <'" + (folder_.Path() / ".in").string() + "' >'" +
                                 (folder_.Path() / ".out").string() + "' 2>'" + (folder_.Path() / ".err").string() +
                                 "'; exec '" + program + "' " + args;
        const int status = std::system(line.c_str());
        out = Slurp(folder_.Path() / ".out");
        err = Slurp(folder_.Path() / ".err");
        // A program ended by a signal gives -1, which matches no exit status a test expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int Tool(const std::string& args, const std::string& input = {}, const std::string& bus = kNowhere)
    {
        return Run(NOSTREL_ACCOUNTS_TOOL, args, input, bus);
    }
    void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    std::string Port() const { return std::to_string(server_->Port()); }

    // Members are initialised in the order of declaration, and work and config are built from
    // folder_, so it has to stay first.
    testing_support::TempFolder folder_{"nostrel-accounts"};
    // The folder is made here because Run changes into it before starting a program.
    fs::path work = [this] {
        fs::create_directory(folder_.Path() / "work");
        return folder_.Path() / "work";
    }();
    // Only the path is set. The folder itself is not made, so a test can see the tool create it.
    fs::path config = folder_.Path() / "config";
    std::string out, err;
    static std::unique_ptr<testing_support::Dovecot> server_;
};

std::unique_ptr<testing_support::Dovecot> AccountsTool::server_;

TEST_F(AccountsTool, SetKeepsEveryOtherLineAndRefusalsChangeNothing)
{
    const fs::path ini = work / "Config.ini";
    // The text holds what an edit could easily lose: a byte order mark, a comment, an empty line,
    // CRLF line ends and the unknown key Colour01.
    const std::string before =
        "\xEF\xBB\xBF; my accounts\r\n\r\nTimer00=60\r\nHost01=old.example\r\nPort01=110\r\n"
        "Colour01=red\r\nLogin01=ann\r\nPassword01=pw\r\nHost02=b.example\r\n";
    // The mode 0640 set next differs from the 0600 that a newly made configuration gets, so the
    // check at the end can tell a kept mode from a fresh one.
    Write(ini, before);
    ::chmod(ini.c_str(), 0640);

    // A row holds the arguments, the exit status and a part of the error text. Status 2 stands for
    // a refused command or value, 1 for a keyring that could not be used. In the second row Host
    // is good and Security is not, so a set that wrote its pairs one by one would be caught.
    const struct {
        const char* args;
        int status;
        const char* says;
    } refused[] = {
        {"set 01 Port=0", 2, "1-65535"},
        {"set 01 Host=new.example Security=ssl", 2, "none of tls, starttls or none"},
        {"set 01 Colour=blue", 2, "unknown key 'Colour'"},
        {"set 01 Password=x", 2, "nostrel-accounts password 01"},
        {"set 01 Keyring=1", 2, "unknown key"},
        {"set 01 Host", 2, "not KEY=VALUE"},
        {"set 11 Host=x", 2, "00 to 10"},
        {"password 00", 2, "01 to 10"},
        {"set 00 Host=x", 2, "only Timer"},
        {"set 01", 2, "needs KEY=VALUE"},
        {"remove 03", 2, "no account 03"},
        {"bogus 01", 2, "unknown command"},
        {"list --in-file", 2, "--in-file goes with password"},
        {"password 01", 1, "--in-file"}, // no keyring on the bus
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args);
        // The input gives "password 01" a password to store, so that it gets as far as the missing
        // keyring.
        EXPECT_EQ(Tool(c.args, "secret\n"), c.status) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        // Comparing after each row ties a stray write to the command that made it.
        EXPECT_EQ(Slurp(ini), before);
    }

    // Host01 and Port01 are replaced where they stand. Security01 did not exist, so it becomes a
    // new line after the account's others, with the file's CRLF.
    ASSERT_EQ(Tool("set 01 Host=pop.example.org Security=tls Port=995"), 0) << err;
    ASSERT_EQ(Tool("remove 02"), 0) << err;
    EXPECT_EQ(Slurp(ini),
              "\xEF\xBB\xBF; my accounts\r\n\r\nTimer00=60\r\nHost01=pop.example.org\r\nPort01=995\r\n"
              "Colour01=red\r\nLogin01=ann\r\nPassword01=pw\r\nSecurity01=tls\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    ASSERT_EQ(Tool("list"), 0) << err;
    EXPECT_EQ(out, "01  pop.example.org                995  ann                  tls      file\n");
    ASSERT_EQ(Tool("list --json"), 0) << err;
    EXPECT_EQ(out,
              "[{\"account\":\"01\",\"host\":\"pop.example.org\",\"port\":995,\"login\":\"ann\",\"security\":"
              "\"tls\",\"password\":\"file\",\"enabled\":true}]\n");
    ASSERT_EQ(Tool("show 01"), 0) << err;
    EXPECT_EQ(out, "Host=pop.example.org\nPort=995\nLogin=ann\nSecurity=tls\nPassword: in the file\n");
    EXPECT_EQ(out.find("pw"), std::string::npos) << "the password is never shown";
}

TEST_F(AccountsTool, WithoutAConfigurationItSaysWhereItLookedAndStartsTheUsersOwn)
{
    // These commands need an account that exists. They have to fail with advice and leave no file
    // behind, or the next command in the loop would no longer find the configuration missing.
    for (const char* command : {"list", "show 01", "test 01", "remove 01"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(Tool(command), 2);
        EXPECT_NE(err.find("no Config.cod or Config.ini in . or " + (config / "nostrel").string()), std::string::npos)
            << err;
        EXPECT_NE(err.find("nostrel-accounts set 01 Host="), std::string::npos) << err;
    }
    EXPECT_EQ(Run(NOSTREL_BINARY, "--check"), 2);
    EXPECT_NE(err.find(config.string()), std::string::npos) << err;
    EXPECT_NE(err.find("nostrel-accounts set 01 Host="), std::string::npos) << err;

    // set is the command that may start a configuration. With none found it makes the folder and
    // the file under XDG_CONFIG_HOME.
    ASSERT_EQ(Tool("set 01 Host=127.0.0.1 Port=" + Port() + " Login=u1"), 0) << err;
    const fs::path own = config / "nostrel";
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    // The file can hold passwords in clear text, hence 0700 for the folder and 0600 for the file.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((own / "Config.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Slurp(own / "Config.ini"), "Host01=127.0.0.1\nPort01=" + Port() + "\nLogin01=u1\n");
    EXPECT_FALSE(fs::exists(work / "Config.ini"));

    // The line end is not part of the password: the login with p1 in the next step succeeds.
    ASSERT_EQ(Tool("password 01 --in-file", "p1\n"), 0) << err;
    ASSERT_EQ(Tool("test 01"), 0) << err;
    EXPECT_EQ(out, "01  1 letter, unencrypted\n");

    // A configuration in the current folder is the one used.
    Write(work / "Config.ini", "Host05=here\n");
    // The user's own configuration with account 01 still exists, so seeing 05 shows that the
    // current folder comes first.
    ASSERT_EQ(Tool("list"), 0) << err;
    EXPECT_NE(out.find("05  here"), std::string::npos) << out;
}

TEST_F(AccountsTool, ConfigCodIsEditedWithItsSecretWordFromStandardInput)
{
    ASSERT_EQ(Tool("set 01 Host=127.0.0.1 Port=" + Port() + " Login=u3 Security=none"), 0) << err;
    ASSERT_EQ(Tool("password 01 --in-file", "p3\n"), 0) << err;
    fs::rename(config / "nostrel" / "Config.ini", work / "Config.ini");
    // The word is given twice when enciphering; the later commands give it once.
    ASSERT_EQ(Run(NOSTREL_COD_TOOL, "", "word\nword\n"), 0) << err;
    // With the plain file gone, the commands below can get their answers only from the enciphered
    // one.
    fs::remove(work / "Config.ini");

    EXPECT_EQ(Tool("list", "wrong\n"), 2) << "a wrong word deciphers to lines that do not load";
    EXPECT_NE(err.find("does not load"), std::string::npos) << err;
    // The edit has to write the file back under the same word, as the next command reads it with
    // "word" again.
    ASSERT_EQ(Tool("set 01 Port=" + Port() + " Host=localhost", "word\n"), 0) << err;
    ASSERT_EQ(Tool("show 01", "word\n"), 0) << err;
    EXPECT_NE(out.find("Host=localhost\n"), std::string::npos) << out;
    EXPECT_EQ(Run(NOSTREL_BINARY, "--check", "word\n"), 0) << out << err;
    EXPECT_NE(out.find("Total: 3"), std::string::npos) << out;
}

class AccountsKeyring : public AccountsTool {
protected:
    static void SetUpTestSuite()
    {
        // This function hides the base class's, and GoogleTest calls just this one, so the server
        // has to be started from here. Tear-down goes in the reverse order.
        AccountsTool::SetUpTestSuite();
        keyring_ = std::make_unique<testing_support::SecretService>();
    }
    static void TearDownTestSuite()
    {
        keyring_.reset();
        AccountsTool::TearDownTestSuite();
    }
    // Hides the base version to put the keyring's bus in place of kNowhere. Run is not hidden:
    // without a bus argument it still finds no keyring, which the test uses below.
    int Tool(const std::string& args, const std::string& input = {})
    {
        return AccountsTool::Tool(args, input, keyring_->Address());
    }
    static std::unique_ptr<testing_support::SecretService> keyring_;
};

std::unique_ptr<testing_support::SecretService> AccountsKeyring::keyring_;

TEST_F(AccountsKeyring, PasswordsLiveInTheKeyringAndEveryCheckReadsThem)
{
    const fs::path ini = work / "Config.ini";
    // Account 01 has no password yet, 02 has one in the file, and 03 has a login the server does
    // not know.
    Write(ini, "; three\nHost01=127.0.0.1\nPort01=" + Port() + "\nLogin01=u3\n" + "Host02=127.0.0.1\nPort02=" + Port() +
                   "\nLogin02=u1\nPassword02=p1\n" + "Host03=127.0.0.1\nPort03=" + Port() + "\nLogin03=nobody\n");

    ASSERT_EQ(Tool("password 01", "p3\n"), 0) << err;
    ASSERT_EQ(Tool("password 02", "\n"), 0) << "Enter alone moves the file's password: " << err;
    ASSERT_EQ(Tool("password 03", "not-stored\n"), 0) << err;
    const std::string text = Slurp(ini);
    EXPECT_EQ(text.find("Password"), std::string::npos) << text;
    EXPECT_EQ(text.find("p1"), std::string::npos) << text;
    // Keyring01=1 marks where the password is. For account 02 it stands where Password02 stood,
    // and the comment and the other lines are untouched.
    EXPECT_EQ(text, "; three\nHost01=127.0.0.1\nPort01=" + Port() + "\nLogin01=u3\nKeyring01=1\n" +
                        "Host02=127.0.0.1\nPort02=" + Port() + "\nLogin02=u1\nKeyring02=1\n" +
                        "Host03=127.0.0.1\nPort03=" + Port() + "\nLogin03=nobody\nKeyring03=1\n");
    ASSERT_EQ(Tool("list"), 0) << err;
    EXPECT_NE(out.find("u3                   auto     keyring\n"), std::string::npos) << out;

    ASSERT_EQ(Tool("test 01"), 0) << err;
    EXPECT_EQ(out, "01  3 letters, unencrypted\n");
    ASSERT_EQ(Tool("test 02 --json"), 0) << err;
    const auto json = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
    EXPECT_TRUE(json["ok"].toBool()) << out;
    EXPECT_EQ(json["count"].toInt(), 1) << out;
    // Status 1 means that the check ran and failed, unlike the 2 of a refused command.
    EXPECT_EQ(Tool("test 03"), 1) << "the server refuses nobody";
    EXPECT_NE(out.find("03  Failed: "), std::string::npos) << out;
    EXPECT_EQ(out.find("not-stored"), std::string::npos) << out;

    // Moving the account moves its entry: login, host and port name it.
    // Account 01 shares the entry u3 on 127.0.0.1 for a while; moving 03
    // away again must leave it to 01.
    ASSERT_EQ(Tool("set 03 Login=u3"), 0) << err;
    // Accounts 01 and 03 now have the same login, host and port, and so share one entry.
    ASSERT_EQ(Tool("password 03", "p3\n"), 0) << err;
    // The new host gives 03 an entry of its own, u3 on localhost. The password has to be copied,
    // not moved, or account 01 would fail in the check below.
    ASSERT_EQ(Tool("set 03 Host=localhost"), 0) << err;
    ASSERT_EQ(Tool("test 03"), 0) << out << err;

    const std::string bus = keyring_->Address();
    EXPECT_EQ(Run(NOSTREL_BINARY, "--check", "", bus), 0) << out << err;
    // 3 letters for account 01, 1 for 02 and 3 for 03, which reads the same mailbox as 01.
    EXPECT_NE(out.find("Total: 7"), std::string::npos) << out;
    EXPECT_EQ(Run(NOSTREL_POP3_TOOL, "--account 02 count", "", bus), 0) << err;
    EXPECT_EQ(out.rfind("1 message,", 0), 0u) << out;

    // Without the keyring those accounts fail with the reason; a password
    // in the file is still checked.
    ASSERT_EQ(Tool("password 02 --in-file", "p1\n"), 0) << err;
    // No bus is passed, so accounts 01 and 03 cannot get their passwords, while 02 has its own
    // back in the file.
    EXPECT_EQ(Run(NOSTREL_BINARY, "--check"), 1) << out;
    EXPECT_NE(out.find(" 1  127.0.0.1                         Failed: the password from the keyring: no keyring"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" 2  127.0.0.1                         1"), std::string::npos) << out;
    EXPECT_EQ(Run(NOSTREL_POP3_TOOL, "--account 01 count"), 1);
    EXPECT_NE(err.find("the password from the keyring: no keyring"), std::string::npos) << err;

    // An entry that is not there fails its account alone.
    ASSERT_EQ(Tool("remove 01"), 0) << err;
    // Account 04 names the entry that 02 used until its password went back to the file. Nothing is
    // expected under that name any more.
    Write(ini, Slurp(ini) + "Host04=127.0.0.1\nPort04=" + Port() + "\nLogin04=u1\nKeyring04=1\n");
    EXPECT_EQ(Run(NOSTREL_BINARY, "--check", "", bus), 1) << out;
    EXPECT_NE(out.find("Failed: the password from the keyring: no entry \"u1@127.0.0.1:" + Port()), std::string::npos)
        << out;
    // Account 02 gives 1 and 03 gives 3. Removing 01 has therefore left the entry of 03 in place.
    EXPECT_NE(out.find("Total: 4"), std::string::npos) << out;
}

} // namespace
