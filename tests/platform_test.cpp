/*
 * Exercises the platform layer through its public calls: component ownership, string lists,
 * streams, message windows, waits, the exception report, timers and socket notifications. Where a
 * class packs or buffers its data, the test runs the same random steps on it and on a simple
 * model, then compares the two. The asynchronous tests start work on another thread, a timer or a
 * socket and then call WaitFor, which keeps this thread's events running until a handler has
 * changed the local the test looks at. Those handlers capture locals by reference, so a handler
 * that is registered globally must be removed before its test returns.
 */
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Application.h"
#include "platform/Component.h"
#include "platform/Exceptions.h"
#include "platform/Messages.h"
#include "platform/Sockets.h"
#include "platform/Stream.h"
#include "platform/StringList.h"
#include "platform/Timer.h"
#include "platform/Wait.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Waiting.h"

using testing_support::WaitFor;
using namespace std::chrono_literals;

namespace {

struct Probe : TComponent {
    Probe(TComponent* owner, std::vector<std::string>* log, std::string tag) : TComponent(owner), log(log)
    {
        SetName(std::move(tag));
    }
    // Name() and Destroying() can still be read here because the TComponent part is torn down only
    // after this body. The log must outlive the whole tree.
    ~Probe() override { log->push_back(Name() + (Destroying() ? " destroying" : " alive")); }
    std::vector<std::string>* log;
};

TEST(Component, OwnerFreesChildrenNewestFirstAndMarksThemDestroying)
{
    // Declared outside the inner block, since the probes write to it while root is being
    // destroyed.
    std::vector<std::string> log;
    {
        TComponent root;
        root.Make<Probe>(&log, "a");
        auto* b = root.Make<Probe>(&log, "b");
        b->Make<Probe>(&log, "b1");
        // b1 belongs to b, so root counts only a and b.
        EXPECT_EQ(root.Components().size(), 2u);
        EXPECT_EQ(b->Owner(), &root);
    }
    // b is newer than a and goes first. Its own destructor body logs before its base frees b1,
    // which puts b ahead of its child.
    EXPECT_EQ(log, (std::vector<std::string>{"b destroying", "b1 destroying", "a destroying"}));
}

TEST(Component, LoadingStateEndsWithLoaded)
{
    TComponent root;
    auto* child = root.Make<TComponent>();
    root.BeginLoading();
    // The child was never told anything itself; it must follow the state of the root.
    EXPECT_TRUE(child->Loading());
    root.Loaded();
    EXPECT_FALSE(child->Loading());
}

TEST(StringList, SortedAddKeepsOrderAndRefusesInsert)
{
    TStringList list;
    list.Add("pear");
    list.Add("apple");
    // Sorting is switched on with two lines already in the wrong order, so the switch has to sort
    // them as well as govern later additions.
    list.SetSorted(true);
    EXPECT_EQ(list[0], "apple");
    // Add returns the place the line was given: banana lands between apple (0) and pear, hence 1.
    EXPECT_EQ(list.Add("banana"), 1);
    EXPECT_EQ(list.Lines(), (std::vector<std::string>{"apple", "banana", "pear"}));
    EXPECT_THROW(list.Insert(0, "x"), Exception);
    // Three lines make 2 the last valid index, so 3 is the first that must throw.
    EXPECT_THROW(list[3], Exception);
    list.Delete(0);
    EXPECT_EQ(list.IndexOf("pear"), 1);
}

// Lines added at the end are packed into blocks (4 KiB first, growing to
// 1 MiB; a longer line gets one of its own) until a line is asked for. A
// model list of strings is run beside it through additions of lengths
// around those sizes, with every kind of access in between.
TEST(StringList, PackedLinesComeBackAsTheyWereAdded)
{
    // A fixed seed gives the same lengths and bytes on each run, so a failure can be repeated.
    std::mt19937 random(23);
    // The bytes are arbitrary, NUL and line ends included, so a line has to be kept by its length
    // and not by a terminator.
    auto text = [&](std::size_t length) {
        std::string t(length, '\0');
        for (auto& c : t)
            c = static_cast<char>(random());
        return t;
    };
    TStringList list;
    std::vector<std::string> model;
    // The list is unsorted, so Add must return the old count, which is the model's size before the
    // push.
    auto addText = [&](const std::string& t) {
        EXPECT_EQ(list.Add(t), static_cast<int>(model.size()));
        model.push_back(t);
    };
    auto add = [&](std::size_t length) { addText(text(length)); };
    // 4095, 4096 and 4097 straddle the first block size; the last two are longer than the largest
    // block.
    const std::size_t lengths[] = {0, 1, 78, 4095, 4096, 4097, 8192, 1024 * 1024, 1024 * 1024 + 1, 3 * 1024 * 1024};
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(length);
        for (int i = 0; i < 3; ++i)
            add(length);
        // About 100 bytes each on average, so some 20,000 bytes of short lines follow the three of
        // the tested length.
        for (int i = 0; i < 200; ++i)
            add(random() % 200);
        ASSERT_EQ(list.Count(), static_cast<int>(model.size()));
        // Each way in: one line, all of them, a search, a change, a copy.
        const int at = static_cast<int>(random() % model.size());
        EXPECT_EQ(list[at], model[static_cast<std::size_t>(at)]);
        // Another line follows each access, so the next access meets both lines that were read
        // before and lines just added.
        add(length);
        EXPECT_EQ(list.Lines(), model);
        // The number makes the line unique, so the search can only succeed at the last index.
        addText("needle " + std::to_string(model.size()));
        EXPECT_EQ(list.IndexOf(model.back()), static_cast<int>(model.size()) - 1);
        add(7);
        list.Delete(0);
        model.erase(model.begin());
        // The index operator must give a reference into the list, and after the deletion index 0
        // is the former second line.
        list[0] += "!";
        model[0] += "!";
        add(length);
        // Copied right after an addition. The source is compared too, because copying must leave
        // it as it was.
        const TStringList copy = list;
        EXPECT_EQ(copy.Lines(), model);
        EXPECT_EQ(list.Lines(), model);
    }
    add(100);
    TStringList moved = std::move(list);
    EXPECT_EQ(moved.Lines(), model);
    // A cleared list must take lines again, with nothing of the old text left in Text().
    moved.Clear();
    EXPECT_EQ(moved.Count(), 0);
    moved.Add("after");
    EXPECT_EQ(moved.Text(), "after\n");
}

