// The window's account editor on the offscreen platform: edits that keep
// every other line of the file, the form's checks, the port that follows
// the security, the keyboard, Test against a real Dovecot, passwords in a
// private gnome-keyring (or, without one, in the file), and a first run
// from no configuration to a checked account. The session bus of this
// process points nowhere until the keyring suite points it at its own.
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "app/keyring/Keyring.h"
#include "app/window/AccountsDialog.h"
#include "app/window/FMail.h"
#include "platform/Timer.h"
#include "platform/widgets/Controls.h"
#include "tests/support/Dovecot.h"
#include "tests/support/LocalResolver.h"
#include "tests/support/SecretService.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waiting.h"

namespace fs = std::filesystem;
using window::TAccountForm;
using window::TAccountsDialog;

namespace {

// Reads in binary so that CR LF reaches the comparisons unchanged. A file that cannot be opened
// gives an empty string, so a missing file shows up as a failed comparison.
std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own folder, file and counters, while one mail server serves the whole suite.
// Open writes the file and builds the dialog on it; the tests then drive the dialog's widgets and
// compare the file's bytes after Save.
class Editor : public ::testing::Test {
protected:
    // The tests count on this mailbox: login u3, password p3, and the 3 that comes back as "3
    // letters".
    static void SetUpTestSuite()
    {
        server_ = std::make_unique<testing_support::Dovecot>(std::vector<testing_support::MailUser>{{"u3", "p3", 3}});
    }
    static void TearDownTestSuite() { server_.reset(); }
    // Both windows hold callbacks into this fixture, and members declared after them, such as
    // problems, would be destroyed first. Resetting them here ends the windows while everything
    // they call back into still exists.
    void TearDown() override
    {
        dialog_.reset();
        form_.reset();
    }

    // Replaces the file and the dialog. A reference returned by an earlier call is dead after the
    // next one, since dialog_ then owns another object.
    TAccountsDialog& Open(const std::string& text)
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before OpenForEdit reads it on the next line.
        std::ofstream(ini, std::ios::binary) << text;
        dialog_ = std::make_unique<TAccountsDialog>(nullptr, accounts::OpenForEdit({ini.string(), false}, ""),
                                                    [this] { ++saves; });
        dialog_->ErrorBox = [this](const std::string& text) { problems.push_back(text); };
        dialog_->show();
        return *dialog_;
    }
    // Fills the open form as a user would.
    static void Fill(TAccountForm& form, const char* host, int security, const std::string& port, const char* login,
                     const char* password)
    {
        form.Host->setText(host);
        form.Security->setCurrentIndex(security);
        // An empty port leaves the number the form has chosen. Otherwise the port goes in after
        // the security, so a port that follows the security cannot replace it. It is typed as keys
        // because QLineEdit emits textEdited for those but not for setText.
        if (!port.empty()) {
            form.Port->clear();
            QTest::keyClicks(form.Port, QString::fromStdString(port));
        }
        form.Login->setText(login);
        form.Password->setText(password);
    }
    std::string Port() const { return std::to_string(server_->Port()); }

    // Must stay declared before ini, whose initialiser uses its path: members are initialised in
    // the order of declaration.
    testing_support::TempFolder folder_{"nostrel-editor"};
    fs::path ini = folder_.Path() / "Config.ini";
    std::unique_ptr<TAccountsDialog> dialog_;
    std::unique_ptr<TFMail> form_;
    std::vector<std::string> problems;
    int saves = 0;
    testing_support::LocalOnlyResolver resolver;
    static std::unique_ptr<testing_support::Dovecot> server_;
};

std::unique_ptr<testing_support::Dovecot> Editor::server_;

