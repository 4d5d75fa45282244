// The window's desktop parts as plain functions: the tray's tooltip and
// picture, keeping the window on a screen and its place between starts,
// splitting and starting the user's commands, the autostart entry, the
// window's choices, and one window per display.
#include <QCoreApplication>
#include <QImage>
#include <QProcessEnvironment>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/window/Autostart.h"
#include "app/window/Launch.h"
#include "app/window/Options.h"
#include "app/window/SingleInstance.h"
#include "app/window/TrayState.h"
#include "app/window/WindowPlace.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waiting.h"

namespace {

// The "new" part appears only when something is unacknowledged, a count of one takes the singular,
// and each failing account adds a line of its own, even under "No mail".
TEST(TrayState, TheTooltipSaysWhatWaitsWhatIsNewAndWhatFails)
{
    struct Case {
        std::int64_t total, unacknowledged;
        std::vector<tray::Failing> failing;
        const char* hint;
    };
    const Case cases[] = {
        {0, 0, {}, "No mail"},
        {1, 0, {}, "1 letter"},
        {7, 1, {}, "7 letters, 1 new"},
        {7, 0, {{"carl@mail.example", "wrong password"}}, "7 letters\ncarl@mail.example: wrong password"},
        {0, 0, {{"a@h", "refused"}, {"Work", "time-out"}}, "No mail\na@h: refused\nWork: time-out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        EXPECT_EQ(tray::Hint(c.total, c.unacknowledged, c.failing), c.hint);
    }
}

TEST(TrayState, TheCountAndTheErrorMarkAreDrawnOnlyWhenThereIsSomethingToShow)
{
    // The picture starts fully transparent, so a pixel with any alpha in the result must have been
    // drawn by Decorate.
    QImage plain(16, 16, QImage::Format_ARGB32);
    plain.fill(Qt::transparent);
    const QPixmap picture = QPixmap::fromImage(plain);
    // Equal cache keys mean the very same pixmap came back, not a copy that merely looks alike.
    EXPECT_EQ(tray::Decorate(picture, 0, false).cacheKey(), picture.cacheKey()) << "nothing to add: the same picture";
    const QImage counted = tray::Decorate(picture, 3, false).toImage();
    const QImage marked = tray::Decorate(picture, 0, true).toImage();
    // The count sits top right, the error mark bottom right.
    const auto opaque = [](const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)) > 0; };
    // The probe points are fractions of the result's own size. For 16 by 16 the count is looked
    // for at (12, 2) and its absence at (14, 14).
    const int w = counted.width(), h = counted.height();
    EXPECT_TRUE(opaque(counted, w * 3 / 4, h / 6));
    EXPECT_FALSE(opaque(counted, w * 7 / 8, h * 7 / 8));
    EXPECT_TRUE(opaque(marked, w * 7 / 8 - 1, h * 7 / 8 - 1));
    EXPECT_FALSE(opaque(marked, w * 3 / 4, h / 6));
    // Red beside the mark's centre, where its "!" is not.
    const int d = h * 9 / 20;
    // For a height of 16, d is 7 and the mark's centre is at (13, 13); the pixel read is (12, 13),
    // one to the left.
    const QColor mark = marked.pixelColor(w - d / 2 - d / 4, h - d / 2);
    EXPECT_GT(mark.red(), 150);
    EXPECT_LT(mark.green(), 80);
}

TEST(WindowPlace, AWindowIsFittedWholeOntoTheScreen)
{
    // Left, top, right and bottom of the window's frame. The rectangles in the cases leave the
    // frame out, so fitting has to reserve room for it: on the right edge x becomes 1024 - 8 - 500
    // = 516, and the widest window is 1024 - 16 = 1008.
    const QMargins frame(8, 32, 8, 8);
    const QRect screen(0, 0, 1024, 768);
    struct Case {
        const char* name;
        QRect window, fitted;
    };
    const Case cases[] = {
        {"inside: unchanged", {100, 100, 500, 300}, {100, 100, 500, 300}},
        {"off the right edge: moved left", {900, 100, 500, 300}, {516, 100, 500, 300}},
        {"above the top: the title bar comes down", {100, 0, 500, 300}, {100, 32, 500, 300}},
        {"twice as wide as the screen: shrunk", {0, 0, 2048, 300}, {8, 32, 1008, 300}},
        {"on a screen that is gone", {-3000, 5000, 500, 300}, {8, 460, 500, 300}},
    };
    // On the screen that is gone both directions are corrected at once: x comes to the left
    // margin, 8, and y to 768 - 8 - 300 = 460.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(place::Fit(c.window, frame, screen), c.fitted);
    }
    // A second screen to the right keeps its own coordinates.
    EXPECT_EQ(place::Fit({2000, 100, 500, 300}, frame, {1024, 0, 1280, 1024}), QRect(1796, 100, 500, 300));
}

