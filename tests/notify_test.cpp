// New-mail notifications end to end: the window's poller against a real
// Dovecot whose mailboxes gain, lose and replace messages between polls,
// and a notification service of the test's own on a private bus (never the
// user's). Also the header text shown, and a scripted server that counts
// the UIDL commands a quiet mailbox costs.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileSystemWatcher>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "app/notify/MailNotifier.h"
#include "app/notify/WakeWatch.h"
#include "app/window/FMail.h"
#include "app/window/TrayState.h"
#include "net/pop3/Pop3.h"
#include "platform/Application.h"
#include "platform/widgets/Controls.h"
#include "platform/widgets/TrayIcon.h"
#include "tests/support/Dovecot.h"
#include "tests/support/LocalResolver.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Waiting.h"

using testing_support::Dovecot;
using testing_support::Peer;
using testing_support::PrivateBus;
using testing_support::RecordingNotifications;
using testing_support::ScriptedServer;

namespace {

// A plaintext account (the scripted mailboxes know no CAPA).
std::string Account(int n, int port, const std::string& login, const std::string& password)
{
    // Two digits and the terminating zero just fit, so n has to stay below 100. Account 1 gives
    // the keys Host01, Port01 and so on; the number 00 is used in the tests for settings of the
    // whole program, such as Timer00.
    char num[3];
    std::snprintf(num, sizeof num, "%02d", n);
    return std::string("Host") + num + "=127.0.0.1\nPort" + num + "=" + std::to_string(port) + "\nLogin" + num + "=" +
           login + "\nPassword" + num + "=" + password + "\nSecurity" + num + "=none\n";
}

// Lets queued D-Bus traffic through until done(); false when that takes
// longer than the tests' limit.
bool Settle(const std::function<bool()>& done)
{
    return testing_support::WaitFor(done);
}

// One bus and one Dovecot serve the whole suite, while each test gets its own directory,
// connections and window. Letters delivered or deleted by one test are therefore still there, or
// still gone, in the next: a test compares with what it found at start, or uses a mailbox that
// earlier tests left alone. The tests write Timer00=0 and start their checks themselves, mostly
// through Poll().
class NewMail : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus = std::make_unique<PrivateBus>();
        // The number after the password is how many letters the mailbox holds before the first
        // test, so ann and bob together start with three.
        server = std::make_unique<Dovecot>(std::vector<testing_support::MailUser>{{"ann", "pa", 2},
                                                                                  {"bob", "pb", 1},
                                                                                  {"cy", "pc", 0},
                                                                                  {"dee", "pd", 1},
                                                                                  {"eve", "pe", 2},
                                                                                  {"fay", "pf", 1},
                                                                                  {"gus", "pg", 0},
                                                                                  {"hal", "ph", 0}});
    }
    static void TearDownTestSuite()
    {
        server.reset();
        bus.reset();
    }

    void SetUp() override
    {
        // The process id keeps parallel runs apart and the test's name keeps the tests of one run
        // apart. The same text names the two bus connections, which Qt keeps in one list for the
        // whole process.
        dir =
            std::filesystem::temp_directory_path() / ("nostrel-notify-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        const QString name = QString::fromStdString(dir.filename().string());
        serviceSide = std::make_unique<QDBusConnection>(bus->Connect(name + "-service"));
        clientSide = std::make_unique<QDBusConnection>(bus->Connect(name + "-client"));
    }
    void TearDown() override
    {
        // The window and the service go while their connections are still open, and the directory
        // goes last because the window was given it as its folder.
        form.reset();
        service.reset();
        QDBusConnection::disconnectFromBus(serviceSide->name());
        QDBusConnection::disconnectFromBus(clientSide->name());
        std::filesystem::remove_all(dir);
    }

    // Builds the window on a folder, a tray answer and a bus of the test's own. The first check is
    // over when this returns: tests read totals and the count of UIDL commands straight
    // afterwards. That check sets what counts as already known, so mail for the test to announce
    // has to be delivered later.
    TFMail& Start(const std::string& ini, bool withService = true, QStringList capabilities = {"body", "actions"})
    {
        // The service is on the bus before the window exists, so that even a notification from the
        // first check would be recorded. The capabilities decide, among other things, whether the
        // window escapes markup in the body.
        if (withService)
            service = std::make_unique<RecordingNotifications>(*serviceSide, capabilities);
        // The temporary stream closes at the end of this statement, so the settings are on disk
        // before the window is built.
        std::ofstream(dir / "Config.ini") << ini;
        TFMailEnvironment env;
        env.folders = {dir.string()};
        env.trayAvailable = [] { return true; };
        env.errorBox = [](const std::string&, const std::string&) {};
        env.notice = [this](const std::string& text) { notices.push_back(text); };
        env.notificationBus = *clientSide;
        form = std::make_unique<TFMail>(env);
        form->Show();
        form->FormActivate(form.get());
        return *form;
    }

    // Clicks the window's own check command. The check is finished on return, so totals and the
    // grid can be read at once; its notification travels over the bus and needs Settle or Quiet.
    void Poll() { form->mOpros->Click(); }

    // Plays the user's mail program with a POP3 session of its own. In POP3 a deletion is carried
    // out when the session ends with QUIT, so Disconnect is part of deleting, and the letters left
    // are numbered from 1 again in the next session.
    void Delete(const std::string& user, const std::string& password, int msg)
    {
        TNMPOP3 pop(nullptr);
        pop.Host = "127.0.0.1";
        pop.Port = server->Port();
        pop.UserID = user;
        pop.Password = password;
        pop.Connect();
        pop.DeleteMailMessage(msg);
        pop.Disconnect();
    }

    std::size_t Calls() const { return service ? service->Calls().size() : 0; }

    // Returns once the service has handled everything the window's
    // connection sent before: the bus keeps one sender's messages in order.
    void Quiet()
    {
        if (!service)
            return;
        // The question serves as a marker behind earlier messages. It does not add to Calls(), so
        // a test can compare the count before and after.
        const QDBusMessage ask =
            QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "GetCapabilities");
        // BlockWithGui keeps the event loop running during the wait. The service object belongs to
        // this same thread and answers from that loop; a plain blocking call would wait out its
        // three seconds. The answer itself is of no interest.
        clientSide->call(ask, QDBus::BlockWithGui, 3000);
    }

    static std::unique_ptr<PrivateBus> bus;
    static std::unique_ptr<Dovecot> server;
    testing_support::LocalOnlyResolver resolver;
    std::filesystem::path dir;
    std::unique_ptr<QDBusConnection> serviceSide, clientSide;
    std::unique_ptr<RecordingNotifications> service;
    std::unique_ptr<TFMail> form;
    std::vector<std::string> notices; // what the window reported without stopping
};
std::unique_ptr<PrivateBus> NewMail::bus;
std::unique_ptr<Dovecot> NewMail::server;

