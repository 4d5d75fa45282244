// The mail checker end to end on the offscreen platform: polls against a
// real Dovecot and against scripted peers, the tray states, acknowledging,
// polls requested during a poll, exit during a poll, and the headless check.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <atomic>

#include "app/poll/Poller.h"
#include "app/window/FMail.h"
#include "net/pop3/Pop3.h"
#include "platform/Application.h"
#include "platform/Timer.h"
#include "platform/widgets/Controls.h"
#include "platform/widgets/TrayIcon.h"
#include "tests/support/Certificates.h"
#include "tests/support/Dovecot.h"
#include "tests/support/LocalResolver.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SecurityModes.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TlsPeer.h"
#include "tests/support/Waiting.h"

using testing_support::ClosedPort;
using testing_support::Dovecot;
using testing_support::Latch;
using testing_support::Peer;
using testing_support::ScriptedServer;
using testing_support::SecurityMode;

namespace {

// An account; plaintext unless a security setting is given ("" writes no
// Security line).
std::string Account(int n, const std::string& host, int port, const std::string& login, const std::string& password,
                    const std::string& security = "none")
{
    // Room for two digits and the closing null. Numbers below ten get a leading zero, as in
    // Host01.
    char num[3];
    std::snprintf(num, sizeof num, "%02d", n);
    return std::string("Host") + num + "=" + host + "\nPort" + num + "=" + std::to_string(port) + "\nLogin" + num +
           "=" + login + "\nPassword" + num + "=" + password + "\n" + testing_support::SecurityLine(n, security);
}

class Checker : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The third value is the number of letters. Each security mode gets a mailbox of its own
        // to grow, because the server is shared and a letter delivered in one mode would change
        // the count expected in the next.
        std::vector<testing_support::MailUser> users{{"u0", "p0", 0}, {"u3", "p3", 3}, {"u1000", "p1000", 1000}};
        for (const auto& mode : testing_support::kSecurityModes)
            users.push_back({std::string("grow-") + mode.name, "pg", 3});
        // ten0 to ten9 hold 0 to 9 letters, 45 together.
        for (int i = 0; i < 10; ++i)
            users.push_back({"ten" + std::to_string(i), "pw", i});
        // With TLS: its plain port offers STLS, its other one speaks TLS.
        server = std::make_unique<Dovecot>(users, "", &testing_support::TestCertificates::Get().good);
    }
    static void TearDownTestSuite() { server.reset(); }

    // The window goes here, after the test body's own variables. Handlers set by a test may still
    // refer to those, so nothing may start a poll in between.
    void TearDown() override { form.reset(); }

    // Writes the configuration, builds the window on it and activates it. Activation runs the
    // first poll to its end, so when Start returns the cells, the totals and the tray already show
    // its results.
    TFMail& Start(const std::string& ini)
    {
        std::ofstream(dir / "Config.ini") << ini;
        TFMailEnvironment env;
        env.folders = {dir.string()};
        // The offscreen platform need not have a tray, so the answer is fixed. The empty error box
        // keeps a message from stopping the test; a test that wants the messages builds its own
        // environment.
        env.trayAvailable = [] { return true; };
        env.errorBox = [](const std::string&, const std::string&) {};
        form = std::make_unique<TFMail>(env);
        form->Show();
        form->FormActivate(form.get());
        return *form;
    }

    // Column 3 holds the login, 5 the count, and 6 the time or the state of the check. Row numbers
    // are account numbers.
    std::string Cell(int col, int row) const { return form->GridSt->Cell(col, row); }

    // Runs the checker binary in the test folder; returns its exit status.
    // out gets standard output, then standard error.
    int RunCheck(const std::string& args, std::string& out)
    {
        // Standard error goes to a file that is printed last, so it follows standard output
        // instead of mixing with it. The status is saved before cat can replace it. args is not
        // quoted, which lets a test pass a redirection such as ">/dev/full".
        const std::string command = "cd '" + dir.string() + "' && '" NOSTREL_BINARY "' " + args +
                                    " 2>check.err </dev/null; s=$?; cat check.err; exit $s";
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[4096];
        out.clear();
        // The pipe is read until it ends before pclose waits; a program with much to print would
        // otherwise be cut off or stall.
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        const int status = ::pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Three accounts that work, one on a port where nobody listens and one with a wrong password.
    // By default the good ones hold 0, 3 and 1000 letters, so the total is 1003 and two accounts
    // fail.
    std::string ThreeAndADeadOne(const std::string& second = "u3", const std::string& password = "p3") const
    {
        return "Timer00=45\n" + Account(1, "localhost", Port(), "u0", "p0", mode.setting) +
               Account(2, "127.0.0.1", Port(), second, password, mode.setting) +
               Account(3, "127.0.0.1", Port(), "u1000", "p1000", mode.setting) +
               Account(4, "127.0.0.1", ClosedPort(), "x", "y", mode.setting) +
               Account(5, "127.0.0.1", Port(), "u3", "wrong-password", mode.setting);
    }
    // The server's port for the mode's accounts.
    int Port() const { return mode.tlsPort ? server->TlsPort() : server->Port(); }

    // The value for tests without a parameter; CheckerModes replaces it in SetUp, before the test
    // body asks for Port or the account lines.
    SecurityMode mode = testing_support::kSecurityModes[0];

    static std::unique_ptr<Dovecot> server;
    testing_support::LocalOnlyResolver resolver;
    // Named by mkdtemp, not after the test: a parameterised test's name
    // holds a "/", which would make a folder inside a folder.
    testing_support::TempFolder folder{"nostrel-checker"};
    // Built from folder, so it has to be declared after it.
    const std::filesystem::path dir = folder.Path();
    std::unique_ptr<TFMail> form;
};
std::unique_ptr<Dovecot> Checker::server;

