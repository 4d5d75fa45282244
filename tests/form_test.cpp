// The main window on the offscreen platform: start-up sequence, account
// table, deciphered configuration and the tray state machine, driven
// through the form's own handlers.
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "app/accounts/Kod.h"
#include "app/window/FMail.h"
#include "platform/Application.h"
#include "platform/StringList.h"
#include "platform/Timer.h"
#include "platform/widgets/Controls.h"
#include "platform/widgets/TrayIcon.h"
#include "tests/support/LocalResolver.h"
#include "tests/support/Waiting.h"

namespace {

// Fixture that gives every test a temporary directory of its own for configuration, state, options
// and autostart entry. Message boxes and secret-word prompts are replaced by callbacks that record
// the call and return at once, so a test never waits for a dialog and can check afterwards what
// the user would have seen.
class FormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name are both part of the path, so tests running at the
        // same time do not share files. TimerLines in process 1234 gets
        // nostrel-form-1234-TimerLines.
        dir =
            std::filesystem::temp_directory_path() / ("nostrel-form-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        // The form goes first, while its folders still exist; removing them earlier would leave a
        // live form working on deleted paths.
        form.reset();
        std::filesystem::remove_all(dir);
    }

    // Binary mode keeps \r\n and NUL bytes exactly as given. The stream is a temporary that closes
    // at the end of the statement, so the file is complete before a form reads it.
    void Write(const char* name, const std::string& bytes) { std::ofstream(dir / name, std::ios::binary) << bytes; }

    // Builds a form without showing it or loading anything. The new form is constructed before the
    // assignment destroys the previous one, so both exist for a moment, and a reference returned
    // by an earlier Make, Start or Load is dangling afterwards.
    TFMail& Make()
    {
        TFMailEnvironment env;
        env.folders = {dir.string()};
        env.trayAvailable = [this] { return trayAvailable; };
        env.errorBox = [this](const std::string& text, const std::string& caption) {
            boxes.push_back(caption + ": " + text);
        };
        // Counts every prompt, then hands out the queued answers from the front; once they run
        // out, secretWord is the answer to each further prompt.
        env.askSecretWord = [this] {
            ++prompts;
            if (answers.empty())
                return secretWord;
            const std::string answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        };
        env.stateFolder = (dir / "state").string();
        env.optionsFolder = (dir / "options").string();
        env.autostartEntry = (dir / "autostart" / "nostrel.desktop").string();
        // Notices go into the same list as errors, told apart by their prefix, so a check that
        // boxes is empty covers both kinds.
        env.notice = [this](const std::string& text) { boxes.push_back("Notice: " + text); };
        form = std::make_unique<TFMail>(env);
        return *form;
    }

    // Calls the activation handler by hand, so start-up does not depend on the platform delivering
    // an activation event. Tests read the outcome of the load and the first poll as soon as this
    // returns.
    TFMail& Start()
    {
        Make();
        form->Show();
        form->FormActivate(form.get());
        return *form;
    }

    // Overwrites Config.ini and starts a fresh form on it. The directory is kept between calls in
    // one test, so anything an earlier form saved there is still present for the next.
    TFMail& Load(const std::string& ini)
    {
        Write("Config.ini", ini);
        return Start();
    }

    // Column first, then row. Row 0 is the header and account n is in row n.
    std::string Cell(int col, int row) const { return form->GridSt->Cell(col, row); }

    // Lives as long as the fixture, so it is in place before the first form polls. The expected
    // "host not found" results depend on outside names not resolving.
    testing_support::LocalOnlyResolver resolver;
    std::filesystem::path dir;
    std::vector<std::string> answers; // the secret words given, in turn, before secretWord
    std::unique_ptr<TFMail> form;
    std::vector<std::string> boxes;
    // Matches the word most tests encipher Config.cod with, so a test that queues no answers gets
    // a successful decipherment. An empty word makes the window close.
    std::string secretWord = "key";
    int prompts = 0;
    // Read through the captured fixture each time the form asks, not copied when the form is made.
    bool trayAvailable = true;
};