TEST_F(NewMail, OneNotificationPerPollForWhatTheIdsShowIsNew)
{
    // On the untouched mailboxes the total is ann's 2 plus bob's 1. Both accounts then receive
    // mail before a single poll, which is what makes the count of notifications meaningful.
    auto& f = Start("Timer00=0\n" + Account(1, server->Port(), "ann", "pa") + Account(2, server->Port(), "bob", "pb"));
    Quiet();
    EXPECT_EQ(Calls(), 0u) << "mail that was there at start is not announced";
    EXPECT_EQ(f.Poller->MailTotal(), 3);

    // Sender and subject are encoded words, the subject in two different charsets, followed by a
    // raw escape character. In the expected text the escape character is gone while the printable
    // rest of the sequence, "[31m", stays as harmless text.
    server->DeliverRaw("ann",
                       "From: =?UTF-8?B?w4Rubm8=?= <a@example.org>\r\n"
                       "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= =?UTF-8?Q?_aus_K=C3=B6ln?= \x1b[31mred\r\n"
                       "\r\nHello.\r\n");
    server->Deliver("ann", 7);
    server->Deliver("bob", 8);
    Poll();
    ASSERT_TRUE(Settle([&] { return Calls() == 1; }));
    // Settle returns as soon as the first notification is in. A second one could still be on its
    // way, so the queue is emptied before the count is checked again.
    Quiet();
    ASSERT_EQ(Calls(), 1u) << "one notification for the whole poll";
    const auto& n = service->Calls()[0];
    EXPECT_EQ(n.appName, "Nostrel");
    EXPECT_EQ(n.summary, "3 new letters");
    EXPECT_EQ(n.icon, "nostrel");
    // Actions are a flat list of pairs, a key followed by its label. The key comes back when the
    // user chooses one; "default" stands for a click on the notification itself.
    EXPECT_EQ(n.actions, (QStringList{"default", "Show", "mail", "Open mail program"}));
    EXPECT_EQ(n.hints.value("desktop-entry").toString(), "nostrel");
    // The newest of each account first, up to three.
    EXPECT_EQ(n.body.toStdString(),
              "ann@127.0.0.1 \u2014 Änno <a@example.org>: Grüße aus Köln [31mred\n"
              "ann@127.0.0.1 \u2014 sender@example.org: message 7\n"
              "bob@127.0.0.1 \u2014 sender@example.org: message 8")
        << "rows in order; ann's newest is the raw one, delivered last";
}