// The checks that run in every security mode.
class CheckerModes : public Checker, public ::testing::WithParamInterface<SecurityMode> {
protected:
    void SetUp() override
    {
        Checker::SetUp();
        // Runs before the test body, so the ports and Security lines of the accounts all follow
        // the same mode.
        mode = GetParam();
    }
};
INSTANTIATE_TEST_SUITE_P(Security, CheckerModes, ::testing::ValuesIn(testing_support::kSecurityModes),
                         testing_support::SecurityModeName());

TEST_P(CheckerModes, APollShowsCountsTimesFailuresAndTheTotal)
{
    // This test delivers a letter later, so it uses the mailbox kept for its mode instead of u3,
    // whose count other tests rely on.
    const std::string grower = std::string("grow-") + mode.name;
    auto& f = Start(ThreeAndADeadOne(grower, "pg"));
    // The count follows a fixed run of spaces and is not aligned to the right: 1000 has as many
    // before it as 0.
    EXPECT_EQ(Cell(5, 1), "       0");
    EXPECT_EQ(Cell(5, 2), "       3");
    EXPECT_EQ(Cell(5, 3), "       1000");
    // Column 6 also shows progress while a check runs. After the poll neither a progress text nor
    // a failure may be left there, and the hint names the protection in use.
    for (int row : {1, 2, 3}) {
        EXPECT_NE(Cell(6, row), "Failed") << row;
        EXPECT_NE(Cell(6, row), "Host Resolved") << row;
        EXPECT_FALSE(Cell(6, row).empty()) << row;
        EXPECT_EQ(f.RowFailure(row), "");
        EXPECT_EQ(f.GridSt->CellHint(6, row), mode.text) << "how the server was reached";
    }
    EXPECT_EQ(Cell(5, 4), "");
    EXPECT_EQ(Cell(6, 4), "Failed: connection refused");
    EXPECT_EQ(f.Poller->Result(4).reason.kind, TPop3FailureKind::ConnectionRefused);
    EXPECT_NE(
        f.GridSt->CellHint(6, 4).find(" refused the connection (10061:Connection refused); check Host04 and Port04"),
        std::string::npos)
        << f.GridSt->CellHint(6, 4);
    EXPECT_EQ(Cell(6, 5), "Paused") << "a refused password waits (see ARefusedPasswordIsPaused)";
    EXPECT_EQ(f.Poller->Result(5).reason.kind, TPop3FailureKind::LoginRefused);
    EXPECT_NE(f.RowFailure(5).find(" refused the login: -ERR"), std::string::npos) << f.RowFailure(5);
    EXPECT_EQ(f.RowFailure(5).find("wrong-password"), std::string::npos);

    // 0 + 3 + 1000; the two failed rows add nothing.
    EXPECT_EQ(f.Poller->MailTotal(), 1003);
    EXPECT_EQ(f.mServer->Caption(), "&Mail on server (1003)");
    EXPECT_EQ(f.TServer->Hint(), "Mail on server (1003)");
    EXPECT_TRUE(f.TrayIcon1->Animate());
    EXPECT_EQ(f.TrayIcon1->Icons(), f.ImageAnimate);
    // Without unique ids (no notification bus) the total is what is new;
    // the failing accounts follow, each with its reason.
    const std::string failing = "\nx@127.0.0.1: connection refused\nu3@127.0.0.1: wrong password";
    EXPECT_EQ(f.TrayIcon1->Hint(), "1003 letters, 1003 new" + failing);
    EXPECT_EQ(f.FailingAccounts().size(), 2u);
    // The window is open, so the icon is not shown: its animation must not
    // wake the program ten times a second. It steps while in the tray.
    EXPECT_FALSE(f.TrayIcon1->Stepping());
    // Minimising puts the window into the tray, and a left click on the icon brings it back.
    // Animate stays true through both, because it says that there is new mail; Stepping says
    // whether the pictures are changing now.
    TMessage minimise{WM_SYSCOMMAND, SC_MINIMIZE, 0, 0};
    f.WndProc(minimise);
    EXPECT_TRUE(f.TrayIcon1->Stepping());
    f.TrayIcon1->MouseDown(TMouseButton::Left);
    EXPECT_FALSE(f.TrayIcon1->Stepping());
    EXPECT_TRUE(f.TrayIcon1->Animate());
    EXPECT_EQ(f.Caption(), "Nostrel (45 sek)") << "the mark leaves with the poll";
    EXPECT_TRUE(f.Tim->Enabled());
    // The 45 seconds of Timer00, in milliseconds.
    EXPECT_EQ(f.Tim->Interval(), 45000);

    // Acknowledge: the tray stops after the poll that follows.
    f.mServer->Click();
    // The total on show becomes the number seen, and later totals are measured against it.
    EXPECT_EQ(f.Kod.MailSeen, 1003);
    EXPECT_FALSE(f.TrayIcon1->Animate());
    EXPECT_EQ(f.TrayIcon1->Hint(), "1003 letters" + failing);
    EXPECT_EQ(f.TrayIcon1->Icons(), f.ImageNoAnimate);
    EXPECT_EQ(f.TrayIcon1->IconIndex(), 0);

    // The mailbox grows from 3 to 4 letters. The total becomes 1004, and less the 1003
    // acknowledged that leaves 1 new, so the icon is animated again.
    server->Deliver(grower, 4);
    f.mOpros->Click();
    EXPECT_EQ(Cell(5, 2), "       4");
    EXPECT_TRUE(f.TrayIcon1->Animate());
    EXPECT_EQ(f.TrayIcon1->Hint(), "1004 letters, 1 new" + failing);
    EXPECT_EQ(f.mServer->Caption(), "&Mail on server (1004)");
}