TEST(WindowPlace, TheGeometryIsKeptBetweenStarts)
{
    testing_support::TempFolder folder("nostrel-place");
    // Neither folder of this path exists yet, so Save has to create them.
    const std::string state = folder.Path().string() + "/state/nostrel";
    EXPECT_FALSE(place::Load(state)) << "no file yet";
    ASSERT_TRUE(place::Save(state, {{30, 40, 700, 400}, true}));
    const auto saved = place::Load(state);
    // An ASSERT, since the optional is dereferenced below.
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->geometry, QRect(30, 40, 700, 400));
    EXPECT_TRUE(saved->maximised);
    // Replaces the saved file with a rectangle 3 wide and 2 high, which is well formed but
    // rejected for its size.
    std::ofstream(state + "/window.ini") << "[window]\ngeometry=@Rect(0 0 3 2)\n";
    EXPECT_FALSE(place::Load(state)) << "a window too small to use is not restored";
}

// An empty optional means the line is no command: an unclosed quote, an unknown escape inside
// quotes, or nothing but blanks. The cases with backslashes are raw strings, so "\n" there is a
// backslash and an n, not a line break.
TEST(Launch, CommandLinesAreSplitAsExecLinesAre)
{
    using Argv = std::vector<std::string>;
    struct Case {
        const char* line;
        std::optional<Argv> argv;
    };
    const Case cases[] = {
        {"notify-send hello", Argv{"notify-send", "hello"}},
        {"  spaced\t out  ", Argv{"spaced", "out"}},
        {R"("/opt/my mail/run" "two words" x)", Argv{"/opt/my mail/run", "two words", "x"}},
        {R"(echo "a \"quoted\" \$HOME \\ \`x\`")", Argv{"echo", R"(a "quoted" $HOME \ `x`)"}},
        {"echo $HOME;rm -rf x|y", Argv{"echo", "$HOME;rm", "-rf", "x|y"}}, // no shell: all literal
        {"mua %u 100%%", Argv{"mua", "100%"}},                             // field codes are dropped
        {R"(echo "unclosed)", std::nullopt},
        {R"(echo "bad \n escape")", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(launch::SplitCommand(c.line), c.argv);
    }
}

TEST(Launch, TheNewMailEnvironmentHoldsTheLettersAsShown)
{
    // Four letters are new but only two are described, so NOSTREL_NEW has to come from the count
    // and not from the length of the list. The total is passed in separately.
    TNewMail mail{4,
                  {{1, 9, "ann@pop.example", "=?UTF-8?B?w4Rubm8=?= <a@example.org>", "Hi\x1b[2J\r\nthere"},
                   {2, 3, "Work", "", ""}}};
    QProcessEnvironment base;
    base.insert("KEPT", "yes");
    const auto env = launch::NewMailEnvironment(base, mail, 12);
    EXPECT_EQ(env.value("KEPT"), "yes");
    EXPECT_EQ(env.value("NOSTREL_NEW"), "4");
    EXPECT_EQ(env.value("NOSTREL_TOTAL"), "12");
    EXPECT_EQ(env.value("NOSTREL_ACCOUNT_1"), "ann@pop.example");
    EXPECT_EQ(env.value("NOSTREL_FROM_1").toStdString(), "Änno <a@example.org>");
    EXPECT_EQ(env.value("NOSTREL_SUBJECT_1"), "Hi[2Jthere") << "control characters removed";
    EXPECT_EQ(env.value("NOSTREL_ACCOUNT_2"), "Work");
    // The second letter's sender is empty but its variable still exists. value() would give an
    // empty text in both situations, so contains() is needed to tell them apart.
    EXPECT_TRUE(env.contains("NOSTREL_FROM_2"));
    EXPECT_FALSE(env.contains("NOSTREL_FROM_3"));
}

TEST(Launch, ACommandThatCannotStartSaysWhy)
{
    // The reason comes back as text instead of an exception, and it names the program that was
    // tried.
    const std::string failure = launch::Start({"/nonexistent/nostrel-command"}, QProcessEnvironment());
    EXPECT_NE(failure.find("cannot start /nonexistent/nostrel-command"), std::string::npos) << failure;
    // Here splitting already fails, so no program is started.
    EXPECT_NE(launch::OpenMailProgram("\"unclosed").find("not a command"), std::string::npos);
}

TEST(Autostart, StartAtLoginWritesAndRemovesTheEntry)
{
    testing_support::TempFolder folder("nostrel-autostart");
    // The folders in between do not exist; switching on has to create them.
    const std::string entry = folder.Path().string() + "/config/autostart/nostrel.desktop";
    EXPECT_FALSE(autostart::Enabled(entry));
    ASSERT_TRUE(autostart::Set(entry, true));
    EXPECT_TRUE(autostart::Enabled(entry));
    std::stringstream text;
    text << std::ifstream(entry).rdbuf();
    // The line breaks on both sides make this match the whole line, so extra arguments would not
    // pass.
    EXPECT_NE(text.str().find("\nExec=nostrel --minimized\n"), std::string::npos) << text.str();
    // rfind from position 0 tests whether the text begins this way: the group header has to come
    // before the keys.
    EXPECT_EQ(text.str().rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
    ASSERT_TRUE(autostart::Set(entry, false));
    EXPECT_FALSE(autostart::Enabled(entry));
    EXPECT_TRUE(autostart::Set(entry, false)) << "removing what is not there is no failure";
}

TEST(Options, TheWindowsChoicesAreKept)
{
    testing_support::TempFolder folder("nostrel-options");
    const std::string dir = folder.Path().string() + "/nostrel";
    // With nothing saved yet, loading gives the defaults and no error.
    EXPECT_FALSE(options::Load(dir).closeToTray);
    // The values are given by position, closeToTray first and trayAlways second; they differ, so
    // swapping them would be noticed.
    ASSERT_TRUE(options::Save(dir, {true, false}));
    EXPECT_TRUE(options::Load(dir).closeToTray);
    EXPECT_FALSE(options::Load(dir).trayAlways);
}

TEST(SingleInstance, ALaterClaimRaisesTheFirstAndGivesUp)
{
    testing_support::TempFolder folder("nostrel-instance");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // The socket is placed under this folder, so the test stays clear of a window really running
    // for the user.
    qputenv("XDG_RUNTIME_DIR", folder.Path().string().c_str());
    auto first = TSingleInstance::Claim("test-display:1", 1500);
    ASSERT_TRUE(first);
    // The colon of the display name becomes an underscore in the file name.
    EXPECT_EQ(first->Path(), folder.Path().string() + "/nostrel-test-display_1.socket");
    int raised = 0;
    first->OnRaise = [&] { ++raised; };
    // The later claim comes back empty, and its request reaches the first instance separately, so
    // the next line waits for it instead of reading the count at once.
    EXPECT_FALSE(TSingleInstance::Claim("test-display:1", 1500));
    EXPECT_TRUE(testing_support::WaitFor([&] { return raised == 1; }));
    auto other = TSingleInstance::Claim("test-display:2", 1500);
    EXPECT_TRUE(other) << "another display has a window of its own";
    // The claim lasts as long as the object: destroying it is what frees the display for the next
    // one.
    first.reset();
    EXPECT_TRUE(TSingleInstance::Claim("test-display:1", 1500)) << "free again once the first has gone";
    qputenv("XDG_RUNTIME_DIR", runtime);
}

} // namespace
