// The programs with an OAuth2 account, as a user runs them: nostrel-accounts
// signin by the device flow and by the browser flow (a stand-in browser that
// follows the redirect with curl), then the window, nostrel --check and
// nostrel-pop3 counting on Dovecot's oauth2 passdb. The tokens live in a keyring of the
// test's own on a private bus; nothing of them reaches a file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "app/accounts/ConfigEdit.h"
#include "app/window/AccountsDialog.h"
#include "app/window/FMail.h"
#include "platform/widgets/Controls.h"
#include "tests/support/Dovecot.h"
#include "tests/support/OAuthMock.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SecretService.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;
using testing_support::Dovecot;
using testing_support::OAuthMock;
using testing_support::TempFolder;

namespace {

// A file that can't be opened reads as an empty string, so a comparison with expected text fails
// and nothing is thrown.
std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The keyring, the mock and Dovecot are shared by the whole suite, while each test has a folder
// with its own Config.ini. What a test changes in the mock lasts into the next one, so the tests
// that revoke a sign-in switch that off again before they end.
class OAuthTools : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The order matters: Dovecot's configuration is made from the mock, so the mock must be
        // there first.
        keyring = std::make_unique<testing_support::SecretService>();
        keyring->UseAsSessionBus(); // for the window, which runs in this process
        mock = std::make_unique<OAuthMock>();
        dovecot = std::make_unique<Dovecot>(
            std::vector<testing_support::MailUser>{{"ann", "unused", 3}},
            testing_support::DovecotOAuthConfig(*mock, settings->Path().string(), "plain login xoauth2 oauthbearer"));
    }
    static void TearDownTestSuite()
    {
        // Taken down in reverse, so Dovecot, which asks the mock about tokens, is gone before the
        // mock is.
        dovecot.reset();
        mock.reset();
        keyring.reset();
    }
    void SetUp() override
    {
        // A temporary stream, closed when the statement ends, so a program started by Run reads
        // the complete file.
        std::ofstream(folder.Path() / "Config.ini")
            << "Host01=127.0.0.1\nPort01=" << dovecot->Port()
            << "\nLogin01=ann\nSecurity01=none\nAuth01=oauth2\nOAuthProvider01=custom\n"
               "OAuthClientId01=nostrel-test\nOAuthAuthorizeUrl01="
            << mock->Url("/authorize") << "\nOAuthTokenUrl01=" << mock->Url("/token")
            << "\nOAuthDeviceUrl01=" << mock->Url("/device") << "\nOAuthScope01=mail\n";
        std::ofstream(folder.Path() / "browser") << "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n";
        fs::permissions(folder.Path() / "browser", fs::perms::owner_all);
    }
    // Runs command in the folder with the keyring's bus and the stand-in
    // browser; the exit status, the output in out and err.
    int Run(const std::string& command)
    {
        const std::string dir = folder.Path().string();
        // The exec without a command redirects the shell itself, so the output of whatever follows
        // lands in .out and .err. HOME and XDG_CONFIG_HOME point into the folder, which keeps the
        // user's own settings out of the test and puts what the programs write there within reach
        // of ExpectNoTokenInAFile.
        const std::string line = "cd '" + dir + "' && export HOME='" + dir + "' XDG_CONFIG_HOME='" + dir +
                                 "/.config' DBUS_SESSION_BUS_ADDRESS='" + keyring->Address() + "' BROWSER='" + dir +
                                 "/browser' && exec </dev/null >.out 2>.err; " + command;
        const int status = std::system(line.c_str());
        out = Slurp(folder.Path() / ".out");
        err = Slurp(folder.Path() / ".err");
        // Both files go once they are read, so the search for tokens in the folder does not cover
        // captured output.
        fs::remove(folder.Path() / ".out");
        fs::remove(folder.Path() / ".err");
        // std::system returns a wait status, not an exit code. A program ended by a signal gives
        // -1, which none of the expected codes equals.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reads the same mailbox through nostrel as JSON and as text, then through nostrel-pop3. An
    // ASSERT in here leaves only this function, so the calling test carries on after a failure.
    void ExpectCounted()
    {
        ASSERT_EQ(Run(std::string(NOSTREL_BINARY) + " --check --json"), 0) << out << err;
        const QJsonObject row =
            QJsonDocument::fromJson(QByteArray::fromStdString(out)).object()["accounts"].toArray()[0].toObject();
        EXPECT_EQ(row["count"].toInt(), 3) << out;
        EXPECT_EQ(row["auth"].toString(), "oauthbearer") << out;
        ASSERT_EQ(Run(std::string(NOSTREL_BINARY) + " --check"), 0) << out << err;
        EXPECT_NE(out.find("  3  unencrypted, oauthbearer\n"), std::string::npos) << out;
        ASSERT_EQ(Run(std::string(NOSTREL_POP3_TOOL) + " --json count"), 0) << out << err;
        // Compares the output only up to the byte count, which is left open. If "bytes" were
        // missing, the whole output would be compared and the check would fail.
        EXPECT_EQ(out.substr(0, out.find(",\"bytes\"")), "{\"count\":3") << out;
        EXPECT_NE(out.find("\"auth\":\"oauthbearer\""), std::string::npos) << out;
    }
    void ExpectNoTokenInAFile()
    {
        // The walk goes into subfolders too, such as the .config that XDG_CONFIG_HOME names.
        for (const auto& entry : fs::recursive_directory_iterator(folder.Path())) {
            if (!entry.is_regular_file())
                continue;
            // "at-" and "rt-" are how the mock's access and refresh tokens begin, so one search
            // for each finds any of them.
            const std::string text = Slurp(entry.path());
            EXPECT_EQ(text.find("at-"), std::string::npos) << entry.path();
            EXPECT_EQ(text.find("rt-"), std::string::npos) << entry.path();
        }
    }

    static std::unique_ptr<testing_support::SecretService> keyring;
    static std::unique_ptr<OAuthMock> mock;
    static std::unique_ptr<TempFolder> settings;
    static std::unique_ptr<Dovecot> dovecot;
    TempFolder folder{"nostrel-oauth-tools"};
    std::string out, err;
};