// Eleven lines, counting the comment and the blank one; LinesWithoutEffectAreNamedAndTheChecksGoOn
// relies on this when it expects its added line to be number 12. Account 1 is complete, account 2
// lacks a port.
const std::string kTwoAccounts =
    "Timer00=45\r\n"
    "; first account\r\n"
    "Host01=pop.example.org\r\nPort01=110\r\nLogin01=ann\r\nPassword01=secret\r\n"
    "\r\n"
    "Host02=mail.example.net\r\nPort02=\r\nLogin02=bob\r\nPassword02=x\r\n";

TEST_F(FormTest, StartupFillsTheGridAndMarksIncompleteRows)
{
    auto& f = Load(kTwoAccounts);
    const char* headers[] = {" N", " Host", " Port", " Login", " Password", " Count mail", " Status"};
    for (int c = 0; c < 7; ++c)
        EXPECT_EQ(Cell(c, 0), headers[c]);
    for (int r = 1; r <= 10; ++r)
        EXPECT_EQ(Cell(0, r), std::to_string(r));

    EXPECT_EQ(Cell(1, 1), "pop.example.org");
    EXPECT_EQ(Cell(2, 1), "110");
    // Seven asterisks for the six letters of "secret": the mask is not one character per letter.
    EXPECT_EQ(Cell(4, 1), "*******");
    EXPECT_EQ(f.RowFailure(1), "the host name pop.example.org has no address (11001:Host not found); check Host01");
    // The cell has a short form of the failure, while RowFailure and the cell's tooltip carry the
    // full sentence with the key to check.
    EXPECT_EQ(Cell(6, 1), "Failed: host not found") << "the first poll ran, and the name does not resolve here";
    EXPECT_EQ(f.GridSt->CellHint(6, 1), f.RowFailure(1));
    EXPECT_TRUE(f.Accounts.accounts[1].enabled);
    EXPECT_EQ(f.Accounts.accounts[1].port, 110);
    EXPECT_EQ(f.Accounts.accounts[1].password, "secret");

    EXPECT_FALSE(f.Accounts.accounts[2].enabled) << "empty Port has no effect, so the row is incomplete";
    EXPECT_EQ(Cell(2, 2), "");
    // Row 2 is incomplete and rows 3 to 10 were never named in the file; both end up with the same
    // mark.
    for (int r = 2; r <= 10; ++r)
        EXPECT_EQ(Cell(6, r), "Disable");

    EXPECT_EQ(f.Kod.BaseCaption, "Nostrel (45 sek)");
    EXPECT_EQ(f.Caption(), "Nostrel (45 sek)") << "the mark leaves with the poll";
    // The file gives seconds and the timer takes milliseconds: 45 becomes 45000.
    EXPECT_EQ(f.Tim->Interval(), 45000);
    EXPECT_TRUE(f.Tim->Enabled());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(prompts, 0);
}