TEST_F(Checker, ARefusedPasswordIsPausedUntilCheckNowOrAChange)
{
    auto& f = Start("Timer00=45\n" + Account(1, "127.0.0.1", server->Port(), "u3", "wrong", "none") +
                    Account(2, "127.0.0.1", server->Port(), "u0", "p0", "none"));
    // The poll in Start was the first refusal and began the first pause, of 5 minutes.
    ASSERT_EQ(Cell(6, 1), "Paused");
    const std::string hint = f.GridSt->CellHint(6, 1);
    EXPECT_TRUE(hint.starts_with("Paused: the server refused the password at ")) << hint;
    EXPECT_NE(
        hint.find("; Check now tries again\n127.0.0.1:" + std::to_string(server->Port()) + " refused the login: -ERR"),
        std::string::npos)
        << hint;

    // The pauses are measured on a clock of the test's.
    auto now = std::chrono::system_clock::now();
    // The first pause began on the real clock, slightly before now. The ticks below keep well away
    // from its end, at 4 and 6 minutes, so the difference does not matter.
    f.Poller->Clock = [&now] { return now; };
    // Indexed by row, and rows start at 1, so the first element stays unused.
    std::array<int, 3> checks{};
    // The window's own handler fills the grid. It is kept and called from the new one, or the
    // cells read below would not change.
    const auto show = f.Poller->OnRowChecked;
    f.Poller->OnRowChecked = [&](const TRowResult& result) {
        ++checks[static_cast<std::size_t>(result.row)];
        show(result);
    };
    // Moves the clock and calls the timer's handler directly, so no real time passes. The counts
    // start again at zero, and a tick shows just its own checks.
    const auto tick = [&](std::chrono::minutes later) {
        now += later;
        checks = {};
        f.TimTimer(f.Tim);
    };
    tick(std::chrono::minutes(4));
    EXPECT_EQ(checks[1], 0) << "paused for 5 minutes after the first refusal";
    EXPECT_EQ(checks[2], 1) << "the other account goes on";
    // Now 6 minutes have passed, more than the 5 of the pause.
    tick(std::chrono::minutes(2));
    EXPECT_EQ(checks[1], 1) << "tried again once the pause is over";
    EXPECT_EQ(f.Poller->PauseEnd(1), now + std::chrono::minutes(10)) << "and refused again: twice as long";

    // Check now tries at once; each refusal doubles the pause, to an hour.
    for (int minutes : {20, 40, 60, 60}) {
        SCOPED_TRACE(minutes);
        checks = {};
        f.mOpros->Click();
        EXPECT_EQ(checks[1], 1);
        // The last pause was 10 minutes. Doubling gives 20 and 40; 80 would be over the limit, so
        // it becomes 60 and stays there.
        EXPECT_EQ(f.Poller->PauseEnd(1), now + std::chrono::minutes(minutes));
    }
    // One minute short of the hour counted from the last refusal, so the account is still left
    // out.
    tick(std::chrono::minutes(59));
    EXPECT_EQ(checks[1], 0);

    // A changed account is tried at the next poll, and a good login ends
    // the pause.
    std::ofstream(dir / "Config.ini") << "Timer00=45\n" + Account(1, "127.0.0.1", server->Port(), "u3", "p3", "none") +
                                             Account(2, "127.0.0.1", server->Port(), "u0", "p0", "none");
    checks = {};
    f.mOpros->Click();
    EXPECT_EQ(checks[1], 1);
    EXPECT_EQ(Cell(5, 1), "       3");
    // A good login clears the pause altogether, so there is no end time left to show.
    EXPECT_FALSE(f.Poller->PauseEnd(1).has_value());
    EXPECT_EQ(f.Poller->Result(1).failure, "");
}

TEST_F(Checker, EachAccountIsPacedByItsOwnTimer)
{
    // The accounts have periods of 60 s and 90 s, and the third follows Timer00, where 0 means no
    // timed checks.
    auto& f = Start("Timer00=0\n" + Account(1, "127.0.0.1", server->Port(), "u3", "p3") + "Timer01=60\n" +
                    Account(2, "127.0.0.1", server->Port(), "u0", "p0") + "Timer02=90\n" +
                    Account(3, "127.0.0.1", server->Port(), "u1000", "p1000"));
    // 30 s divides both 60 and 90, so a tick falls on each moment at which an account is due.
    EXPECT_EQ(f.Tim->Interval(), 30000) << "often enough for 60 s and 90 s";
    EXPECT_EQ(f.Kod.BaseCaption, "Nostrel (60 sek)") << "the shortest period";
    EXPECT_EQ(f.Poller->MailTotal(), 1003);

    auto now = std::chrono::system_clock::now();
    // The clock moves only when the loop below moves it, so the ticks lie exactly 30 s apart.
    f.Poller->Clock = [&now] { return now; };
    std::array<int, 4> checks{};
    const auto show = f.Poller->OnRowChecked;
    f.Poller->OnRowChecked = [&](const TRowResult& result) {
        ++checks[static_cast<std::size_t>(result.row)];
        show(result);
    };
    // Which rows each tick checks, 30 s apart; account 3 follows Timer00=0:
    // only at start and on request.
    const std::array<int, 4> expected[] = {
        {0, 0, 0, 0}, // 30 s
        {0, 1, 0, 0}, // 60 s
        {0, 0, 1, 0}, // 90 s
        {0, 1, 0, 0}, // 120 s
        {0, 0, 0, 0}, // 150 s
        {0, 1, 1, 0}, // 180 s
    };
    // At 120 s exactly 60 s have passed since account 1 was checked at 60 s, and at 180 s exactly
    // 90 s since account 2 was checked at 90 s. A row is thus due as soon as its period is
    // reached, not only once it is exceeded.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(30 * (i + 1));
        now += std::chrono::seconds(30);
        checks = {};
        f.TimTimer(f.Tim);
        EXPECT_EQ(checks, expected[i]);
        EXPECT_EQ(f.Poller->MailTotal(), 1003) << "a row not due counts its last count";
    }
    checks = {};
    f.mOpros->Click();
    EXPECT_EQ(checks, (std::array<int, 4>{0, 1, 1, 1})) << "Check now checks every account";
}