// Changes one account, removes another and adds a third in the same dialog, with a save in
// between. The comment line, the unknown key Colour01 and the CR LF endings must come through
// untouched.
TEST_F(Editor, AnEditChangesOnlyItsLinesAndWithoutAKeyringThePasswordIsInTheFile)
{
    auto& d = Open(
        "; mine\r\nHost01=old.example\r\nPort01=110\r\nColour01=red\r\nLogin01=ann\r\nPassword01=pw\r\n"
        "Host02=gone.example\r\n");
    // The list has a row for each of ten account numbers, used or not. Rows count from 0 and
    // accounts from 1, so account 1 is item(0) and the unused account 3 is item(2).
    EXPECT_EQ(d.List->count(), 10);
    EXPECT_EQ(d.List->item(0)->text().toStdString(), "01  old.example  110  ann");
    EXPECT_EQ(d.List->item(2)->text().toStdString(), "03  (none)");

    d.EditAccount(1);
    ASSERT_TRUE(d.Form());
    // The field does not show the stored password. Leaving it blank keeps the old one, which is
    // why Password01=pw is still expected after the save.
    EXPECT_EQ(d.Form()->Password->placeholderText().toStdString(), "unchanged");
    EXPECT_NE(d.Form()->PasswordNote->text().toStdString().find("kept in the file"), std::string::npos);
    d.Form()->Host->setText("pop.example.org");
    d.Form()->Security->setCurrentIndex(1); // TLS: the port was written, so it stays
    EXPECT_EQ(d.Form()->Port->text().toStdString(), "110");
    d.Form()->Buttons->button(QDialogButtonBox::Ok)->click();
    ASSERT_FALSE(d.Form());
    d.RemoveAccount(2);
    ASSERT_TRUE(d.Save());
    EXPECT_EQ(saves, 1);
    // Compares the whole file: Host01 changes in place, Security01, which had no line, is added
    // after the account's other lines, and the removed account's Host02 line is gone.
    EXPECT_EQ(Slurp(ini),
              "; mine\r\nHost01=pop.example.org\r\nPort01=110\r\nColour01=red\r\nLogin01=ann\r\n"
              "Password01=pw\r\nSecurity01=tls\r\n");

    // The dialog stays usable after a save. Removing account 2 freed its number, so the new
    // account takes row 1.
    d.AddAccount();
    ASSERT_TRUE(d.Form());
    EXPECT_EQ(d.List->currentRow(), 1) << "the first free number";
    Fill(*d.Form(), "new.example", 0, "", "bob", "s3cret");
    d.Form()->Buttons->button(QDialogButtonBox::Ok)->click();
    ASSERT_TRUE(d.Save());
    // The four lines must follow each other directly. Port02=110 comes from the form, as Fill was
    // given no port, and security 0 puts no line among them.
    EXPECT_NE(Slurp(ini).find("Host02=new.example\r\nPort02=110\r\nLogin02=bob\r\nPassword02=s3cret\r\n"),
              std::string::npos)
        << Slurp(ini);
}