TEST_F(NewMail, AReplacedMessageIsNewMailThoughTheCountStays)
{
    auto& f = Start("Timer00=0\n" + Account(1, server->Port(), "cy", "pc") + Account(2, server->Port(), "dee", "pd"));
    // With cy empty and dee holding one letter the total is 1. After the deletion and the delivery
    // it is 0 + 1 on the other side, so a rule that looks at the total alone would see nothing.
    const auto total = f.Poller->MailTotal();
    // A deletion in one account hides an arrival in another from the count.
    Delete("dee", "pd", 1);
    server->Deliver("cy", 21);
    Poll();
    EXPECT_EQ(f.Poller->MailTotal(), total);
    ASSERT_TRUE(Settle([&] { return Calls() == 1; }));
    EXPECT_EQ(service->Calls()[0].summary, "1 new letter");
    EXPECT_EQ(service->Calls()[0].body, "cy@127.0.0.1 \u2014 sender@example.org: message 21");

    // One deleted and one received in the same mailbox.
    Delete("cy", "pc", 1);
    // The mailbox goes from one letter to none and back to one, so the count does not change. The
    // number has three digits where the last had two, which makes the subject longer: ids are read
    // again when the count or the size differs, and here the size has to do it.
    server->Deliver("cy", 222);
    Poll();
    ASSERT_TRUE(Settle([&] { return Calls() == 2; }));
    EXPECT_EQ(service->Calls()[1].summary, "1 new letter");
    EXPECT_EQ(service->Calls()[1].replacesId, 1u) << "it replaces the one before";

    Poll();
    // Settle cannot prove that nothing comes. Quiet can, since whatever the poll sent is handled
    // before its own question is answered.
    Quiet();
    EXPECT_EQ(Calls(), 2u) << "nothing new, nothing shown";
}

TEST_F(NewMail, TheIconAnimatesForWhatTheNotificationCallsNewAndAcknowledgingStopsIt)
{
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        std::function<void()> change; // between the first poll and the next
        const char* hint;             // after it
    };
    // Each case has a user of its own because mailboxes keep their state. In neither does the
    // count rise above what it was at start: eve goes from 2 to 0 to 1, fay from 1 to 1. New mail
    // can be seen from the ids alone.
    const Case cases[] = {
        {"the mail program took the letters, then one came", "eve", "pe",
         [this] {
             Delete("eve", "pe", 1);
             Delete("eve", "pe", 1); // the second is the first of the next session
             Poll();
             server->Deliver("eve", 61);
         },
         "1 letter, 1 new"},
        {"one letter out, one in", "fay", "pf",
         [this] {
             Delete("fay", "pf", 1);
             server->Deliver("fay", 62);
         },
         "1 letter, 1 new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& f = Start("Timer00=0\n" + Account(1, server->Port(), c.user, c.password));
        EXPECT_FALSE(f.TrayIcon1->Animate()) << "mail that was there at start is not new";
        const auto before = Calls();
        c.change();
        Poll();
        ASSERT_TRUE(Settle([&] { return Calls() == before + 1; }));
        EXPECT_EQ(service->Calls().back().summary, "1 new letter");
        EXPECT_TRUE(f.TrayIcon1->Animate());
        EXPECT_EQ(f.TrayIcon1->Hint(), c.hint);
        // The expected picture is made from the animation frame showing at this moment, with the
        // count 1 and no failure mark. Decorating paints a new pixmap, so the two are compared by
        // their pixels.
        EXPECT_EQ(f.TrayIcon1->ShownPicture().toImage(),
                  tray::Decorate(f.ImageAnimate->Picture(f.TrayIcon1->IconIndex()), 1, false).toImage())
            << "the count on the icon";

        f.mServer->Click(); // acknowledges, and checks again
        EXPECT_FALSE(f.TrayIcon1->Animate());
        EXPECT_EQ(f.TrayIcon1->Hint(), "1 letter");
        EXPECT_EQ(f.Poller->Unacknowledged(), 0);
        // The letter is still on the server, so this poll finds it again. The icon has to stay
        // still because its id was acknowledged, not because it went away.
        Poll();
        EXPECT_FALSE(f.TrayIcon1->Animate()) << "the acknowledged id stays acknowledged";
        form.reset();
        service.reset(); // the next case registers its own
    }
}