TEST(StringList, SplitLinesHonoursEveryLineEnd)
{
    struct Case {
        const char* name;
        std::string text;
        platform::LineRules rules;
        std::vector<std::string> lines;
    };
    // Strings with a NUL are built with an explicit length, as a literal alone would stop at the
    // NUL. In the cut case the limit is 4: ten x give "xxxx", the other six are dropped rather
    // than moved to a new line, and y still follows.
    const Case cases[] = {
        {"crlf", "a\r\nb\r\n", {}, {"a", "b"}},
        {"lone lf and cr", "a\nb\rc", {}, {"a", "b", "c"}},
        {"lf cr as two ends by default", "a\n\rb", {}, {"a", "", "b"}},
        {"lf cr as one end in the memo", "a\n\rb", {true}, {"a", "b"}},
        {"empty last line not counted", "a\n\n", {}, {"a", ""}},
        {"nul bytes kept", std::string("a\0b\n", 4), {}, {std::string("a\0b", 3)}},
        {"long line cut", std::string(10, 'x') + "\ny", {false, 4}, {"xxxx", "y"}},
        {"empty text", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::SplitLines(c.text, c.rules), c.lines);
    }
}

// Gives each test a directory of its own and removes it with all its contents afterwards, also
// when an assertion has failed.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep test programs running at the same time out of each
        // other's files.
        dir =
            std::filesystem::temp_directory_path() / ("nostrel-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

using FileStreamTest = TempDir;

TEST_F(FileStreamTest, MixedSmallReadsWritesAndSeeksMatchAMemoryModel)
{
    const std::string path = dir / "f.bin";
    TMemoryStream model;
    std::mt19937 random(7);
    {
        TFileStream file(path, TFileStream::Mode::Create);
        for (int step = 0; step < 20000; ++step) {
            const int op = static_cast<int>(random() % 3);
            const std::int64_t at = static_cast<std::int64_t>(random() % 200000);
            if (op == 0) {
                std::string bytes(random() % 300, static_cast<char>('a' + step % 26));
                // This takes effect only when such a step is also a write, so about a third of the
                // 21 multiples of 997 below 20000 count.
                if (step % 997 == 0)
                    bytes.assign(150000, 'Z'); // larger than the buffer
                // Writes start at the end at the latest, so they overwrite or append but never
                // leave a gap.
                file.SetPosition(std::min(at, file.Size()));
                model.SetPosition(std::min(at, model.Size()));
                file.WriteString(bytes);
                model.WriteString(bytes);
            } else {
                // Both buffers start as zeros, so comparing them whole also covers the part a
                // short read leaves untouched. Read positions are not limited to the size, which
                // brings in reads at and past the end.
                std::string a(random() % 300, '\0'), b(a.size(), '\0');
                file.SetPosition(at);
                model.SetPosition(at);
                ASSERT_EQ(file.Read(a.data(), static_cast<std::int64_t>(a.size())),
                          model.Read(b.data(), static_cast<std::int64_t>(b.size())));
                ASSERT_EQ(a, b) << "step " << step;
            }
            ASSERT_EQ(file.Size(), model.Size());
        }
    }
    // The file stream has been destroyed by now, so bytes it held in its buffer must have reached
    // the disk.
    std::ifstream in(path, std::ios::binary);
    const std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, model.ToString());
}