TEST_F(Editor, TheFormRefusesWhatWouldNotLoadAndThePortFollowsTheSecurity)
{
    auto& d = Open("Host01=a\nPort01=110\nLogin01=b\n");
    d.AddAccount();
    TAccountForm& f = *d.Form();
    EXPECT_EQ(f.Port->text().toStdString(), "110");
    // Each step starts from the port the step before left, so the order matters: 110 becomes 995
    // for index 1, returns to 110 for index 2, and so on. A port the form put there itself may be
    // replaced.
    const struct {
        int security;
        const char* port;
    } follows[] = {{1, "995"}, {2, "110"}, {1, "995"}, {3, "110"}, {0, "110"}};
    for (const auto& c : follows) {
        f.Security->setCurrentIndex(c.security);
        EXPECT_EQ(f.Port->text().toStdString(), c.port) << c.security;
    }
    QTest::keyClicks(f.Port, "0"); // typed: "1100" stays whatever the security
    f.Security->setCurrentIndex(1);
    EXPECT_EQ(f.Port->text().toStdString(), "1100");

    // Each row breaks one rule and names a piece of the message it must cause: 70000 is above
    // 65535, the fingerprint has 2 digits instead of 64, 1.5 is no whole number, and the last row
    // has no host.
    const struct {
        const char* host;
        const char* port;
        const char* fingerprint;
        const char* period;
        const char* says;
    } refused[] = {
        {"h", "70000", "", "", "1-65535"},
        {"h", "110", "sha256:12", "", "64 hexadecimal"},
        {"h", "110", "", "1.5", "whole number"},
        {"", "110", "", "", "host, a port and a login"},
    };
    // The same form stays open through the loop, so every pass sets all five fields again; a bad
    // value left from the row before would raise the wrong message.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.says);
        f.Host->setText(c.host);
        f.Port->setText(c.port);
        f.Login->setText("l");
        f.Fingerprint->setText(c.fingerprint);
        f.Period->setText(c.period);
        QTest::keyClick(f.Host, Qt::Key_Return); // Enter takes OK
        // Stops the test if the form has closed or been replaced, because f would then refer to a
        // form that may no longer exist.
        ASSERT_EQ(d.Form(), &f) << "still open";
        EXPECT_NE(f.Problem->text().toStdString().find(c.says), std::string::npos) << f.Problem->text().toStdString();
    }
    QTest::keyClick(&f, Qt::Key_Escape);
    EXPECT_FALSE(d.Form());
    // The file holds account 1, so AddAccount was working on number 2, and the document must not
    // have gained it.
    EXPECT_FALSE(d.Document().text.HasAccount(2)) << "Escape changes nothing";
    EXPECT_EQ(saves, 0);
}

TEST_F(Editor, EveryFieldIsReachedFromTheKeyboard)
{
    auto& d = Open("");
    // Enter on the list edits the selected account.
    d.List->setFocus();
    // Down moves from the first row to the second, so Return opens account 02, as the title check
    // expects.
    QTest::keyClick(d.List, Qt::Key_Down);
    QTest::keyClick(d.List, Qt::Key_Return);
    ASSERT_TRUE(d.Form());
    EXPECT_TRUE(d.Form()->windowTitle().endsWith("02"));
    TAccountForm& f = *d.Form();
    // Each field has a label whose underlined letter leads to it, and Tab
    // walks them in the order they show.
    const QWidget* order[] = {f.Host,     f.Security,    f.Port,         f.Login,        f.SignInWith, f.Password,
                              f.Provider, f.ClientId,    f.ClientSecret, f.AuthorizeUrl, f.TokenUrl,   f.DeviceUrl,
                              f.Scope,    f.Fingerprint, f.Period,       f.TestButton};
    // The focus chain also holds widgets Tab does not stop at, such as labels, and these are
    // skipped. Whether a field is enabled is not looked at, so fields disabled for the current
    // sign-in still count. The chain is circular, so the loop ends at the latest on the widget it
    // started from.
    const auto tabFrom = [](const QWidget* w) {
        do
            w = w->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus));
        return w;
    };
    // Letters are stored in lower case, since Alt with a letter does not tell H from h. A second
    // insert of the same letter reports false and fails the check.
    std::set<QChar> letters;
    for (std::size_t i = 0; i < std::size(order); ++i) {
        if (i + 1 < std::size(order)) {
            EXPECT_EQ(tabFrom(order[i]), order[i + 1]) << i;
        }
        // The button carries its own text, so it needs no label that points to it.
        if (order[i] == f.TestButton)
            continue;
        const QLabel* label = nullptr;
        for (const QLabel* candidate : f.findChildren<QLabel*>())
            if (candidate->buddy() == order[i])
                label = candidate;
        ASSERT_TRUE(label) << i;
        // Qt underlines the letter after the ampersand. For a label such as "&Host" the position
        // is 0 and the letter taken is "h".
        const qsizetype amp = label->text().indexOf('&');
        ASSERT_GE(amp, 0) << label->text().toStdString();
        EXPECT_TRUE(letters.insert(label->text()[amp + 1].toLower()).second) << "accelerators differ";
    }
    EXPECT_TRUE(f.Buttons->button(QDialogButtonBox::Ok)->isDefault() ||
                f.Buttons->button(QDialogButtonBox::Ok)->autoDefault());
    EXPECT_FALSE(f.TestButton->autoDefault()) << "Enter is OK, not Test";
}