TEST_F(NewMail, AFailingAccountMarksTheIcon)
{
    // Both mailboxes have to be empty for the hint to say "No mail"; gus gets a first letter in a
    // later test. The good account beside the failing one shows that the mark does not need all of
    // them to fail.
    auto& f =
        Start("Timer00=0\n" + Account(1, server->Port(), "hal", "wrong") + Account(2, server->Port(), "gus", "pg"));
    ASSERT_EQ(f.FailingAccounts().size(), 1u);
    EXPECT_EQ(f.FailingAccounts()[0].first, 1);
    EXPECT_EQ(f.TrayIcon1->Hint(), "No mail\nhal@127.0.0.1: wrong password");
    EXPECT_EQ(f.TrayIcon1->ShownPicture().toImage(), tray::Decorate(f.ImageNoAnimate->Picture(0), 0, true).toImage());
    // Pop counts from 0 while rows count from 1, so Pop[0] is account 01. The password is changed
    // in the running window, and the next poll uses it.
    f.Poller->Pop[0]->Password = "ph";
    Poll();
    EXPECT_TRUE(f.FailingAccounts().empty());
    EXPECT_EQ(f.TrayIcon1->Hint(), "No mail");
    // Equal cache keys mean the very same pixmap, a stronger check than equal pixels: without a
    // count or a failure the plain picture is shown and nothing is painted over it.
    EXPECT_EQ(f.TrayIcon1->ShownPicture().cacheKey(), f.ImageNoAnimate->Picture(0).cacheKey()) << "the mark is gone";
}

TEST_F(NewMail, TheCommandOnNewMailRunsOncePerPollWithTheLetters)
{
    const auto script = dir / "on new mail.sh";
    // The output is written under a temporary name and then renamed, so once the file exists it is
    // complete. "run $#" prints the number of arguments, not of runs: 1 shows that the path
    // arrived as one argument. Sorting gives the variables a fixed order.
    std::ofstream(script) << "#!/bin/sh\n{ echo \"run $#\"; env | grep '^NOSTREL_' | sort; } >>\"$1.tmp\"\n"
                             "mv \"$1.tmp\" \"$1\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const auto out = dir / "runs";
    // Notifications off: the command runs all the same.
    Start("Timer00=0\nNotify00=0\nName01=Home\nOnNewMail00=\"" + script.string() + "\" \"" + out.string() + "\"\n" +
          Account(1, server->Port(), "gus", "pg"));
    const auto runs = [&] {
        std::stringstream text;
        text << std::ifstream(out).rdbuf();
        return text.str();
    };
    // The command tells nothing over the bus: the folder's watch wakes the wait.
    QFileSystemWatcher watch({QString::fromStdString(dir.string())});
    server->DeliverRaw("gus", "From: =?UTF-8?B?w4Rubm8=?= <a@example.org>\r\nSubject: Hi\x1b[2J\r\n\r\nHello.\r\n");
    Poll();
    // If the command never ran, the window's first notice is printed with the failure, as it may
    // say why.
    ASSERT_TRUE(Settle([&] { return std::filesystem::exists(out); })) << (notices.empty() ? "" : notices[0]);
    EXPECT_EQ(runs(),
              "run 1\n"
              "NOSTREL_ACCOUNT_1=Home\n"
              "NOSTREL_FROM_1=Änno <a@example.org>\n"
              "NOSTREL_NEW=1\n"
              "NOSTREL_SUBJECT_1=Hi[2J\n"
              "NOSTREL_TOTAL=1\n");
    // The service was running all along, so the zero that follows comes from Notify00=0 and not
    // from a missing receiver.
    Quiet();
    EXPECT_EQ(Calls(), 0u);
}

TEST_F(NewMail, ACommandOnNewMailThatCannotStartIsReportedOnce)
{
    Start("Timer00=0\nOnNewMail00=/nonexistent/run-me\n" + Account(1, server->Port(), "cy", "pc"));
    // Each delivery makes its poll try the command again, so there are two failed starts and still
    // one notice. The failure concerns the command alone: the account's own result stays good.
    for (int i : {71, 72}) {
        server->Deliver("cy", i);
        Poll();
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("cannot start /nonexistent/run-me"), std::string::npos) << notices[0];
    EXPECT_TRUE(form->Poller->Result(1).ok) << "the checker goes on";
}

TEST_F(NewMail, MarkupInAHeaderIsTextWhereTheServiceReadsMarkup)
{
    Start("Timer00=0\n" + Account(1, server->Port(), "dee", "pd"), true, {"body", "body-markup", "actions"});
    server->DeliverRaw("dee", "From: x@example.org\r\nSubject: <b>Pay</b> & <a href='h'>go</a>\r\n\r\nHi.\r\n");
    Poll();
    ASSERT_TRUE(Settle([&] { return Calls() == 1; }));
    EXPECT_EQ(service->Calls()[0].body.toStdString(),
              "dee@127.0.0.1 \u2014 x@example.org: &lt;b&gt;Pay&lt;/b&gt; &amp; &lt;a href='h'&gt;go&lt;/a&gt;");
}