TEST_F(FileStreamTest, OpenErrorsNameTheFile)
{
    try {
        TFileStream file((dir / "missing").string(), TFileStream::Mode::OpenRead);
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& e) {
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
    }
    // On Linux a plain open for reading succeeds on a directory, so success of that call is not
    // enough to accept the path.
    EXPECT_THROW(TFileStream(dir.string(), TFileStream::Mode::OpenRead), EFOpenError);
}

TEST(MemoryStream, ReadBufferPastTheEndFails)
{
    TMemoryStream m;
    m.WriteString("abc");
    // Only "bc" is left for a request of four bytes. ReadBuffer must throw here, whereas Read
    // reports a short count.
    m.SetPosition(1);
    char out[4];
    EXPECT_THROW(m.ReadBuffer(out, 4), EReadError);
}

TEST(MessageWindow, PostsFromAnotherThreadArriveInOrderOnTheOwnThread)
{
    // Needs no lock as long as the handler runs on this thread, which is what the test checks.
    std::vector<WPARAM> seen;
    QThread* handledOn = nullptr;
    TMessageWindow window([&](TMessage& m) {
        if (m.Msg == WM_USER + 1) {
            seen.push_back(m.WParam);
            handledOn = QThread::currentThread();
        }
    });
    const HWND handle = window.Handle();
    // The poster gets a copy of the handle and never touches the window object.
    std::thread poster([handle] {
        for (WPARAM i = 0; i < 100; ++i)
            platform::PostMessage(handle, WM_USER + 1, i, MakeLParam(1, 2));
    });
    EXPECT_TRUE(WaitFor([&] { return seen.size() == 100; })) << seen.size() << " of 100 arrived";
    poster.join();
    EXPECT_EQ(handledOn, QThread::currentThread());
    for (WPARAM i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
}

TEST(MessageWindow, PostToADestroyedWindowIsRefused)
{
    HWND handle = 0;
    {
        TMessageWindow window([](TMessage&) {});
        // The handle value outlives its window, and posting to it must return false.
        handle = window.Handle();
    }
    EXPECT_FALSE(platform::PostMessage(handle, WM_USER, 0, 0));
}

TEST(MessageWindow, WindowTimerTicksAsWmTimer)
{
    int ticks = 0;
    TMessageWindow window([&](TMessage& m) {
        if (m.Msg == WM_TIMER && m.WParam == 7)
            ++ticks;
    });
    window.SetTimer(7, 5);
    // Several ticks may come between two looks at the counter, so the test asks for at least
    // three.
    EXPECT_TRUE(WaitFor([&] { return ticks >= 3; }));
    window.KillTimer(7);
    EXPECT_GE(ticks, 3);
}

TEST(Wait, WakeThreadEndsAWaitOnAFlagSetElsewhere)
{
    std::atomic<bool> flag{false};
    QThread* main = QThread::currentThread();
    testing_support::Latch waiting;
    std::thread setter([&] {
        waiting.Wait();
        // The flag is set before the wake-up; in the other order the wait could wake, find it
        // false and sleep again.
        flag = true;
        platform::WakeThread(main);
    });
    // The flag is set once this thread waits; nothing but the wake-up ends
    // the wait before its deadline.
    QTimer::singleShot(0, [&] { waiting.Release(); });
    EXPECT_TRUE(WaitFor([&] { return flag.load(); }, 5s)) << "the wake-up did not end the wait";
    setter.join();
}

TEST(Wait, WorksOnAPlainThread)
{
    std::atomic<bool> ok{false};
    std::thread worker([&] {
        int ticks = 0;
        TMessageWindow window([&](TMessage& m) {
            if (m.Msg == WM_TIMER)
                ++ticks;
        });
        window.SetTimer(1, 2);
        ok = WaitFor([&] { return ticks >= 2; });
    });
    // This thread is blocked in join, so its own event loop cannot be what delivers the worker's
    // ticks.
    worker.join();
    EXPECT_TRUE(ok);
}

TEST(Application, AnExceptionOffTheGuiThreadIsReportedOnTheGuiThread)
{
    std::atomic<bool> reported{false};
    std::string text;
    QThread* reportedOn = nullptr;
    Application().SetExceptionReport([&](const std::string& t) {
        text = t;
        reportedOn = QThread::currentThread();
        // Set last, so once the waiting side sees it true, the text and the thread are already
        // written.
        reported = true;
    });
    // The thread has ended before the wait begins, so the report has to be held for the GUI
    // thread. A report made directly would show the wrong thread below.
    std::thread([] { Guarded([] { throw Exception("from a serving thread"); }); }).join();
    const bool arrived = WaitFor([&] { return reported.load(); });
    // The handler refers to locals, so it is removed before the assertion, which may leave the
    // test early.
    Application().SetExceptionReport(nullptr);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(text, "from a serving thread");
    EXPECT_EQ(reportedOn, QCoreApplication::instance()->thread());
}

TEST(Timer, ZeroIntervalNeverFiresAndDisabledStops)
{
    TTimer timer(nullptr);
    int fired = 0;
    timer.OnTimer = [&](TComponent*) { ++fired; };
    timer.SetInterval(0);
    // A second timer measures out the time: once it has fired, the zero-interval one has had its
    // chance. A plain QTimer with interval 0 would have fired by then.
    TTimer probe(nullptr);
    bool probed = false;
    probe.SetInterval(30);
    probe.OnTimer = [&](TComponent*) { probed = true; };
    ASSERT_TRUE(WaitFor([&] { return probed; }));
    EXPECT_EQ(fired, 0);
    timer.SetInterval(1);
    ASSERT_TRUE(WaitFor([&] { return fired > 0; }));
    timer.SetEnabled(false);
    // Counted after the timer is disabled; the 30 of the probe then leaves room for many intervals
    // of 1.
    const int before = fired;
    probed = false;
    ASSERT_TRUE(WaitFor([&] { return probed; }));
    EXPECT_EQ(fired, before);
}

} // namespace