TEST_F(FormTest, ABadLineStopsTheLoadKeepingWhatCameBefore)
{
    // portCell is the text expected in row 2's port column after the stop. It is non-empty where
    // the bad line is itself a port line, because the text reaches the cell although its value is
    // refused.
    struct Case {
        const char* name;
        const char* badLine;
        std::string portCell;
    };
    // 65646 is 65536 + 110, so a port squeezed into 16 bits without a range check would pass as
    // 110.
    const Case cases[] = {
        {"one-digit account number", "Host2=x", ""},
        {"no equals sign", "garbage", ""},
        {"section header", "[Accounts]", ""},
        {"Timer without number", "Timer=60", ""},
        {"two blanks", "  ", ""},
        {"trailing blank after the port", "Port02=110 ", "110 "},
        {"port beyond 65535", "Port02=65646", "65646"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& f = Load("Timer00=20\nHost01=one\nPort01=1\nLogin01=l\nPassword01=p\nHost02=two\n" +
                       std::string(c.badLine) + "\nHost03=never\nTimer00=99\n");
        EXPECT_EQ(Cell(1, 1), "one");
        EXPECT_EQ(Cell(2, 2), c.portCell);
        EXPECT_EQ(Cell(1, 3), "");
        EXPECT_EQ(f.Caption(), "Nostrel (20 sek)");
        EXPECT_EQ(f.Tim->Interval(), 20000);
        // Account 1 has all its fields, yet stays off, because enabling happens only after a load
        // that reached the end.
        EXPECT_FALSE(f.Accounts.accounts[1].enabled) << "EnableAccounts is skipped";
        EXPECT_EQ(Cell(6, 4), "") << "no row is marked";
        // Stops the test here if no box came up, since back() on an empty vector is undefined. The
        // list grows from case to case, so the newest entry is the one to read.
        ASSERT_FALSE(boxes.empty());
        EXPECT_NE(boxes.back().find("Config.ini, line 7: "), std::string::npos) << boxes.back();
    }
}

TEST_F(FormTest, LinesThatMatchNoKeyOrAddressNoRowChangeNothing)
{
    // Wrong case, a leading blank and an unknown key are passed over, and so are numbers 11 and
    // -1, which have no row. "Host 1" does count as account 1, because the blank before the digit
    // is accepted.
    auto& f = Load(
        "host01=lower\n Host01=blank\nColor01=red\nHost 1=one\nHost00=zero\nHost11=eleven\nHost-1=neg\n"
        "Host01=later\nPort01=$6E\nPassword03=\nLogin04=x\n");
    EXPECT_EQ(Cell(1, 1), "later") << "the later line wins; Host 1 addressed row 1 before it";
    // The dollar sign marks a hexadecimal number: $6E is 6 * 16 + 14 = 110.
    EXPECT_EQ(f.Accounts.accounts[1].port, 110);
    EXPECT_EQ(Cell(1, 0), "zero") << "account 0 writes the header row";
    EXPECT_EQ(f.Accounts.accounts[0].host, "zero");
    // An empty password leaves the cell empty instead of masked, so the gap is visible.
    EXPECT_EQ(Cell(4, 3), "");
    EXPECT_EQ(Cell(6, 3), "Disable");
    EXPECT_EQ(Cell(6, 4), "Disable") << "the load went on to the end";
    EXPECT_EQ(f.Kod.BaseCaption, "Nostrel") << "the program's name without a Timer line";
    // With no Timer line at all the interval is 30 seconds, unlike an empty Timer00=, which gives
    // 60.
    EXPECT_EQ(f.Tim->Interval(), 30000);
}

// Covers how a Timer value becomes both caption and interval. An empty or non-numeric value falls
// back to 60 seconds and the caption says so.
TEST_F(FormTest, TimerLines)
{
    EXPECT_EQ(Load("Timer00=\n").Kod.BaseCaption, "Nostrel (60 sek  default)");
    EXPECT_EQ(form->Tim->Interval(), 60000);
    EXPECT_EQ(Load("Timer11=abc\n").Kod.BaseCaption, "Nostrel (60 sek  default)")
        << "a number that is no account's sets every account's period";
    // The caption repeats the text as written, blank included, while the conversion ignores the
    // blank and yields 30000 ms.
    EXPECT_EQ(Load("Timer00= 30\n").Kod.BaseCaption, "Nostrel ( 30 sek)");
    EXPECT_EQ(form->Tim->Interval(), 30000);
    EXPECT_EQ(Load("Timer00=0\n").Tim->Interval(), 0);
}

TEST_F(FormTest, HostilesFilesEndWithoutCrashing)
{
    std::string binary;
    for (int i = 0; i < 2'000'000; ++i)
        binary += static_cast<char>((i * 7919) & 0xFF);
    // The NUL case passes an explicit length, because a string built from the pointer alone would
    // end at the first NUL. The long host name stays well below 1 MB, so it gets past the
    // file-size limit and meets the line-length limit instead.
    const std::string cases[] = {
        binary,
        std::string("Host01=a\0b\nPort01=1\nLogin01=\0\nPassword01=p\n", 40),
        "Host01=" + std::string(100'000, 'h') + "\nPort01=1\nLogin01=l\nPassword01=p\n",
        std::string(2'000'000, '\n'),
    };
    for (const auto& bytes : cases) {
        auto& f = Load(bytes);
        EXPECT_LE(Cell(1, 1).size(), TMemo::kMaxLine);
        (void)f;
    }
    // Neither cut short without a word nor loaded whole: refused, naming why.
    EXPECT_EQ(accounts::ErrorText(*Load(cases[0]).Accounts.error),
              "the file holds 2000000 bytes; a configuration is a few lines, and more than 1 MB is not read");
    // "Host01=" plus 100,000 letters makes a line of 100,007 characters, against a limit of 4096.
    EXPECT_EQ(accounts::ErrorText(*Load(cases[2]).Accounts.error),
              "line 1: the line is longer than 4096 characters; no line of a configuration is");
    EXPECT_EQ(form->GridSt->Cell(1, 1), "");
    EXPECT_FALSE(form->Accounts.accounts[1].enabled);
    // A NUL would cut the host name short where it is looked up.
    EXPECT_EQ(Load(cases[1]).Accounts.accounts[1].host, "");
    EXPECT_EQ(form->Accounts.error->line, 1);
}

// With neither Config.ini nor Config.cod in the folder, the form opens the account editor instead
// of reporting an error. Rows are not marked and the timer stays off, since no load took place.
TEST_F(FormTest, AFirstRunOpensTheAccountEditorAndLoadsNothing)
{
    auto& f = Start();
    EXPECT_EQ(boxes, std::vector<std::string>{}) << "no box: the editor is where accounts are added";
    ASSERT_TRUE(f.AccountsDialog());
    EXPECT_TRUE(f.AccountsDialog()->isVisible());
    EXPECT_EQ(Cell(1, 0), " Host");
    EXPECT_EQ(Cell(6, 1), "");
    EXPECT_FALSE(f.Tim->Enabled());
}

// Returns the contents of a Config.cod for the given plain text. TMemo splits the text into the
// list of lines that the encipherer takes.
std::string Cod(const std::string& ini, const std::string& word)
{
    TMemo memo(nullptr);
    memo.SetText(ini);
    return kod::EncipherConfigLines(memo.Lines, word);
}

TEST_F(FormTest, ConfigCodIsPreferredAndDeciphered)
{
    // Both files exist with different hosts, so the host shown in row 1 tells which one was read.
    Write("Config.ini", "Host01=from-ini\n");
    Write("Config.cod", Cod(kTwoAccounts, "key"));
    auto& f = Start();
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(f.Kod.SecretWord, "key");
    EXPECT_EQ(Cell(1, 1), "pop.example.org");
    EXPECT_TRUE(f.Accounts.accounts[1].enabled);
    EXPECT_EQ(f.Kod.BaseCaption, "Nostrel (45 sek)");

    f.FormActivate(&f);
    EXPECT_EQ(prompts, 1) << "later activations do not ask again";
}

TEST_F(FormTest, ASecretWordThatDoesNotFitIsAskedForAgainThreeTimesInAll)
{
    Write("Config.cod", Cod(kTwoAccounts, "key"));
    // "kex" is one letter away from "key", so a near miss has to be refused as well. The third and
    // last attempt is the right word.
    answers = {"kex", "wrong", "key"};
    auto& f = Start();
    EXPECT_EQ(prompts, 3);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(f.Accounts.accounts[1].enabled);

    form.reset();
    prompts = 0;
    // The right word is now fourth in the queue. Since prompting ends after three, it is never
    // handed out and the load fails.
    answers = {"kex", "wrong", "nope", "key"};
    auto& g = Start();
    EXPECT_EQ(prompts, 3);
    EXPECT_EQ(boxes, (std::vector<std::string>{"Error: " + (dir / "Config.cod").string() +
                                               ", the secret word does not fit this Config.cod\n\nNo account is "
                                               "checked until the file is mended."}));
    EXPECT_EQ(g.MemoSt->Lines.Count(), 0) << "what a wrong word deciphers to is not shown";
    EXPECT_EQ(Cell(1, 1), "");
}

TEST_F(FormTest, LinesWithoutEffectAreNamedAndTheChecksGoOn)
{
    // Unlike a malformed line, a well-formed one with an unknown key does not end the load:
    // account 1 is still enabled, and the line is reported by number with the likely spelling.
    auto& f = Load(std::string(kTwoAccounts) + "host01=other\r\n");
    EXPECT_TRUE(f.Accounts.accounts[1].enabled);
    EXPECT_EQ(boxes, (std::vector<std::string>{"Error: " + (dir / "Config.ini").string() +
                                               ", line 12: unknown key 'host01' (keys are case-sensitive: Host01)\n\n"
                                               "These lines have no effect."}));
}

// An empty word counts as declining: the window closes after loading nothing, and no error box
// appears, unlike after three wrong words.
TEST_F(FormTest, EmptySecretWordClosesTheWindow)
{
    Write("Config.cod", Cod(kTwoAccounts, "key"));
    secretWord = "";
    auto& f = Start();
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(Cell(1, 1), "");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(FormTest, ABadCodStopsBeforeParsing)
{
    // The appended line was not produced by the encipherer. The line before it deciphers and stays
    // in the memo, but parsing does not begin, so the grid has neither hosts nor status marks.
    Write("Config.cod", Cod("Host01=x\n", "key") + "zz\n");
    auto& f = Start();
    EXPECT_EQ(Cell(1, 1), "");
    EXPECT_EQ(Cell(6, 1), "");
    EXPECT_EQ(f.MemoSt->Lines[0], "Host01=x");
}

TEST_F(FormTest, MinimiseGoesToTheTrayAndTheLeftButtonComesBack)
{
    auto& f = Start();
    ASSERT_TRUE(f.Shown());
    // The minimise command is handed straight to WndProc as a message, so the test needs no window
    // manager.
    TMessage minimise{WM_SYSCOMMAND, SC_MINIMIZE, 0, 0};
    f.WndProc(minimise);
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(f.TrayIcon1->Visible());

    // Right and middle buttons must leave the window hidden and the icon in place; only the left
    // one restores it.
    f.TrayIcon1->MouseDown(TMouseButton::Right);
    f.TrayIcon1->MouseDown(TMouseButton::Middle);
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(f.TrayIcon1->Visible());

    f.TrayIcon1->MouseDown(TMouseButton::Left);
    EXPECT_TRUE(f.Shown());
    EXPECT_FALSE(f.TrayIcon1->Visible());

    f.WndProc(minimise);
    // The menu entry has to lead to the same state as the left button: window shown, icon gone.
    f.mShow->Click();
    EXPECT_TRUE(f.Shown());
    EXPECT_FALSE(f.TrayIcon1->Visible());
    EXPECT_EQ(prompts, 0);
}

TEST_F(FormTest, WithoutATrayMinimisingKeepsTheWindow)
{
    // Hiding the window without a tray would leave the user no way to bring it back, so minimising
    // must not hide it.
    trayAvailable = false;
    auto& f = Start();
    TMessage minimise{WM_SYSCOMMAND, SC_MINIMIZE, 0, 0};
    f.WndProc(minimise);
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(f.TrayIcon1->Visible());
}

TEST_F(FormTest, ColumnsFitTheirTextAndHostTakesTheRest)
{
    const std::string host(120, 'h');
    auto& f = Load("Host01=" + host + "\nPort01=65535\nLogin01=someone.with.a.long.login@example.org\nPassword01=p\n");
    QHeaderView* header = f.GridSt->horizontalHeader();
    EXPECT_FALSE(header->isHidden());
    EXPECT_EQ(f.GridSt->CellItem(2, 0)->text().toStdString(), " Port");
    // The header row lives in the table's header view, so it is not part of rowCount: row 1 in
    // Cell's numbering is the widget's first row.
    EXPECT_EQ(f.GridSt->rowCount(), 10) << "rows 1 to 10 under the header row";
    for (int c = 0; c < 7; ++c) {
        SCOPED_TRACE(c);
        // The host column stretches over whatever width the others leave, so its size does not
        // follow its text. The 120-letter host is therefore cut, and its tooltip must hold it
        // whole.
        if (c == 1) {
            EXPECT_EQ(header->sectionResizeMode(c), QHeaderView::Stretch);
            continue;
        }
        if (c == 6)
            continue; // its text comes with each poll; the tooltip holds it whole
        // Wider than the widest text, header ("Count mail") and 5-digit port
        // included, so that none is cut or touches the cell's edge.
        EXPECT_GT(f.GridSt->columnWidth(c), f.GridSt->FittingWidth(c));
        EXPECT_EQ(header->sectionResizeMode(c), QHeaderView::Interactive);
    }
    EXPECT_EQ(f.GridSt->textElideMode(), Qt::ElideRight);
    EXPECT_EQ(f.GridSt->CellHint(1, 1), host) << "a cut host is whole in its tooltip";
    EXPECT_EQ(f.GridSt->CellHint(3, 1), "someone.with.a.long.login@example.org");
    EXPECT_EQ(f.GridSt->CellHint(6, 1), f.RowFailure(1)) << "the whole reason";
    EXPECT_GE(header->height(), 20);
    header->resizeSection(2, 120); // what dragging the header's divider does
    EXPECT_EQ(f.GridSt->columnWidth(2), 120);
    EXPECT_EQ(f.GridSt->CellItem(0, 1)->text().toStdString(), "1");
}

TEST_F(FormTest, ToolBarButtonsCarryTheirItemsAndHintsAreAqua)
{
    auto& f = Start();
    EXPECT_EQ(f.Tsep1->Name(), "Tsep1");
    EXPECT_EQ(f.Tsep1->Width(), 3);
    EXPECT_EQ(f.Tsep2->Name(), "Tsep2");
    EXPECT_EQ(f.Tsep2->Width(), 8);
    const QList<QAction*> actions = f.ToolBar1->actions();
    // Two gaps and five buttons. The gaps sit at positions 0 and 4, which puts three buttons
    // between them and two after. The assertion guards the indexing below.
    ASSERT_EQ(actions.size(), 7);
    EXPECT_EQ(f.ToolBar1->widgetForAction(actions[0]), f.Tsep1->Gap());
    EXPECT_EQ(f.ToolBar1->widgetForAction(actions[4]), f.Tsep2->Gap());
    EXPECT_EQ(f.font().families().value(0).toStdString(), "MS Sans Serif");
    EXPECT_GE(f.font().families().size(), 2) << "the desktop's family as fallback";
    EXPECT_EQ(f.font().pointSize(), 8);
    EXPECT_EQ(f.TOpros->Hint(), "Check now");
    EXPECT_EQ(f.TServer->Hint(), "Mail on server");
    EXPECT_EQ(f.TAccounts->Hint(), "Accounts");
    EXPECT_FALSE(f.TAccounts->Button()->icon().isNull());
    EXPECT_EQ(f.ToolButton4->Hint(), "About");
    EXPECT_EQ(f.ToolButton5->Hint(), "Exit");
    EXPECT_FALSE(f.TOpros->Button()->icon().isNull());
    EXPECT_EQ(f.mServer->Caption(), "&Mail on server (0)");
    EXPECT_EQ(f.TrayIcon1->Hint(), "No mail");
    EXPECT_EQ(f.ImageAnimate->Count(), 39);
    EXPECT_FALSE(f.ImageAnimate->Picture(38).isNull());

    int clicks = 0;
    // Replacing the menu item's handler shows that the tool button goes through its item and has
    // no handler of its own.
    f.mAbout->OnClick = [&](TComponent*) { ++clicks; };
    f.ToolButton4->Button()->click();
    EXPECT_EQ(clicks, 1);

    std::string hint = "About";
    bool canShow = true;
    THintInfo info;
    f.AppShowHint(hint, canShow, info);
    // The colour is in blue-green-red order, so 0xFFFF00 is full blue and green without red: aqua.
    // Read as red-green-blue it would be yellow.
    EXPECT_EQ(info.HintColor, 0xFFFF00u);
    EXPECT_EQ(hint, "About");
}

TEST_F(FormTest, ServerTextInATooltipIsShownAsPlainText)
{
    auto& f = Start();
    const std::string reply = "-ERR <h1 style='font-size:90px'>Pay here</h1><img src='x'>";
    f.GridSt->SetCellHint(6, 1, reply);
    EXPECT_EQ(f.GridSt->CellHint(6, 1), reply);
    QTextDocument shown;
    // Qt draws a tooltip that looks like HTML as rich text. Parsing the stored tooltip as HTML and
    // getting the reply back unchanged proves its markup was escaped, while CellHint still returns
    // the unescaped text.
    shown.setHtml(f.GridSt->CellItem(6, 1)->toolTip());
    EXPECT_EQ(shown.toPlainText().toStdString(), reply) << "drawn as the text it is, not as markup";
    // An empty hint must store a truly empty string, with no wrapping markup, since Qt shows no
    // tooltip only when the text is empty.
    f.GridSt->SetCellHint(6, 1, "");
    EXPECT_TRUE(f.GridSt->CellItem(6, 1)->toolTip().isEmpty());
}

TEST_F(FormTest, AnAccountWithAnUnknownSecurityIsDisabledWithItsReason)
{
    // All four required fields are present, so the unknown security value alone disables the
    // account. The status reads the same as for an incomplete row; the tooltip gives the
    // difference.
    auto& f = Load("Host01=h\nPort01=110\nLogin01=l\nPassword01=p\nSecurity01=ssl\n");
    EXPECT_FALSE(f.Accounts.accounts[1].enabled);
    EXPECT_EQ(Cell(6, 1), "Disable");
    EXPECT_EQ(f.GridSt->CellHint(6, 1), "line 5: the security 'ssl' is none of tls, starttls or none");
}

// The hook belongs to the application object, which outlives the form. If it stayed set, the next
// hint would call into a destroyed window.
TEST_F(FormTest, TheHintHookDoesNotOutliveTheWindow)
{
    Start();
    EXPECT_TRUE(Application().OnShowHint);
    form.reset();
    EXPECT_FALSE(Application().OnShowHint);
}

TEST_F(FormTest, TheWindowCanBeResizedAndMaximisedAndComesBackWhereItWas)
{
    auto& f = Start();
    EXPECT_LT(f.minimumWidth(), f.maximumWidth()) << "not a fixed size";
    EXPECT_TRUE(f.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(f.testAttribute(Qt::WA_Moved)) << "the window manager places a first window";
    f.setGeometry(40, 50, 620, 330);
    f.mExit->Click();
    // Destroying the form makes the next one read its geometry from disk, so the check covers both
    // saving at exit and restoring.
    form.reset();

    auto& again = Start();
    EXPECT_EQ(again.geometry(), QRect(40, 50, 620, 330));
    again.showMaximized();
    again.mExit->Click();
    // The form is only made, not shown, so the maximised state must already be restored by
    // construction.
    EXPECT_TRUE(Make().windowState() & Qt::WindowMaximized);
}

TEST_F(FormTest, ChoicesOfTheTrayAndStartingAtLogin)
{
    auto& f = Load("Timer00=0\n");
    EXPECT_FALSE(f.TrayIcon1->Visible()) << "by default the icon shows only while the window is hidden";
    f.mTrayAlways->Action()->trigger();
    EXPECT_TRUE(f.TrayIcon1->Visible());
    f.mCloseToTray->Action()->trigger();
    // With mCloseToTray on, closing only hides the window and the poller goes on; mExit further
    // down must still stop it.
    f.close(); // what the window manager's close button does
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(f.TrayIcon1->Visible());
    EXPECT_FALSE(f.Poller->Stopped()) << "hidden, still checking";
    f.TrayIcon1->MouseDown(TMouseButton::Left);
    EXPECT_TRUE(f.Shown());
    EXPECT_TRUE(f.TrayIcon1->Visible()) << "the icon stays while the window is open";

    f.mAutostart->Action()->trigger();
    EXPECT_TRUE(std::filesystem::exists(dir / "autostart" / "nostrel.desktop"));
    form.reset();

    auto& again = Load("Timer00=0\n");
    EXPECT_TRUE(again.mCloseToTray->Action()->isChecked()) << "the choices are kept";
    EXPECT_TRUE(again.mTrayAlways->Action()->isChecked());
    EXPECT_TRUE(again.mAutostart->Action()->isChecked());
    // The item is a toggle: it was restored as checked, so triggering it switches autostart off
    // and must delete the entry.
    again.mAutostart->Action()->trigger();
    EXPECT_FALSE(std::filesystem::exists(dir / "autostart" / "nostrel.desktop"));
    again.mExit->Click();
    EXPECT_FALSE(again.isVisible()) << "Exit ends the program even when closing keeps it in the tray";
    EXPECT_TRUE(again.Poller->Stopped());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(FormTest, StartingInTheTrayStillLoadsAndChecks)
{
    Write("Config.ini", kTwoAccounts);
    auto& f = Make();
    f.StartInTray();
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(f.TrayIcon1->Visible());
    // StartInTray returns before the work is finished, so the test has to wait. Both conditions
    // matter: Polling is also false before the first poll begins, and StartupDone alone would not
    // mean that the poll has ended.
    ASSERT_TRUE(testing_support::WaitFor([&] { return f.StartupDone() && !f.Polling(); }));
    EXPECT_EQ(Cell(6, 1), "Failed: host not found");
    f.ComeForward();
    EXPECT_TRUE(f.Shown());
    EXPECT_FALSE(f.TrayIcon1->Visible());

    trayAvailable = false;
    Make().StartInTray();
    EXPECT_TRUE(form->isVisible()) << "without a tray there is nowhere else to start";
}

TEST_F(FormTest, KeysAndWords)
{
    auto& f = Start();
    EXPECT_EQ(f.mOpros->Action()->shortcut(), QKeySequence(Qt::Key_F5));
    EXPECT_TRUE(f.actions().contains(f.mOpros->Action())) << "the key works in the window, not only in the menu";
    EXPECT_EQ(f.mExit->Action()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    QString keys;
    for (const auto* item : f.PopupMenu1->Items()) {
        SCOPED_TRACE(item->Name());
        const QString text = item->Action()->text();
        if (item->Action()->isSeparator()) {
            EXPECT_TRUE(text.isEmpty()) << "no stray \"-\"";
            continue;
        }
        const auto amp = text.indexOf('&');
        // indexOf gives -1 when there is no ampersand, and going on would read the wrong
        // character, so the test stops here instead.
        ASSERT_GE(amp, 0) << "every entry has an accelerator";
        // Accelerators ignore case, so letters are compared in lower case; otherwise "&E" and "&e"
        // would not count as a clash.
        const QChar key = text.at(amp + 1).toLower();
        EXPECT_FALSE(keys.contains(key)) << "the accelerator " << key.toLatin1() << " is taken already";
        keys += key;
    }
    // The About box opens without blocking, so Click returns and the box can be examined while it
    // is open.
    f.mAbout->Click();
    ASSERT_TRUE(f.AboutBox());
    const QString about = qobject_cast<QMessageBox*>(f.AboutBox())->text();
    EXPECT_TRUE(about.contains("mail checker")) << about.toStdString();
    EXPECT_TRUE(about.contains(QString::fromStdString((dir / "state").string()))) << about.toStdString();
}

TEST_F(FormTest, ExitClosesTheWindow)
{
    auto& f = Start();
    f.mExit->Click();
    EXPECT_FALSE(f.isVisible());
}

} // namespace