TEST_F(Checker, CheckNowAndTheWatcherReadTheFileAgain)
{
    std::vector<std::string> boxes;
    std::ofstream(dir / "Config.ini") << "Timer00=45\n" + Account(1, "127.0.0.1", server->Port(), "u0", "p0", "none");
    TFMailEnvironment env;
    env.folders = {dir.string()};
    env.trayAvailable = [] { return true; };
    // Start discards error messages, so this test builds the window itself and collects them for
    // the last step.
    env.errorBox = [&boxes](const std::string& text, const std::string&) { boxes.push_back(text); };
    form = std::make_unique<TFMail>(env);
    form->Show();
    form->FormActivate(form.get());
    auto& f = *form;
    ASSERT_EQ(Cell(5, 1), "       0");

    // Check now uses a mended file at once.
    std::ofstream(dir / "Config.ini") << "Timer00=45\n" + Account(1, "127.0.0.1", server->Port(), "u3", "p3", "none");
    f.mOpros->Click();
    EXPECT_EQ(Cell(5, 1), "       3");
    EXPECT_EQ(Cell(3, 1), "u3");

    // A file saved by renaming a new one over it is seen by the watcher.
    {
        // The new file is complete and closed before the rename, so the watcher cannot meet it
        // half written.
        std::ofstream(dir / "Config.ini.new")
            << "Timer00=45\n" + Account(2, "127.0.0.1", server->Port(), "u1000", "p1000", "none");
    }
    std::filesystem::rename(dir / "Config.ini.new", dir / "Config.ini");
    // Nothing is clicked here and the timer's 45 s are far off, so the new account can only come
    // from the watcher.
    ASSERT_TRUE(testing_support::WaitFor([&] { return Cell(5, 2) == "       1000"; })) << Cell(6, 2);
    EXPECT_EQ(Cell(1, 1), "") << "account 01 is gone";
    EXPECT_FALSE(f.Accounts.accounts[1].enabled);

    // A file that no longer loads keeps the accounts and says why.
    std::ofstream(dir / "Config.ini") << "Timer00=45\nHost02=x\nPort02=big\n";
    f.mOpros->Click();
    ASSERT_FALSE(boxes.empty());
    // "big" on the third line is no port. The message names the line, while the account loaded
    // before stays in use.
    EXPECT_NE(boxes.back().find("line 3"), std::string::npos) << boxes.back();
    EXPECT_TRUE(f.Accounts.accounts[2].enabled);
    EXPECT_EQ(f.Accounts.accounts[2].login, "u1000");
}

TEST_F(Checker, ARefusedPortFailsTheSameWayEveryPoll)
{
    // The failed attempt's socket once carried its error into the next
    // poll, which then read "10053:Software caused connection abort".
    auto& f = Start("Timer00=0\n" + Account(1, "127.0.0.1", ClosedPort(), "x", "y") +
                    Account(2, "127.0.0.1", server->Port(), "u3", "p3"));
    // Round 0 looks at the poll that Start ran; the later rounds click for their own. The second
    // account has to be counted each time, in spite of the failure before it.
    for (int poll = 0; poll < 3; ++poll) {
        SCOPED_TRACE(poll);
        if (poll > 0)
            f.mOpros->Click();
        EXPECT_NE(f.RowFailure(1).find(" refused the connection (10061:Connection refused)"), std::string::npos)
            << f.RowFailure(1);
        EXPECT_EQ(Cell(5, 2), "       3");
    }
}

TEST_F(Checker, AHandlerThatThrowsIsReportedAndTheCheckGoesOn)
{
    std::vector<std::string> reports;
    // The report function refers to the local vector, so it is taken off again after the poll,
    // before the vector is gone.
    Application().SetExceptionReport([&](const std::string& text) { reports.push_back(text); });
    auto& f = Start("Timer00=0\n" + Account(1, "127.0.0.1", server->Port(), "u3", "p3"));
    // Pop counts from 0 and rows from 1: Pop[0] is the client whose outcome is Result(1). The
    // handler is set after Start, so the first poll ran without it.
    f.Poller->Pop[0]->ReportLevel = 8;
    // It throws at one status text only, which comes once in the poll below; hence exactly one
    // report.
    f.Poller->Pop[0]->OnStatus = [](TComponent*, const std::string& status) {
        if (status == "Connecting")
            throw std::runtime_error("status handler broke");
    };
    f.mOpros->Click();
    Application().SetExceptionReport(nullptr);
    EXPECT_TRUE(f.Poller->Result(1).ok) << "a handler cannot fail the operation it reports on";
    EXPECT_EQ(reports, (std::vector<std::string>{"status handler broke"})) << "and its failure is not lost";
}

// The accounts of one poll share their TLS sessions: the first handshake
// with a server serves the next account there, never one under another name.
TEST_P(CheckerModes, AccountsOnOneServerResumeTheFirstOnesSession)
{
    auto& f = Start("Timer00=0\n" + Account(1, "127.0.0.1", Port(), "u0", "p0", mode.setting) +
                    Account(2, "127.0.0.1", Port(), "u1000", "p1000", mode.setting) +
                    Account(3, "localhost", Port(), "u3", "p3", mode.setting));
    EXPECT_EQ(f.Poller->MailTotal(), 1003);
    // Without TLS there is no session to resume, so the second account is expected to resume in
    // the secured modes only.
    const bool secured = f.Poller->Pop[0]->SecurityUsed() != TSecurity::None;
    EXPECT_FALSE(f.Poller->Pop[0]->SessionResumed());
    EXPECT_EQ(f.Poller->Pop[1]->SessionResumed(), secured);
    EXPECT_FALSE(f.Poller->Pop[2]->SessionResumed());
}

TEST_P(CheckerModes, TenAccountsInOnePoll)
{
    std::string ini = "Timer00=10\n";
    // Account i + 1 gets mailbox ten-i, so a row's count is its number less one. Ten is also the
    // highest account number.
    for (int i = 0; i < 10; ++i)
        ini += Account(i + 1, "127.0.0.1", Port(), "ten" + std::to_string(i), "pw", mode.setting);
    auto& f = Start(ini);
    // 0 + 1 + ... + 9 = 45.
    EXPECT_EQ(f.Poller->MailTotal(), 45);
    for (int row = 1; row <= 10; ++row)
        EXPECT_EQ(Cell(5, row), "       " + std::to_string(row - 1));
    EXPECT_EQ(f.Caption(), "Nostrel (10 sek)");
}