TEST_F(Editor, AnOAuth2AccountWritesItsLinesShowsThemAgainAndLosesThemForAPassword)
{
    const std::string start = "Host01=h\nPort01=110\nLogin01=ann\n";
    // Provider is the index in the form's list: 0 microsoft, 1 google, 2 custom. The google row
    // fills custom fields as well, yet its lines hold none of them, which shows that values in
    // disabled fields are not written. Lines is what must follow start in the saved file.
    const struct {
        const char* name;
        int provider;
        const char* id;
        const char* secret;
        const char* custom[4]; // authorize, token, device, scope; typed only for custom
        const char* lines;
    } cases[] = {
        {"google without a secret",
         1,
         "cid",
         "",
         {"https://x/a", "https://x/t", "", "s"},
         "Auth01=oauth2\nOAuthProvider01=google\nOAuthClientId01=cid\n"},
        {"microsoft with a secret",
         0,
         "cid",
         "shh",
         {},
         "Auth01=oauth2\nOAuthProvider01=microsoft\nOAuthClientId01=cid\n"
         "OAuthClientSecret01=shh\n"},
        {"custom",
         2,
         "cid",
         "",
         {"https://x/a", "https://x/t", "https://x/d", "mail offline"},
         "Auth01=oauth2\nOAuthProvider01=custom\nOAuthClientId01=cid\nOAuthAuthorizeUrl01=https://x/a\n"
         "OAuthTokenUrl01=https://x/t\nOAuthDeviceUrl01=https://x/d\nOAuthScope01=mail offline\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& d = Open(start + "Password01=pw\n");
        d.EditAccount(1);
        // A pointer, because it is set to the second dialog's form further down.
        TAccountForm* f = d.Form();
        f->SignInWith->setCurrentIndex(1);
        EXPECT_FALSE(f->Password->isEnabled());
        f->Provider->setCurrentIndex(c.provider);
        QLineEdit* const custom[] = {f->AuthorizeUrl, f->TokenUrl, f->DeviceUrl, f->Scope};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(custom[i]->isEnabled(), c.provider == 2) << i;
            // setText works on a disabled field too. The microsoft row leaves these pointers null,
            // which QString turns into an empty text.
            custom[i]->setText(c.custom[i]);
        }
        f->ClientSecret->setText(c.secret);
        // The first OK comes before the client id is filled in. It must be refused with the name
        // of the missing key, and the form must keep what was entered for the second try.
        f->Buttons->button(QDialogButtonBox::Ok)->click();
        ASSERT_EQ(d.Form(), f) << "no client id yet";
        EXPECT_NE(f->Problem->text().toStdString().find("OAuthClientId01"), std::string::npos)
            << f->Problem->text().toStdString();
        f->ClientId->setText(c.id);
        f->Buttons->button(QDialogButtonBox::Ok)->click();
        // The message after an assertion is evaluated only when it fails, and here that means the
        // form is still open; so f is not read once the form has closed.
        ASSERT_FALSE(d.Form()) << f->Problem->text().toStdString();
        ASSERT_TRUE(d.Save());
        EXPECT_EQ(Slurp(ini), start + c.lines) << "no Password line";

        // Opened again from the file, the form shows what it holds.
        auto& again = Open(Slurp(ini));
        // From here on d must not be used: the second Open has replaced the dialog it referred to.
        again.EditAccount(1);
        f = again.Form();
        EXPECT_EQ(f->SignInWith->currentIndex(), 1);
        EXPECT_EQ(f->Provider->currentIndex(), c.provider);
        EXPECT_EQ(f->ClientId->text().toStdString(), c.id);
        EXPECT_EQ(f->ClientSecret->text().toStdString(), c.secret);
        EXPECT_FALSE(f->Password->isEnabled());
        QLineEdit* const shown[] = {f->AuthorizeUrl, f->TokenUrl, f->DeviceUrl, f->Scope};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(shown[i]->text().toStdString(), c.provider == 2 ? c.custom[i] : "") << "only custom keeps them";

        f->SignInWith->setCurrentIndex(0);
        EXPECT_TRUE(f->Password->isEnabled());
        EXPECT_FALSE(f->ClientId->isEnabled());
        // The file has no Password line any more, so going back to password sign-in needs a new
        // one typed.
        f->Password->setText("pw2");
        f->Buttons->button(QDialogButtonBox::Ok)->click();
        ASSERT_FALSE(again.Form());
        ASSERT_TRUE(again.Save());
        EXPECT_EQ(Slurp(ini), start + "Password01=pw2\n") << "every OAuth line gone";
    }
}