namespace {

// The socket service's notification rules, seen at a message window.
struct Notifications {
    // Declared before the window, so it exists before the first message can arrive and until the
    // window is gone.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> seen; // event, error
    TMessageWindow window{[this](TMessage& m) {
        // The low word of LParam carries the event and the high word its error.
        if (m.Msg == WM_USER + 5)
            seen.emplace_back(LoWord(m.LParam), HiWord(m.LParam));
    }};
    int Count(std::uint16_t event) const
    {
        return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](auto& e) { return e.first == event; }));
    }
};

// Used before checking that something did not happen: a surplus notification gets time to arrive.
void Settle()
{
    testing_support::RunEventsFor(50ms);
}

TEST(SocketService, AcceptReadAndCloseNotificationsAreEachToldOnceUntilReEnabled)
{
    namespace sock = platform::sock;
    sock::WSAData data;
    sock::WSAStartup(0x0101, data);
    Notifications server, client;
    const sock::SOCKET listener = sock::Socket();
    ASSERT_NE(sock::AsyncSelect(listener, server.window.Handle(), WM_USER + 5, 0x3D), 0u);
    // Port 0 lets the system pick a free one, which getsockname reads back for the client.
    ASSERT_EQ(sock::Listen(listener, sock::InetAddr("127.0.0.1"), 0, 4), 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);

    const sock::SOCKET out = sock::Socket();
    sock::AsyncSelect(out, client.window.Handle(), WM_USER + 5, 0x3D);
    // Watching the socket has made it non-blocking, so the connect is only begun here and its end
    // is told by FD_CONNECT.
    EXPECT_EQ(sock::Connect(out, sock::InetAddr("127.0.0.1"), ntohs(bound.sin_port)), -1);
    EXPECT_EQ(sock::WSAGetLastError(), sock::WSAEWOULDBLOCK);
    ASSERT_TRUE(WaitFor([&] { return client.Count(sock::FD_CONNECT) == 1 && server.Count(sock::FD_ACCEPT) == 1; }));
    Settle();
    EXPECT_EQ(server.Count(sock::FD_ACCEPT), 1) << "one accept notification until the next accept";

    const sock::SOCKET in = sock::Accept(listener);
    ASSERT_NE(in, sock::INVALID_SOCKET);
    ::send(in, "abc", 3, MSG_NOSIGNAL);
    ASSERT_TRUE(WaitFor([&] { return client.Count(sock::FD_READ) == 1; }));
    ::send(in, "def", 3, MSG_NOSIGNAL);
    Settle();
    EXPECT_EQ(client.Count(sock::FD_READ), 1) << "one read notification until the next receive";
    char buffer[16];
    // Takes two of the six bytes. The receive re-enables the notification, and as four bytes
    // remain, the second comes without new data.
    EXPECT_EQ(sock::Recv(out, buffer, 2), 2);
    ASSERT_TRUE(WaitFor([&] { return client.Count(sock::FD_READ) == 2; }));

    ::close(in);
    ASSERT_TRUE(WaitFor([&] { return client.Count(sock::FD_CLOSE) == 1; }));
    // Six bytes sent less two received leaves "cdef". Only after them does a receive return 0 for
    // the closed connection.
    EXPECT_EQ(sock::Recv(out, buffer, sizeof buffer), 4) << "the unread bytes are still there";
    EXPECT_EQ(sock::Recv(out, buffer, sizeof buffer), 0);
    Settle();
    EXPECT_EQ(client.Count(sock::FD_CLOSE), 1);

    sock::CloseSocket(out);
    sock::CloseSocket(listener);
    sock::WSACleanup();
}

} // namespace