TEST_F(Checker, AFileMixingEverySecurityModeShowsEachAsReached)
{
    // An account whose server presents an expired certificate.
    std::atomic<int> handshakes{0};
    // The counter goes up only if the server's side finishes the handshake. It has to stay 0: the
    // client turns down the expired certificate first, so no login begins and the password is not
    // sent.
    ScriptedServer expired([&](Peer& p) {
        testing_support::TlsPeer tls(p, testing_support::TestCertificates::Get().expired);
        if (tls.Accept())
            ++handshakes;
    });
    const std::string ini = "Timer00=0\n" + Account(1, "127.0.0.1", server->TlsPort(), "u3", "p3", "tls") +
                            Account(2, "localhost", server->Port(), "u0", "p0", "starttls") +
                            Account(3, "127.0.0.1", server->Port(), "u1000", "p1000", "") +
                            Account(4, "127.0.0.1", server->Port(), "u3", "p3", "none") +
                            Account(5, "127.0.0.1", expired.Port(), "u3", "secret-5", "tls");
    auto& f = Start(ini);
    // 3 + 0 + 1000 + 3; account 5 fails and adds nothing.
    EXPECT_EQ(f.Poller->MailTotal(), 1006);
    const std::string tls13 = "TLS 1.3, certificate verified";
    // Account 3 has no Security line and is still expected to use STLS, as the server offers it.
    // Account 4 asks for none and gets an unencrypted connection on the same port.
    const std::vector<std::string> hints = {tls13, "STLS, " + tls13, "STLS, " + tls13, "unencrypted"};
    for (int row = 1; row <= 4; ++row)
        EXPECT_EQ(f.GridSt->CellHint(6, row), hints[static_cast<std::size_t>(row - 1)]) << row;
    const std::string expiredLine = f.GridSt->CellHint(6, 5);
    EXPECT_EQ(Cell(6, 5), "Failed: certificate not trusted");
    EXPECT_EQ(f.Poller->Result(5).reason.kind, TPop3FailureKind::Certificate);
    EXPECT_NE(expiredLine.find(" failed (TLS: certificate has expired)"), std::string::npos) << expiredLine;
    // The hint carries the line that would accept this certificate by its fingerprint, with the
    // account's own number in the key.
    EXPECT_NE(expiredLine.find("TlsFingerprint05=sha256:"), std::string::npos) << expiredLine;
    EXPECT_EQ(handshakes, 0);

    std::ofstream(dir / "Config.ini") << ini;
    std::string out;
    EXPECT_EQ(RunCheck("--check --json", out), 1) << out;
    // The JSON is one line, and RunCheck puts standard error after it, so the text is cut at the
    // first line end before parsing.
    const auto json = QJsonDocument::fromJson(QByteArray::fromStdString(out.substr(0, out.find('\n')))).object();
    const auto rows = json["accounts"].toArray();
    ASSERT_EQ(rows.size(), 5) << out;
    // These are the kinds of protection used, not the settings: the third account has no setting
    // and reports starttls.
    const char* security[] = {"tls", "starttls", "starttls", "none"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rows[i].toObject()["security"].toString(), security[i]) << out;
    EXPECT_EQ(rows[4].toObject()["error"].toString().toStdString(), expiredLine) << "the line the window shows";
    EXPECT_EQ(rows[4].toObject()["kind"].toString(), "certificate");
    EXPECT_EQ(json["total"].toInt(), 1006);
    EXPECT_EQ(out.find("secret-5"), std::string::npos) << out;
}

TEST_F(Checker, NoEnabledAccountShowsZero)
{
    // A host without login and password does not make an account that can be checked.
    auto& f = Start("Host01=only.a.host\n");
    f.mOpros->Click();
    EXPECT_EQ(f.mServer->Caption(), "&Mail on server (0)");
    EXPECT_EQ(f.TrayIcon1->Hint(), "No mail");
    EXPECT_EQ(f.Caption(), "Nostrel") << "without a Timer line the caption is the program's name";
}

// A peer that reports a fixed count; with a latch it greets only once the
// latch opens, so the client waits for the greeting until then.
void SlowPop3(Peer& p, int count, Latch* greet = nullptr)
{
    // The client is connected by now and waits for the greeting, so its poll stays open for as
    // long as the test holds the latch.
    if (greet)
        greet->Wait();
    p.Send("+OK slow\r\n");
    // An empty line ends the session, as when the client has gone. STAT gets the count, and other
    // commands a plain +OK, so any login and password are accepted.
    for (std::string line = p.ReadLine(); !line.empty(); line = p.ReadLine()) {
        if (line.rfind("STAT", 0) == 0)
            p.Send("+OK " + std::to_string(count) + " 100\r\n");
        else
            p.Send("+OK\r\n");
        // QUIT has had its answer above, so the client sees a proper end of the session.
        if (line.rfind("QUIT", 0) == 0)
            return;
    }
}