TEST_F(Editor, TestChecksTheFieldsAsTheyStand)
{
    auto& d = Open("Host01=127.0.0.1\nPort01=" + Port() + "\nLogin01=u3\nPassword01=p3\nSecurity01=none\n");
    d.EditAccount(1);
    TAccountForm& f = *d.Form();
    // The result is read straight after the click, without waiting, so these checks rely on the
    // click returning when the test is finished.
    f.TestButton->click();
    EXPECT_EQ(f.TestResult->text().toStdString(), "3 letters, unencrypted") << "the file's password";
    f.Password->setText("wrong");
    f.TestButton->click();
    EXPECT_NE(f.TestResult->text().toStdString().find(" refused the login: -ERR"), std::string::npos)
        << f.TestResult->text().toStdString();
    // The message quotes the server's reply but must not repeat the password that was typed.
    EXPECT_EQ(f.TestResult->text().toStdString().find("wrong"), std::string::npos);
    // With the field blank again, the test falls back to the password stored in the file.
    f.Password->clear();
    f.Port->setText(QString::fromStdString(std::to_string(server_->Port())));
    f.TestButton->click();
    EXPECT_EQ(f.TestResult->text().toStdString(), "3 letters, unencrypted");
    EXPECT_EQ(saves, 0) << "a test saves nothing";
}

// Runs the same dialog with a secret service on the session bus, so passwords go there instead of
// into the file.
class KeyringEditor : public Editor {
protected:
    static void SetUpTestSuite()
    {
        // Static functions are not virtual: this one hides the base version, so the mail server
        // starts only because it is called here.
        Editor::SetUpTestSuite();
        // These variables describe the desktop the tests were started from. Without them the suite
        // sees the same environment on every machine; they stay unset for the rest of the process.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_SESSION_VERSION", "KDE_FULL_SESSION"})
            qunsetenv(name);
        keyring_ = std::make_unique<testing_support::SecretService>();
        keyring_->UseAsSessionBus();
    }
    static void TearDownTestSuite()
    {
        // Taken down in the reverse order of the set-up.
        keyring_.reset();
        Editor::TearDownTestSuite();
    }
    static std::unique_ptr<testing_support::SecretService> keyring_;
};

std::unique_ptr<testing_support::SecretService> KeyringEditor::keyring_;