TEST_F(NewMail, AFailingAccountIsToldOnceAndRecoversWithOneNotification)
{
    auto& f = Start("Timer00=0\nName01=Bob's box\n" + Account(1, server->Port(), "bob", "pb"));
    // The first check succeeded with the right password, so the account turns from good to failing
    // while the window runs. That change is what gets told.
    f.Poller->Pop[0]->Password = "wrong";
    Poll();
    EXPECT_FALSE(f.Poller->Result(1).ok);
    ASSERT_TRUE(Settle([&] { return Calls() == 1; }));
    EXPECT_EQ(service->Calls()[0].summary, "Cannot check Bob's box");
    EXPECT_EQ(service->Calls()[0].body.toStdString(), "wrong password");
    EXPECT_EQ(service->Calls()[0].hints.value("category").toString(), "network.error");
    EXPECT_EQ(f.TrayIcon1->Hint(), "No mail\nBob's box: wrong password")
        << "the failed account counts nothing in this poll's total";
    EXPECT_EQ(f.GridSt->Cell(6, 1), "Paused") << "a refused password waits; the notification said why";
    // These letters arrive while the account cannot be read. The next poll fails again and must
    // neither repeat the failure nor lose the ids known from the last good check.
    server->Deliver("bob", 31);
    server->Deliver("bob", 32);
    Poll();
    f.Poller->Pop[0]->Password = "pb";
    // A check asked for by hand tries the paused account too, which is how it recovers. Compared
    // with the ids from before the failure, the two letters delivered in between are new and the
    // older ones are not.
    Poll();
    ASSERT_TRUE(Settle([&] { return Calls() == 2; }));
    Quiet();
    EXPECT_EQ(Calls(), 2u) << "the second failing poll told nothing more";
    EXPECT_EQ(service->Calls()[1].summary, "2 new letters");
    // In the notification protocol an id of 0 asks for a new notification rather than the
    // replacement of an earlier one.
    EXPECT_EQ(service->Calls()[1].replacesId, 0u) << "the failure's notification stays apart";
    // The total is taken from the poller because earlier tests may have left letters in bob's
    // mailbox.
    EXPECT_EQ(f.TrayIcon1->Hint(), std::to_string(f.Poller->MailTotal()) + " letters, 2 new");
}

TEST_F(NewMail, ClickingTheNotificationShowsTheWindow)
{
    auto& f = Start("Timer00=0\n" + Account(1, server->Port(), "ann", "pa"));
    // Handed straight to the window procedure, this takes the same path as the minimise button and
    // hides the window, leaving the tray icon.
    TMessage minimise{WM_SYSCOMMAND, SC_MINIMIZE, 0, 0};
    f.WndProc(minimise);
    ASSERT_FALSE(f.isVisible());
    server->Deliver("ann", 41);
    Poll();
    // The service records the call before its reply, with the id, is back at the window. Until
    // LastId is set the window could not tell that a click on notification 1 is meant for it, so
    // the test waits for both.
    ASSERT_TRUE(Settle([&] { return Calls() == 1 && f.Notifier->LastId() == 1; }));
    service->Click(1);
    EXPECT_TRUE(Settle([&] { return f.Shown(); }));
    EXPECT_FALSE(f.TrayIcon1->Visible());
}

TEST_F(NewMail, TheMailProgramOpensFromTheNotificationAndTheMenu)
{
    const auto script = dir / "mail program.sh";
    const auto out = dir / "opened";
    // The script appends its first argument, so two starts leave two lines and the second cannot
    // be mistaken for the first.
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >>\"" + out.string() + "\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto& f =
        Start("Timer00=0\nMailProgram00=\"" + script.string() + "\" -mail\n" + Account(1, server->Port(), "ann", "pa"));
    const auto opened = [&] {
        // Before the file exists nothing is copied and the text stays empty, so the wait simply
        // tries again.
        std::stringstream text;
        text << std::ifstream(out).rdbuf();
        return text.str();
    };
    // The program tells nothing over the bus: the folder's watch wakes the waits.
    QFileSystemWatcher watch({QString::fromStdString(dir.string())});
    server->Deliver("ann", 81);
    Poll();
    ASSERT_TRUE(Settle([&] { return Calls() == 1 && f.Notifier->LastId() == 1; }));
    service->Invoke(1, "mail");
    ASSERT_TRUE(Settle([&] { return opened() == "-mail\n"; })) << opened();
    // Watching a folder reports names that come and go, not a file that grows. The file can be
    // added now because the first start has created it.
    watch.addPath(QString::fromStdString(out.string())); // it grows in place now
    f.mMailProgram->Click();
    ASSERT_TRUE(Settle([&] { return opened() == "-mail\n-mail\n"; })) << opened();
    EXPECT_TRUE(notices.empty());
}