std::unique_ptr<testing_support::SecretService> OAuthTools::keyring;
std::unique_ptr<OAuthMock> OAuthTools::mock;
// Made during static initialization, unlike the other three, which stay null until SetUpTestSuite;
// that function needs this folder's path for Dovecot's configuration.
std::unique_ptr<TempFolder> OAuthTools::settings = std::make_unique<TempFolder>("nostrel-oauth-settings");
std::unique_ptr<Dovecot> OAuthTools::dovecot;

TEST_F(OAuthTools, SignedInByTheDeviceFlowThenCounted)
{
    ASSERT_EQ(Run(std::string(NOSTREL_ACCOUNTS_TOOL) + " signin 01 --device"), 0) << out << err;
    // Nobody opens this address: with no answers set through Control, the mock grants the device
    // request by itself.
    EXPECT_NE(out.find("open http://127.0.0.1/device and enter the code WDJB-MJHT\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Signed in: account 01, ann at 127.0.0.1\n"), std::string::npos) << out;
    ExpectCounted();
    ExpectNoTokenInAFile();
}

TEST_F(OAuthTools, SignedInByTheBrowserFlowThenCounted)
{
    // The tool starts the script that Run names in BROWSER; its curl follows the redirect back to
    // the tool, which ends the wait.
    ASSERT_EQ(Run(std::string(NOSTREL_ACCOUNTS_TOOL) + " signin 01"), 0) << out << err;
    EXPECT_NE(out.find("code_challenge_method=S256"), std::string::npos) << out;
    ExpectCounted();
    ExpectNoTokenInAFile();
}