TEST_F(KeyringEditor, APasswordTypedGoesToTheKeyringAndMovesWithTheAccount)
{
    auto& d = Open("; mine\nHost01=127.0.0.1\nPort01=" + Port() + "\nLogin01=u3\nPassword01=old\n");
    d.EditAccount(1);
    EXPECT_NE(d.Form()->PasswordNote->text().toStdString().find("keyring"), std::string::npos);
    d.Form()->Password->setText("p3");
    d.Form()->Buttons->button(QDialogButtonBox::Ok)->click();
    ASSERT_TRUE(d.Save());
    // Keyring01=1 takes the place of the Password01 line, and neither the old nor the new password
    // is left in the file.
    EXPECT_EQ(Slurp(ini), "; mine\nHost01=127.0.0.1\nPort01=" + Port() + "\nLogin01=u3\nKeyring01=1\n");
    // The entry is found by login, host and port together, so changing any of them in the account
    // means a different entry.
    const std::string first = keyring::PasswordKey("u3", "127.0.0.1", server_->Port());
    EXPECT_EQ(keyring::Read(first), "p3");

    d.EditAccount(1);
    // The new host is not saved yet and the password field is blank, so the test has to find the
    // password under the old host.
    d.Form()->Host->setText("localhost");
    d.Form()->TestButton->click();
    EXPECT_EQ(d.Form()->TestResult->text().toStdString(), "3 letters, unencrypted") << "the keyring's password";
    d.Form()->Buttons->button(QDialogButtonBox::Ok)->click();
    ASSERT_TRUE(d.Save());
    EXPECT_EQ(keyring::Read(keyring::PasswordKey("u3", "localhost", server_->Port())), "p3");
    // Reading an entry that does not exist throws, so the exception proves that the save removed
    // the old one after moving the password.
    EXPECT_THROW(keyring::Read(first), keyring::Failure) << "no entry left behind";
}

TEST_F(KeyringEditor, AFirstRunEndsWithACheckedAccountAndNoPasswordInAFile)
{
    // This folder is not created here, only "work" is. The editor has to make it when it saves,
    // and its mode is checked afterwards.
    const fs::path own = folder_.Path() / "config" / "nostrel";
    TFMailEnvironment env;
    env.folders = {(folder_.Path() / "work").string(), own.string()};
    fs::create_directory(folder_.Path() / "work");
    env.trayAvailable = [] { return true; };
    env.errorBox = [this](const std::string& text, const std::string&) { problems.push_back(text); };
    form_ = std::make_unique<TFMail>(env);
    form_->Show();
    // Calls the activation handler directly, so the test does not depend on the window system
    // activating the window.
    form_->FormActivate(form_.get());
    ASSERT_TRUE(form_->AccountsDialog()) << "the editor opens instead of a box";
    EXPECT_EQ(problems, std::vector<std::string>{});
    TAccountsDialog& d = *form_->AccountsDialog();
    EXPECT_NE(d.Where->text().toStdString().find(own.string()), std::string::npos);

    d.AddAccount();
    // Index 3 connects without encryption, which this server's port needs; the port is typed after
    // it and so stays.
    Fill(*d.Form(), "127.0.0.1", 3, Port(), "u3", "p3");
    d.Form()->TestButton->click();
    EXPECT_EQ(d.Form()->TestResult->text().toStdString(), "3 letters, unencrypted");
    d.Form()->Buttons->button(QDialogButtonBox::Ok)->click();
    ASSERT_TRUE(d.Save());

    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    // The mask drops the file type bits but keeps the special ones, so the folder must be open to
    // its owner alone, with no setuid, setgid or sticky bit.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string text = Slurp(own / "Config.ini");
    // Neither the login, the host nor the port contains "p3", so a match anywhere could come only
    // from the password.
    EXPECT_EQ(text.find("p3"), std::string::npos) << text;
    EXPECT_NE(text.find("Keyring01=1"), std::string::npos) << text;
    // The main window must take up the saved account without a restart. The count arrives later,
    // hence the wait; row 1 is the first account, as row 0 is the header, and the number is padded
    // with blanks on the left.
    ASSERT_TRUE(testing_support::WaitFor([&] { return form_->GridSt->Cell(5, 1) == "       3"; }))
        << form_->GridSt->Cell(6, 1);
    EXPECT_TRUE(form_->Tim->Enabled());
}

} // namespace