TEST_F(NewMail, WithoutAServiceNothingFails)
{
    std::vector<std::string> reports;
    Application().SetExceptionReport([&](const std::string& text) { reports.push_back(text); });
    auto& f = Start("Timer00=0\n" + Account(1, server->Port(), "ann", "pa"), false);
    server->Deliver("ann", 51);
    Poll();
    EXPECT_TRUE(f.Poller->Result(1).ok);
    EXPECT_TRUE(reports.empty());
    // The handler belongs to the application and refers to a local list, so it has to be taken
    // back before the test returns; the window is destroyed after that, in TearDown.
    Application().SetExceptionReport(nullptr);
}

// A mailbox that a test changes between polls; counts the UIDL commands.
struct ScriptedMailbox {
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> messages; // uid, size
    std::atomic<int> uidls{0};
    bool refuseUidl = false;

    void Serve(Peer& p)
    {
        p.Send("+OK ready\r\n");
        for (std::string line = p.ReadLine(); !line.empty(); line = p.ReadLine()) {
            // The lock is held while one command is answered and released before the next line is
            // read. Held across the wait for a client, it would block the test's own changes.
            std::lock_guard lock(mutex);
            if (line.rfind("STAT", 0) == 0) {
                int size = 0;
                for (const auto& m : messages)
                    size += m.second;
                // Number of messages, then their total size: sizes 100 and 200 give "+OK 2 300".
                p.Send("+OK " + std::to_string(messages.size()) + " " + std::to_string(size) + "\r\n");
            } else if (line.rfind("UIDL", 0) == 0) {
                // Counted before the refusal below, so a refused command counts as well.
                ++uidls;
                if (refuseUidl) {
                    p.Send("-ERR no unique ids here\r\n");
                    continue;
                }
                std::string reply = "+OK\r\n";
                // Message numbers are positions from 1, so ids "a" and "b" give the lines "1 a"
                // and "2 b", closed by a single dot.
                for (std::size_t i = 0; i < messages.size(); ++i)
                    reply += std::to_string(i + 1) + " " + messages[i].first + "\r\n";
                p.Send(reply + ".\r\n");
            } else if (line.rfind("TOP", 0) == 0) {
                p.Send("+OK\r\nFrom: x@example.org\r\nSubject: s\r\n\r\n.\r\n");
            } else {
                // Login and anything else is accepted as it comes, with any name and password.
                // QUIT gets its answer too before the session ends.
                p.Send("+OK\r\n");
                if (line.rfind("QUIT", 0) == 0)
                    return;
            }
        }
    }
};

TEST_F(NewMail, UniqueIdsAreReadOnlyWhenTheCountOrSizeChanged)
{
    // Declared before the server, which refers to it, so the mailbox outlives the server at the
    // end of the test.
    ScriptedMailbox box;
    box.messages = {{"a", 100}, {"b", 200}};
    ScriptedServer peer([&](Peer& p) { box.Serve(p); });
    Start("Timer00=0\n" + Account(1, peer.Port(), "u", "p"));
    EXPECT_EQ(box.uidls, 1) << "the first check takes the ids that are there";
    Poll();
    Poll();
    EXPECT_EQ(box.uidls, 1) << "a quiet mailbox costs no more than the count";
    {
        std::lock_guard lock(box.mutex);
        box.messages[0] = {"c", 150}; // replaced: same count, other size
    }
    Poll();
    // The answer to STAT went from "2 300" to "2 350". The new size alone made the window ask for
    // the ids again.
    EXPECT_EQ(box.uidls, 2);
    ASSERT_TRUE(Settle([&] { return Calls() == 1; }));
    EXPECT_EQ(service->Calls()[0].summary, "1 new letter");
}

TEST_F(NewMail, ARefusedUidlIsNotAFailedCheck)
{
    ScriptedMailbox box;
    box.messages = {{"a", 100}};
    box.refuseUidl = true;
    ScriptedServer peer([&](Peer& p) { box.Serve(p); });
    auto& f = Start("Timer00=0\n" + Account(1, peer.Port(), "u", "p"));
    int checked = 0;
    // The window's own handler is kept and called from the counting one, since the row's cells are
    // expected to be filled in as usual.
    const auto show = f.Poller->OnRowChecked;
    f.Poller->OnRowChecked = [&](const TRowResult& result) {
        ++checked;
        show(result);
    };
    {
        std::lock_guard lock(box.mutex);
        box.messages.push_back({"b", 50});
    }
    Poll();
    // One refusal at start and one after the count changed: the window asks again despite the
    // first refusal, and each check asks once.
    EXPECT_EQ(box.uidls, 2);
    EXPECT_EQ(checked, 1) << "the row is reported once";
    EXPECT_TRUE(f.Poller->Result(1).ok);
    EXPECT_EQ(f.GridSt->Cell(5, 1), "       2");
    EXPECT_NE(f.GridSt->Cell(6, 1), "Failed") << "the count was read: the check is good";
    Quiet();
    // The count rose from 1 to 2, but without ids there is nothing to show which letter is new, so
    // nothing is announced.
    EXPECT_EQ(Calls(), 0u);
}