TEST_F(OAuthTools, ARevokedSignInSaysHowToSignInAgain)
{
    ASSERT_EQ(Run(std::string(NOSTREL_ACCOUNTS_TOOL) + " signin 01 --device"), 0) << out << err;
    // Dropping the access tokens makes Dovecot refuse the stored one, and the revocation makes the
    // refresh fail. Either alone would not bring the message expected below.
    mock->Control(R"({"drop_access": true, "revoke": true})");
    EXPECT_EQ(Run(std::string(NOSTREL_POP3_TOOL) + " count"), 1);
    EXPECT_EQ(err, "nostrel-pop3: sign in again: nostrel-accounts signin 01 (or Accounts\u2026 \u2192 Sign in)\n");
    // The mock is shared, so a revocation left on would reach into the tests that follow.
    mock->Control(R"({"revoke": false})");
}

TEST_F(OAuthTools, TheWindowCountsTheAccountAndItsTooltipSaysHow)
{
    ASSERT_EQ(Run(std::string(NOSTREL_ACCOUNTS_TOOL) + " signin 01 --device"), 0) << out << err;
    TFMailEnvironment env;
    env.folders = {folder.Path().string()};
    env.trayAvailable = [] { return true; };
    // Does nothing, so an error box can't hold up the test by waiting for a click.
    env.errorBox = [](const std::string&, const std::string&) {};
    TFMail form(env);
    form.Show();
    // Called by hand; the first poll runs inside it and is over when it returns, so the row can be
    // read at once.
    form.FormActivate(&form);
    EXPECT_EQ(form.RowFailure(1), "");
    EXPECT_EQ(form.GridSt->Cell(5, 1), "       3");
    EXPECT_EQ(form.GridSt->CellHint(6, 1), "unencrypted, oauthbearer");
}

TEST_F(OAuthTools, ARevokedSignInIsNotifiedOnceByTheWindow)
{
    ASSERT_EQ(Run(std::string(NOSTREL_ACCOUNTS_TOOL) + " signin 01 --device"), 0) << out << err;
    mock->Control(R"({"drop_access": true, "revoke": true})");
    // A bus apart from the keyring's, handed to the window through notificationBus, so that only
    // the recording service receives what the window sends.
    testing_support::PrivateBus notifications;
    const QDBusConnection serviceSide = notifications.Connect("oauth-service");
    const QDBusConnection clientSide = notifications.Connect("oauth-client");
    testing_support::RecordingNotifications service(serviceSide);
    TFMailEnvironment env;
    env.folders = {folder.Path().string()};
    env.trayAvailable = [] { return true; };
    env.errorBox = [](const std::string&, const std::string&) {};
    env.notificationBus = clientSide;
    {
        TFMail form(env);
        form.Show();
        form.FormActivate(&form);
        form.mOpros->Click(); // a second poll: no second notification
        EXPECT_EQ(form.RowFailure(1), "sign in again: nostrel-accounts signin 01 (or Accounts\u2026 \u2192 Sign in)");
        // The bus keeps one sender's messages in order: once this is
        // answered, every Notify before it has arrived.
        clientSide.call(QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                       "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "GetCapabilities"),
                        QDBus::BlockWithGui, 3000);
    }
    // An ASSERT, because the lines below read element 0, which must exist.
    ASSERT_EQ(service.Calls().size(), 1u);
    EXPECT_EQ(service.Calls()[0].summary, "Sign in again");
    EXPECT_EQ(service.Calls()[0].body.toStdString(),
              "127.0.0.1: sign in again: nostrel-accounts signin 01 (or Accounts\u2026 \u2192 Sign in)");
    mock->Control(R"({"revoke": false})");
    // The connection names are known to the whole process, so they are given up here.
    QDBusConnection::disconnectFromBus("oauth-service");
    QDBusConnection::disconnectFromBus("oauth-client");
}