TEST_F(Checker, APollRequestedDuringAPollRunsOnceAfterIt)
{
    // The second session greets once a request has been made during it.
    Latch requested;
    std::atomic<int> sessions{0};
    // The first session belongs to the poll in Start and is not held. The second belongs to the
    // click below and waits for the latch; later ones run freely.
    ScriptedServer slow([&](Peer& p) { SlowPop3(p, 2, ++sessions == 2 ? &requested : nullptr); });
    auto& f = Start("Timer00=0\n" + Account(1, "127.0.0.1", slow.Port(), "a", "b"));
    ASSERT_EQ(slow.Sessions(), 1);
    EXPECT_EQ(f.Poller->MailTotal(), 2);

    int requests = 0;
    std::vector<std::int32_t> totalsSeen;
    // The ticker can only fire during the poll because the poll lets events run while it waits for
    // the server.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // Requests only during the poll the click starts (the second session).
        if (f.Polling() && slow.Sessions() == 2 && requests < 3) {
            ++requests;
            // A request by click and one by timer, both while the poll is open. They have to
            // return at once and leave a single poll to be run later.
            f.mOpros->Click();
            f.TimTimer(f.Tim);
            // The held account has not been counted yet, so the total is 0. A poll nested inside
            // the request would have finished first and left 2 here.
            totalsSeen.push_back(f.Poller->MailTotal());
            requested.Release();
        }
    });
    ticker.start(20);
    // The click comes back when the poll and the one requested during it are both over, so the
    // sessions can be counted right away.
    f.mOpros->Click();
    ticker.stop();
    EXPECT_GE(requests, 1);
    EXPECT_EQ(slow.Sessions(), 3) << "the first poll, then exactly one for all requests made during it";
    EXPECT_EQ(f.Poller->MailTotal(), 2);
    for (auto total : totalsSeen)
        EXPECT_EQ(total, 0) << "nothing ran nested";
}

TEST_F(Checker, TheAboutBoxDoesNotHoldThePoll)
{
    Latch opened;
    std::atomic<int> sessions{0};
    ScriptedServer slow([&](Peer& p) { SlowPop3(p, 2, ++sessions == 2 ? &opened : nullptr); });
    auto& f = Start("Timer00=0\n" + Account(1, "127.0.0.1", slow.Port(), "a", "b"));
    ASSERT_EQ(slow.Sessions(), 1);
    // Opened while a poll waits for the server, the box must let it end.
    QTimer::singleShot(20, [&] {
        // The second session greets only after the release on the next line. A box that kept Click
        // from returning would hold back that release, and with it the poll.
        f.mAbout->Click();
        opened.Release();
    });
    f.mOpros->Click();
    EXPECT_EQ(slow.Sessions(), 2);
    ASSERT_TRUE(f.AboutBox());
    EXPECT_TRUE(f.AboutBox()->isVisible());
    EXPECT_FALSE(f.AboutBox()->isModal());
    QWidget* box = f.AboutBox();
    f.mAbout->Click();
    // The same pointer means that the second click made no new box.
    EXPECT_EQ(f.AboutBox(), box) << "one box, raised again";
    f.mOpros->Click();
    EXPECT_EQ(slow.Sessions(), 3) << "polls go on while it is open";
}

TEST_F(Checker, APollAskedForFromThePollersOwnHandlersRunsAfterIt)
{
    ScriptedServer peer([](Peer& p) { SlowPop3(p, 1); });
    // The poller alone, without a window, so the order seen here is its own.
    TPoller poller(nullptr);
    poller.ApplyAccounts(accounts::ParseLines(
        {"Host01=127.0.0.1", "Port01=" + std::to_string(peer.Port()), "Login01=a", "Password01=b", "Security01=none"}));
    // depth goes up when a poll starts and down when it is done. A poll started inside another
    // would bring deepest to 2.
    int depth = 0, deepest = 0, done = 0;
    poller.OnPollStart = [&](TComponent*) { deepest = std::max(deepest, ++depth); };
    // During the first poll: a request from a row's handler and one from
    // the done handler; both together run one poll, after it.
    poller.OnRowChecked = [&](const TRowResult&) {
        // Requests are made in the first poll only; without this condition, and the one in the
        // done handler, polls would follow one another without end.
        if (done == 0)
            poller.Poll();
    };
    poller.OnPollDone = [&](TComponent*) {
        --depth;
        if (++done == 1)
            poller.Poll();
    };
    // Returns after the requested poll as well, so both are counted below.
    poller.Poll();
    EXPECT_EQ(deepest, 1) << "never nested";
    EXPECT_EQ(done, 2);
    EXPECT_EQ(peer.Sessions(), 2);
}

TEST_F(Checker, AcknowledgingDuringAPollTakesTheLastCompletedTotal)
{
    Latch acknowledged;
    std::atomic<int> sessions{0};
    // The second session is held until the acknowledgement has been made, so that click surely
    // falls within a poll.
    ScriptedServer slow([&](Peer& p) { SlowPop3(p, 5, ++sessions == 2 ? &acknowledged : nullptr); });
    auto& f = Start("Timer00=0\n" + Account(1, "127.0.0.1", slow.Port(), "a", "b"));
    EXPECT_EQ(f.Poller->MailTotal(), 5);
    QTimer::singleShot(50, [&] {
        f.mServer->Click();
        acknowledged.Release();
    });
    f.mOpros->Click();
    // The poll under way had no total yet. Taking its unfinished value would have left the 5
    // letters counting as new.
    EXPECT_EQ(f.Kod.MailSeen, 5);
    EXPECT_FALSE(f.TrayIcon1->Animate());
}

TEST_F(Checker, ExitDuringAPollEndsItAtOnce)
{
    // Silent until the test is over.
    Latch over;
    // The peer sends no greeting, so the first check cannot finish by itself. The latch is
    // declared before the server and outlives it, as the waiting session needs.
    ScriptedServer silent([&](Peer&) { over.Wait(); });
    TFMailEnvironment env;
    std::ofstream(dir / "Config.ini") << "Timer00=0\n" + Account(1, "127.0.0.1", silent.Port(), "a", "b") +
                                             Account(2, "127.0.0.1", silent.Port(), "a", "b");
    env.folders = {dir.string()};
    form = std::make_unique<TFMail>(env);
    form->Show();
    // The exit has to be queued before FormActivate, which stays in the first poll until that
    // ends. This is why the window is not built with Start.
    QTimer::singleShot(100, [this] { form->mExit->Click(); });
    form->FormActivate(form.get());
    // The exit, not a time-out, ended the poll: a timed-out row would say
    // "Failed", and its neighbour would have been tried.
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(form->Tim->Enabled());
    EXPECT_FALSE(form->Polling());
    EXPECT_EQ(Cell(6, 1), "") << "a cancelled check is not reported as a failure";
    EXPECT_EQ(Cell(6, 2), "") << "the next account is not tried after the exit";
    // Lets the waiting session end, so that the server can be shut down when it goes out of scope.
    over.Release();
}