TEST_F(NewMail, WithoutUniqueIdsTheTotalRuleStays)
{
    ScriptedMailbox box;
    box.refuseUidl = true;
    box.messages = {{"a", 100}, {"b", 100}};
    ScriptedServer peer([&](Peer& p) { box.Serve(p); });
    auto& f = Start("Timer00=0\n" + Account(1, peer.Port(), "u", "p"));
    // The edit's lock is released before the poll. The server needs the same mutex to answer, so
    // polling while holding it would leave both sides waiting.
    const auto change = [&](const std::function<void()>& edit) {
        {
            std::lock_guard lock(box.mutex);
            edit();
        }
        Poll();
    };
    // What waits at start is beyond the acknowledged total of 0.
    EXPECT_TRUE(f.TrayIcon1->Animate());
    EXPECT_EQ(f.TrayIcon1->Hint(), "2 letters, 2 new");
    f.mServer->Click();
    EXPECT_EQ(f.TrayIcon1->Hint(), "2 letters");
    // The acknowledged total is now 2 and stays there while the count goes 1, 2, 3. A count of 2
    // is not beyond it; 3 is, by one, which gives "1 new" at the end.
    change([&] { box.messages.pop_back(); });
    EXPECT_EQ(f.TrayIcon1->Hint(), "1 letter");
    change([&] { box.messages.push_back({"c", 100}); });
    EXPECT_EQ(f.TrayIcon1->Hint(), "2 letters") << "the acknowledged total is not lowered";
    EXPECT_FALSE(f.TrayIcon1->Animate());
    change([&] { box.messages.push_back({"d", 100}); });
    EXPECT_EQ(f.TrayIcon1->Hint(), "3 letters, 1 new");
    EXPECT_TRUE(f.TrayIcon1->Animate());
}

TEST_F(NewMail, ANotifyLineOfZeroTurnsItAllOff)
{
    ScriptedMailbox box;
    box.messages = {{"a", 100}};
    ScriptedServer peer([&](Peer& p) { box.Serve(p); });
    Start("Timer00=0\nNotify00=0\n" + Account(1, peer.Port(), "u", "p"));
    {
        std::lock_guard lock(box.mutex);
        box.messages.push_back({"b", 50});
    }
    Poll();
    Quiet();
    // The ids serve to find new mail for a notification or a command. With neither wanted, UIDL is
    // not sent even though the count and the size changed.
    EXPECT_EQ(box.uidls, 0);
    EXPECT_EQ(Calls(), 0u);
}

// logind of the test's own, on the private bus: it sends PrepareForSleep.
void SendPrepareForSleep(QDBusConnection& connection, bool sleeping)
{
    QDBusMessage signal =
        QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    signal << sleeping;
    connection.send(signal);
}

// Four sessions are expected: the first check, one for the resume between polls, one that a resume
// makes stale, and the one that takes its place.
TEST_F(NewMail, AResumeDropsTheStaleCheckAndPollsOnceMore)
{
    ASSERT_TRUE(serviceSide->registerService("org.freedesktop.login1"));
    std::atomic<int> greeted{0}, sessions{0};
    // The third check greets only once the resume has been taken, so the
    // resume finds that poll waiting.
    testing_support::Latch resumed;
    ScriptedServer slow([&](Peer& p) {
        if (++sessions == 3)
            resumed.Wait();
        ++greeted;
        p.Send("+OK slow\r\n");
        for (std::string line = p.ReadLine(); !line.empty(); line = p.ReadLine()) {
            p.Send(line.rfind("STAT", 0) == 0 ? "+OK 2 20\r\n" : "+OK\r\n");
            if (line.rfind("QUIT", 0) == 0)
                return;
        }
    });
    // The window is built here rather than by Start because it needs the private bus as its system
    // bus and no notification service.
    std::ofstream(dir / "Config.ini") << "Timer00=0\n" + Account(1, slow.Port(), "a", "b");
    TFMailEnvironment env;
    env.folders = {dir.string()};
    env.trayAvailable = [] { return true; };
    env.systemBus = *clientSide;
    form = std::make_unique<TFMail>(env);
    form->Show();
    form->FormActivate(form.get());
    auto& f = *form;
    ASSERT_NE(f.WakeWatch, nullptr);
    ASSERT_EQ(slow.Sessions(), 1);

    // Between polls: the resume runs one poll.
    SendPrepareForSleep(*serviceSide, true);
    SendPrepareForSleep(*serviceSide, false);
    // Waiting for the greeting and for the end of polling as well makes sure the second check is
    // really over. Otherwise the next click could meet a poll still running.
    ASSERT_TRUE(Settle([&] { return slow.Sessions() == 2 && greeted == 2 && !f.Polling(); }));
    EXPECT_EQ(slow.Sessions(), 2) << "going to sleep polls nothing (it would have run first)";

    // During a poll's wait: that check is stale; it is dropped, not
    // reported, and one more poll follows.
    int failures = 0;
    const auto show = f.Poller->OnRowChecked;
    f.Poller->OnRowChecked = [&](const TRowResult& result) {
        failures += result.ok ? 0 : 1;
        show(result);
    };
    // The old handler is copied into the new one, which then takes its place. It runs first, so
    // the resume is already noted when the latch lets the third session greet; the other way round
    // that check could finish as if nothing had happened.
    f.WakeWatch->OnWake = [&, wake = f.WakeWatch->OnWake](TComponent* sender) {
        wake(sender);
        resumed.Release();
    };
    // The click does not return until the polling is done, so the signal has to come from a timer
    // that fires inside the poll's wait. The latch, not the 100 ms, guarantees that the greeting
    // comes after the resume.
    QTimer::singleShot(100, [&] { SendPrepareForSleep(*serviceSide, false); });
    f.mOpros->Click();
    EXPECT_EQ(slow.Sessions(), 4);
    EXPECT_EQ(failures, 0);
    EXPECT_NE(f.GridSt->Cell(6, 1), "Failed");
    EXPECT_EQ(f.Poller->MailTotal(), 2);
    serviceSide->unregisterService("org.freedesktop.login1");
}