TEST_F(OAuthTools, TheAccountsDialogSignsInThroughTheBrowserAndCancels)
{
    const std::string ini = (folder.Path() / "Config.ini").string();
    std::string refusal;
    {
        window::TAccountsDialog dialog(nullptr, accounts::OpenForEdit({ini, false}, ""), [] {});
        // Collects the text of a refusal so that no message box opens; the last step reads it.
        dialog.ErrorBox = [&](const std::string& text) { refusal = text; };
        // A browser that never comes back: the button, now Cancel, ends the wait.
        ::setenv("BROWSER", "true", 1);
        // SignIn(1) doesn't return until the sign-in ends, so the click has to come from the event
        // loop that runs inside it. Queued beforehand with 0 ms, it arrives when the button
        // already means Cancel.
        QTimer::singleShot(0, [&] { dialog.SignInButton->click(); });
        dialog.SignIn(1);
        EXPECT_EQ(dialog.SignInStatus->text().toStdString(), "Account 01 is not signed in: the sign-in was cancelled");
        ::setenv("BROWSER", (folder.Path() / "browser").c_str(), 1);
        // The same dialog is used again, so a cancelled sign-in must leave it able to start
        // another.
        dialog.SignIn(1);
        ::unsetenv("BROWSER");
        EXPECT_EQ(dialog.SignInStatus->text().toStdString(), "Account 01 is signed in.");
        EXPECT_FALSE(dialog.SigningIn());
        // The configuration has no account 02. The refusal comes through ErrorBox, with no browser
        // started.
        dialog.SignIn(2);
        EXPECT_EQ(refusal, "Account 02 does not sign in with OAuth2 (Auth02=oauth2, saved)");
    }
    // A separate process counts with the tokens that the dialog stored, so both use the same
    // keyring.
    ASSERT_EQ(Run(std::string(NOSTREL_POP3_TOOL) + " count"), 0) << out << err;
    // Looks only at the end of the line, as the byte count is not fixed here. If " bytes" were
    // missing, substr would throw and the test would fail.
    EXPECT_EQ(out.substr(out.find(" bytes")), " bytes (oauthbearer)\n");
}

TEST_F(OAuthTools, TheToolSetsTheOAuth2KeysAndSignsInOnlySuchAnAccount)
{
    // Opening the stream truncates the file from SetUp, so account 01 now signs in with a
    // password.
    std::ofstream(folder.Path() / "Config.ini") << "Host01=h\nPort01=110\nLogin01=ann\nPassword01=pw\n";
    // A command that can't apply ends with 2, while the failed check of a revoked account above
    // ends with 1.
    EXPECT_EQ(Run(std::string(NOSTREL_ACCOUNTS_TOOL) + " signin 01"), 2);
    EXPECT_EQ(err, "nostrel-accounts: account 01 does not sign in with OAuth2 (Auth01=oauth2)\n");
    EXPECT_EQ(Run(std::string(NOSTREL_ACCOUNTS_TOOL) + " list --device"), 2);
    EXPECT_EQ(err, "nostrel-accounts: --device goes with signin (see --help)\n");
    // set knows the keys of an OAuth2 account, and refuses a provider nobody knows.
    EXPECT_EQ(Run(std::string(NOSTREL_ACCOUNTS_TOOL) + " set 01 Auth=oauth2 OAuthProvider=yahoo"), 2);
    EXPECT_NE(err.find("none of microsoft, google or custom"), std::string::npos) << err;
    ASSERT_EQ(Run(std::string(NOSTREL_ACCOUNTS_TOOL) + " set 01 Auth=oauth2 OAuthProvider=microsoft OAuthClientId=id"),
              0)
        << err;
    // The existing lines, the password among them, stay as they were, and the new keys follow in
    // the order given, each with 01 added. Nothing of the refused yahoo command is left in the
    // file.
    EXPECT_EQ(Slurp(folder.Path() / "Config.ini"),
              "Host01=h\nPort01=110\nLogin01=ann\nPassword01=pw\nAuth01=oauth2\n"
              "OAuthProvider01=microsoft\nOAuthClientId01=id\n");
}

} // namespace
