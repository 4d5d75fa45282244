// The socket component's status reports and errors: the error table and
// its kinds, the error manager, the ReportLevel filter, handlers that raise
// inside notifications, and the time-out timer's refusal.
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket/Powersock.h"
#include "platform/Sockets.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SocketFixture.h"

using testing_support::ErrorOf;
using testing_support::Peer;
using testing_support::ScriptedServer;
using testing_support::SocketTest;

namespace {

TEST(SocketErrors, TextsOfTheTable)
{
    TPowersock s(nullptr);
    EXPECT_EQ(s.SocketErrorStr(10060), "10060:Connection timed out");
    EXPECT_EQ(s.SocketErrorStr(10061), "10061:Connection refused");
    EXPECT_EQ(s.SocketErrorStr(11004), "11004:Valid name, no data record of requested type");
    // A number outside the table still gets a text that names it, while 0 gives an empty one.
    EXPECT_EQ(s.SocketErrorStr(12345), "Unknown Error No. 12345");
    EXPECT_EQ(s.SocketErrorStr(0), "");
    // Pairs a system errno with the Winsock number expected for it. The mapping is not one to one:
    // EWOULDBLOCK and EINPROGRESS share 10035, ENOTCONN and EPIPE share 10057.
    struct Map {
        int errnoValue;
        int wsa;
    };
    for (auto [e, w] :
         {Map{ECONNREFUSED, 10061}, Map{ECONNRESET, 10054}, Map{ETIMEDOUT, 10060}, Map{EWOULDBLOCK, 10035},
          Map{EINPROGRESS, 10035}, Map{ENOTCONN, 10057}, Map{EHOSTUNREACH, 10065}, Map{EPIPE, 10057}}) {
        EXPECT_EQ(platform::sock::ErrorFromErrno(e), w) << e;
    }
}

TEST(SocketErrors, EveryFailureHasAKindToBranchOn)
{
    using K = TSockErrorKind;
    // The rows include 12345, which has no text in the table: it must fall to Other instead of
    // being left without a kind.
    struct Row {
        int number;
        K kind;
    };
    for (auto [number, kind] : {Row{10060, K::TimeOut}, Row{10061, K::Refused}, Row{10065, K::Refused},
                                Row{10054, K::Closed}, Row{10057, K::Closed}, Row{11001, K::Lookup},
                                Row{11004, K::Lookup}, Row{10024, K::Other}, Row{12345, K::Other}}) {
        EXPECT_EQ(socket_errors::KindOf(number), kind) << number;
    }
    TPowersock s(nullptr);
    platform::sock::WSASetLastError(10061);
    try {
        // The argument is the number to ignore, not the one to report. The error raised is the
        // last one set, 10061.
        s.ErrorManager(10035);
        ADD_FAILURE() << "no error raised";
    } catch (const ESockError& e) {
        EXPECT_EQ(e.Kind(), K::Refused);
        EXPECT_STREQ(e.what(), "10061:Connection refused");
    }
}

TEST(SocketErrors, ErrorManagerIgnoresWouldBlockAndRaisesTheRest)
{
    TPowersock s(nullptr);
    std::vector<std::string> seen;
    // The text already begins with its number, which is why the expected entries show it twice.
    s.OnSocketError = [&](TComponent*, std::uint16_t no, const std::string& text) {
        seen.push_back(std::to_string(no) + " " + text);
    };
    platform::sock::WSASetLastError(10035);
    // The last error equals the ignored number, so the call returns an empty string and the
    // handler is not called.
    EXPECT_EQ(s.ErrorManager(10035), "");
    EXPECT_EQ(s.GetLastErrorNo(), 10035);
    EXPECT_TRUE(seen.empty());
    platform::sock::WSASetLastError(10054);
    EXPECT_EQ(ErrorOf([&] { s.ErrorManager(10035); }), "10054:Connection reset by peer");
    // Unlike ErrorManager, SetWSAError calls the handler and returns; an exception here would fail
    // the test.
    s.SetWSAError(10061, "");
    EXPECT_EQ(seen,
              (std::vector<std::string>{"10054 10054:Connection reset by peer", "10061 10061:Connection refused"}));

    // An exception from this handler does escape, and it takes the place of the component's own
    // error. Status handlers behave differently: theirs are swallowed.
    s.OnSocketError = [](TComponent*, std::uint16_t, const std::string&) { throw std::runtime_error("mine"); };
    platform::sock::WSASetLastError(10054);
    EXPECT_EQ(ErrorOf([&] { s.ErrorManager(10035); }), "mine");
}

TEST(SocketStatus, ReportLevelIsAThreshold)
{
    TPowersock s(nullptr);
    std::vector<std::string> seen;
    // The text is recorded before the throw, so seen proves the call was made although the
    // exception goes no further.
    s.OnStatus = [&](TComponent*, const std::string& text) {
        seen.push_back(text);
        throw std::runtime_error("a failing handler changes nothing");
    };
    s.ReportLevel = 0;
    s.StatusMessage(1, "one");
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(s.LastStatus(), "");
    // The threshold is inclusive: with 4, messages of level 1 and 4 pass and level 8 is dropped. A
    // dropped message leaves LastStatus at the last one that passed.
    s.ReportLevel = 4;
    s.StatusMessage(1, "reply");
    s.StatusMessage(4, "Sending Buffer");
    s.StatusMessage(8, "Timer On");
    EXPECT_EQ(seen, (std::vector<std::string>{"reply", "Sending Buffer"}));
    EXPECT_EQ(s.LastStatus(), "Sending Buffer");
}

TEST_F(SocketTest, RaisingHandlersDoNotEscapeNotifications)
{
    ScriptedServer server([](Peer& p) {
        p.Send("line\n");
        p.ReadToEnd();
    });
    auto c = MakeClient(server.Port());
    // Connect is called without a try, so an exception that got through would fail the test. The
    // connection must stand afterwards, or the line could not be read.
    c->OnConnect = [](TComponent*) { throw std::runtime_error("from OnConnect"); };
    c->OnDataArrival = [](TComponent*) { throw std::runtime_error("from OnDataArrival"); };
    c->Connect();
    EXPECT_EQ(c->ReadLn(), "line\n");
}

TEST(ThreadTimer, RaisesNoTimerWhenThePlatformRefusesIt)
{
    TThreadTimer timer(nullptr);
    timer.SetInterval(50);
    // Keeps the timer off on this thread, so that starting it is left to the other one.
    timer.SetEnabled(false);
    std::string error;
    // A timer can only be started on its own thread; from any other the
    // platform refuses it.
    std::thread([&] {
        // The exception has to be caught inside the thread, since one that leaves a std::thread's
        // function terminates the process. The join makes error safe to read afterwards.
        try {
            timer.SetOnTimer([](TComponent*) {});
            timer.SetEnabled(true);
        } catch (const Exception& e) {
            error = e.what();
        }
    }).join();
    EXPECT_EQ(error, "No Timer");
    timer.SetOnTimer(nullptr);
}

} // namespace