TEST(WakeWatch, TheNetworkComingBackWakesOnce)
{
    // Without a bus connection the test plays the events by calling the handlers directly.
    TWakeWatch watch(nullptr, std::nullopt, false);
    int wakes = 0;
    watch.OnWake = [&](TComponent*) { ++wakes; };
    watch.NetworkReachable(true);
    EXPECT_EQ(wakes, 0) << "online all along";
    watch.NetworkReachable(false);
    watch.NetworkReachable(true);
    // Being reachable twice in a row is no change. A wake needs the step from unreachable to
    // reachable, and so far there was one.
    watch.NetworkReachable(true);
    EXPECT_EQ(wakes, 1);
    watch.PrepareForSleep(true);
    watch.PrepareForSleep(false);
    EXPECT_EQ(wakes, 2);
}

TEST(NoticeText, HeaderValuesAsTheUserReadsThem)
{
    struct Case {
        const char* raw;
        const char* shown;
    };
    // Text outside encoded words keeps its blanks, as in "x a y". An encoding letter that is
    // neither B nor Q leaves the word as it was written.
    const Case cases[] = {
        {"plain subject", "plain subject"},
        {"=?UTF-8?B?w4Rubg==?=", "Änn"},
        {"=?iso-8859-1?q?Gr=FC=DFe_Dir?=", "Grüße Dir"},
        {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab"}, // blanks between encoded words vanish
        {"x =?UTF-8?Q?a?= y", "x a y"},
        {"=?no-such-charset?Q?a?=", "a"}, // an unknown charset: read as UTF-8 or windows-1252
        {"=?UTF-8?X?a?=", "=?UTF-8?X?a?="},
        {"bell\x07 and \x1b[2J escape\r\n", "bell and [2J escape"},
        {"=?UTF-8?Q?=1B]0;title=07?=", "]0;title"}, // controls removed after decoding too
        {"caf\xe9", "café"},                        // not UTF-8: Latin-1
        {"  padded  ", "padded"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(notice::HeaderText(c.raw).toStdString(), c.shown);
    }
    // Five new letters with three listed, so "and 2 more" is 5 - 3. The letter without account,
    // sender or subject gets no line but still counts as listed. The comma in the first sender
    // appears after decoding, and the name is then put in quotes.
    TNewMail mail{5,
                  {{3, 4, "", "=?utf-8?q?Dupont=2C_J=C3=A9r=C3=B4me?= <j@example.org>", "=?utf-8?q?R=C3=A9union?="},
                   {1, 2, "", "", ""},
                   {2, 9, "", "", "only a subject"}}};
    EXPECT_EQ(notice::Summary(mail).toStdString(), "5 new letters");
    EXPECT_EQ(notice::Body(mail).toStdString(),
              "\"Dupont, Jérôme\" <j@example.org>: Réunion\nonly a subject\nand 2 more");
    // Each letter names its account; a header that could not be read still
    // leaves the account to show.
    TNewMail named{2, {{1, 3, "Work", "ann", "hi"}, {2, 1, "bob@pop.example", "", ""}}};
    EXPECT_EQ(notice::Body(named).toStdString(), "Work \u2014 ann: hi\nbob@pop.example");
}

} // namespace