TEST_P(CheckerModes, HeadlessCheckPrintsWhatTheWindowShows)
{
    // Two of the five accounts fail, so the exit status is 1 although the other three are counted.
    std::ofstream(dir / "Config.ini") << ThreeAndADeadOne();
    std::string out;
    EXPECT_EQ(RunCheck("--check", out), 1) << out;
    EXPECT_NE(out.find(" 2  127.0.0.1"), std::string::npos) << out;
    EXPECT_NE(out.find("  3  " + std::string(mode.text) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  1000  " + std::string(mode.text) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" refused the connection (10061:Connection refused)"), std::string::npos) << out;
    EXPECT_NE(out.find("Total: 1003"), std::string::npos) << out;
    EXPECT_EQ(out.find("wrong-password"), std::string::npos) << out;

    EXPECT_EQ(RunCheck("--check --json", out), 1);
    const auto json = QJsonDocument::fromJson(QByteArray::fromStdString(out.substr(0, out.find('\n')))).object();
    EXPECT_EQ(json["total"].toInt(), 1003) << out;
    EXPECT_FALSE(json["ok"].toBool());
    const auto accounts = json["accounts"].toArray();
    ASSERT_EQ(accounts.size(), 5);
    // The array starts at 0, so index 1 is account 02 with its 3 letters, and indexes 3 and 4 are
    // the two that fail.
    EXPECT_EQ(accounts[1].toObject()["count"].toInt(), 3);
    EXPECT_EQ(accounts[1].toObject()["security"].toString(), mode.used);
    EXPECT_TRUE(
        accounts[3].toObject()["error"].toString().contains(" refused the connection (10061:Connection refused)"));
    EXPECT_EQ(accounts[3].toObject()["kind"].toString(), "connection-refused");
    EXPECT_EQ(accounts[4].toObject()["kind"].toString(), "login-refused");

    // A single account that works: the same command now has to end with 0.
    std::ofstream(dir / "Config.ini") << Account(1, "127.0.0.1", Port(), "u3", "p3", mode.setting);
    EXPECT_EQ(RunCheck("--check", out), 0) << out;
    EXPECT_NE(out.find("Total: 3"), std::string::npos) << out;
}

TEST_F(Checker, ServerTextCannotSteerTheTerminal)
{
    // Clear the screen, set the title, and overwrite the row to read well.
    const std::string hostile = "-ERR \x1b[2J\x1b]0;owned\x07\r  1  127.0.0.1  42\x9b";
    // The greeting itself is the refusal. The peer then takes one more line and answers it, so the
    // client can end the session in order.
    ScriptedServer evil([&](Peer& p) {
        p.Send(hostile + "\r\n");
        p.ReadLine(); // QUIT
        p.Send("+OK\r\n");
    });
    std::ofstream(dir / "Config.ini") << Account(1, "127.0.0.1", evil.Port(), "a", "b");
    std::string out;
    EXPECT_EQ(RunCheck("--check", out), 1);
    // None of the control bytes may reach the terminal, 0x9B included, which some terminals take
    // for the start of an escape sequence. They are expected as readable text, such as \x1B.
    EXPECT_EQ(out.find_first_of("\x1b\x07\r\x9b"), std::string::npos) << out;
    EXPECT_NE(out.find(" refused: -ERR \\x1B[2J\\x1B]0;owned\\x07\\x0D  1  127.0.0.1  42\\x9B"), std::string::npos)
        << out;

    EXPECT_EQ(RunCheck("--check --json", out), 1);
    // 0x9B is left out of this search because JSON is UTF-8, where the character U+009B is written
    // as C2 9B and so holds that byte.
    EXPECT_EQ(out.find_first_of("\x1b\x07\r"), std::string::npos) << out;
    const auto json = QJsonDocument::fromJson(QByteArray::fromStdString(out.substr(0, out.find('\n')))).object();
    const QString error = json["accounts"].toArray()[0].toObject()["error"].toString();
    // Once parsed, the value holds the server's characters again: JSON's own escapes keep the
    // output harmless without changing the text.
    EXPECT_TRUE(error.contains(QString::fromLatin1(" refused: -ERR \x1b[2J\x1b]0;owned\x07\r"))) << error.toStdString();
}

TEST_F(Checker, TotalsBeyond32BitsAddUp)
{
    // Each fits a signed 32-bit count; their sum does not.
    ScriptedServer huge([](Peer& p) { SlowPop3(p, 2147483647); });
    const std::string ini =
        "Timer00=0\n" + Account(1, "127.0.0.1", huge.Port(), "a", "b") + Account(2, "127.0.0.1", huge.Port(), "c", "d");
    auto& f = Start(ini);
    // 2 x 2147483647 = 4294967294. In a signed 32-bit total the sum would wrap to -2.
    EXPECT_EQ(f.Poller->MailTotal(), 4294967294LL);
    EXPECT_EQ(f.mServer->Caption(), "&Mail on server (4294967294)");
    // Nothing has been acknowledged yet, so the number of new letters is the whole total.
    EXPECT_EQ(f.TrayIcon1->Hint(), "4294967294 letters, 4294967294 new");

    std::string out;
    EXPECT_EQ(RunCheck("--check", out), 0) << out;
    EXPECT_NE(out.find("Total: 4294967294"), std::string::npos) << out;
}

TEST_F(Checker, APollTickQueuedWhileTheTrayStateIsShownCannotSplitIt)
{
    // Atomic because the server's sessions read it while the test changes it. A session takes the
    // value when it starts: 0 in the first poll, 3 in the next.
    std::atomic<int> count{0};
    ScriptedServer changing([&](Peer& p) { SlowPop3(p, count); });
    auto& f = Start("Timer00=45\n" + Account(1, "127.0.0.1", changing.Port(), "a", "b"));
    ASSERT_EQ(f.TrayIcon1->Hint(), "No mail");
    count = 3;
    // The tick waits in the queue while the state is shown.
    QTimer::singleShot(0, [&] { f.TimTimer(f.Tim); });
    // If this call let queued events run, the tick would poll in the middle of it, and the tray
    // could show the animation of one total with the hint of another.
    f.ShowMailState();
    // A session is counted before its result is shown, so the wait also asks for the poll to be
    // over.
    ASSERT_TRUE(testing_support::WaitFor([&] { return changing.Sessions() == 2 && !f.Polling(); }));
    EXPECT_TRUE(f.TrayIcon1->Animate());
    EXPECT_EQ(f.TrayIcon1->Hint(), "3 letters, 3 new");
    EXPECT_EQ(f.TrayIcon1->Icons(), f.ImageAnimate);
}

// A Dovecot that also listens on ::1: IPv6 literals, bare or in brackets,
// are hosts like any other, in the window and in --check.
TEST_F(Checker, Ipv6LiteralsCount)
{
    // The suite's server is not set up for ::1, so this test starts its own with a second address
    // to listen on.
    Dovecot both(
        {{"six", "p6", 6}},
        "listen = 127.0.0.1, ::1\nservice pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1, ::1\n  "
        "}\n}\n");
    const std::string ini = Account(1, "::1", both.Port(), "six", "p6") + Account(2, "[::1]", both.Port(), "six", "p6");
    auto& f = Start(ini);
    EXPECT_EQ(Cell(5, 1), "       6") << f.RowFailure(1);
    EXPECT_EQ(Cell(5, 2), "       6") << f.RowFailure(2);
    std::string out;
    EXPECT_EQ(RunCheck("--check", out), 0) << out;
    // Both accounts read the same mailbox of 6 letters and are counted separately.
    EXPECT_NE(out.find("Total: 12"), std::string::npos) << out;
}

TEST_F(Checker, HeadlessCheckSaysWhyTheConfigurationDidNotLoad)
{
    std::string out;
    // The folder is still empty. Status 2 means that no check could start, while 1 below means
    // that a check ran and something failed.
    EXPECT_EQ(RunCheck("--check", out), 2);
    EXPECT_NE(out.find("Not file Config.ini"), std::string::npos) << out;

    // Host1 lacks the leading zero and is no valid key, so the third line stops the loading of the
    // whole file.
    std::ofstream(dir / "Config.ini") << "Timer00=30\nHost01=x\nHost1=y\n";
    EXPECT_EQ(RunCheck("--check", out), 2);
    EXPECT_NE(out.find("line 3"), std::string::npos) << out;

    std::ofstream(dir / "Config.ini") << "Timer00=30\nHost01=only.a.host\n";
    EXPECT_EQ(RunCheck("--check", out), 2) << out;
    EXPECT_NE(out.find("no account to check"), std::string::npos) << out;

    std::ofstream(dir / "Config.ini") << Account(1, "127.0.0.1", server->Port(), "u3", "p3", "") + "Security02=tsl\n";
    EXPECT_EQ(RunCheck("--check", out), 1) << out;
    EXPECT_NE(out.find(" 2  "), std::string::npos) << out;
    EXPECT_NE(out.find("Failed: line 5: the security 'tsl' is none of tls, starttls or none"), std::string::npos)
        << out;

    // A line without effect is named, and the check goes on.
    std::ofstream(dir / "Config.ini") << Account(1, "127.0.0.1", server->Port(), "u3", "p3", "") + "login01=u0\n";
    // An unknown key is a note and no failure: the status stays 0, and the count comes from
    // Login01 as written before.
    EXPECT_EQ(RunCheck("--check", out), 0) << out;
    EXPECT_NE(out.find("nostrel: ./Config.ini, line 5: unknown key 'login01' (keys are case-sensitive: Login01)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(RunCheck("--check --json", out), 0) << out;
    const auto json = QJsonDocument::fromJson(QByteArray::fromStdString(out.substr(0, out.find('\n')))).object();
    EXPECT_EQ(json["notes"].toArray().size(), 1) << out;

    // A full disk and a closed output are failures, not a good check.
    std::ofstream(dir / "Config.ini") << Account(1, "127.0.0.1", server->Port(), "u3", "p3");
    // Writes to /dev/full fail for lack of space. The redirection touches standard output only, so
    // the message still arrives through standard error; the same holds for the closed output
    // further down.
    EXPECT_EQ(RunCheck("--check >/dev/full", out), 1) << out;
    EXPECT_NE(out.find("cannot write the output"), std::string::npos) << out;
    EXPECT_EQ(RunCheck("--check >&-", out), 1) << out;
    EXPECT_NE(out.find("cannot write the output"), std::string::npos) << out;

    EXPECT_EQ(RunCheck("--check --bogus", out), 2);
    // Qt's own options are Qt's: the window starts (and is stopped here);
    // only what neither knows is refused.
    EXPECT_EQ(RunCheck("-platform offscreen --bogus", out), 2) << out;
    EXPECT_NE(out.find("unknown option --bogus"), std::string::npos) << out;
    std::ofstream(dir / "Config.ini") << "Timer00=0\n";
    // timeout ends the program after 2 seconds and then returns 124 itself. Any other status would
    // mean that the program had stopped on its own, for instance over an option it did not accept.
    const std::string command =
        "cd '" + dir.string() + "' && timeout 2 '" NOSTREL_BINARY "' -platform offscreen -style Fusion >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 124) << "still running when stopped";
    EXPECT_EQ(RunCheck("--version", out), 0);
    // Searching from position 0 backwards can match at the very start only, so this tests how the
    // output begins and leaves the version open.
    EXPECT_EQ(out.rfind("nostrel ", 0), 0u);
    EXPECT_EQ(RunCheck("--help", out), 0);
    EXPECT_NE(out.find("--check"), std::string::npos);
}

} // namespace
