// The POP3 server's dialogue without a socket: the wire form of messages,
// the Maildir, the mailbox lock, the account files and whole sessions as
// transcripts.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <queue>

#include <gtest/gtest.h>

#include "net/pop3d/Accounts.h"
#include "net/pop3d/Guard.h"
#include "net/pop3d/MailboxLock.h"
#include "net/pop3d/Maildir.h"
#include "net/pop3d/MessageText.h"
#include "net/pop3d/Session.h"

namespace fs = std::filesystem;
using namespace pop3d;

namespace {

// Feeds text whole, one byte at a time and ten bytes at a time; every way
// must give the same wire form.
std::vector<std::string> FeedEveryWay(const std::string& text, std::optional<std::uint32_t> top)
{
    std::vector<std::string> results;
    // The first step is one more than the length, so even an empty text gets a step above zero.
    // With an empty text the inner loop does not run and Finish alone makes the result.
    for (std::size_t step : {text.size() + 1, std::size_t{1}, std::size_t{10}}) {
        MessageText writer(top);
        std::string out;
        for (std::size_t at = 0; at < text.size(); at += step) {
            // False from Feed means that no further input is wanted, as when TOP has its lines.
            // Finish below still runs after the early break, so the terminator is expected in that
            // case too.
            if (!writer.Feed(std::string_view(text).substr(at, step), out))
                break;
        }
        writer.Finish(out);
        results.push_back(out);
    }
    return results;
}

// A folder of its own for each test, removed with its content when the object goes out of scope.
// What a test writes must therefore be used while its TempDir is alive.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/nostrel-pop3d-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    // remove_all deletes links themselves and does not follow them, so the links some tests plant
    // do not widen what is removed.
    ~TempDir() { fs::remove_all(path_); }
    const std::string& Path() const { return path_; }

    // The name may hold subfolders, which are made on the way, and the full path is returned. The
    // default mode is owner read and write only, because Accounts refuses a password file that
    // group or others can read.
    std::string Write(const std::string& name, const std::string& text,
                      fs::perms mode = fs::perms::owner_read | fs::perms::owner_write)
    {
        const std::string file = path_ + "/" + name;
        fs::create_directories(fs::path(file).parent_path());
        // The stream is a temporary and closes at the end of this statement, so the text is
        // written out before the mode changes. Binary mode keeps CR and LF exactly as given, which
        // the size checks depend on.
        std::ofstream(file, std::ios::binary) << text;
        // Setting the mode afterwards makes it exact whatever the umask is, and lets a test ask
        // for a file that its owner cannot write.
        fs::permissions(file, mode);
        return file;
    }

private:
    std::string path_;
};

} // namespace

TEST(MessageText, LineEndsDotsAndTheLastLineInEveryCut)
{
    // An empty top asks for the whole message; a number asks for the header, its empty line and
    // that many body lines. The wire text includes the final dot line.
    struct Case {
        const char* why;
        std::string stored;
        std::optional<std::uint32_t> top;
        std::string wire;
    };
    const Case cases[] = {
        {"bare LF gets its CR", "a\nb\n", {}, "a\r\nb\r\n.\r\n"},
        {"CR LF stays", "a\r\nb\r\n", {}, "a\r\nb\r\n.\r\n"},
        {"last line without end", "a\r\nb", {}, "a\r\nb\r\n.\r\n"},
        {"last line ends in a lone CR", "a\r", {}, "a\r\n.\r\n"},
        {"leading dots doubled", ".x\n..\n.\nx.\n", {}, "..x\r\n...\r\n..\r\nx.\r\n.\r\n"},
        {"dot after a CR LF cut", "a\r\n.b\r\n", {}, "a\r\n..b\r\n.\r\n"},
        {"empty message", "", {}, ".\r\n"},
        {"lone CR inside a line", "a\rb\n", {}, "a\rb\r\n.\r\n"},
        {"TOP 2", "H: 1\n\nl1\nl2\nl3\n", 2u, "H: 1\r\n\r\nl1\r\nl2\r\n.\r\n"},
        {"TOP 0 gives the header and its empty line", "H: 1\r\nG: 2\r\n\r\nbody\r\n", 0u, "H: 1\r\nG: 2\r\n\r\n.\r\n"},
        {"TOP beyond the body", "H: 1\n\nl1", 5u, "H: 1\r\n\r\nl1\r\n.\r\n"},
        {"TOP of a message with no body", "H: 1\nG: 2\n", 3u, "H: 1\r\nG: 2\r\n.\r\n"},
        {"TOP counts stuffed lines once", "H\n\n.a\n.b\n", 1u, "H\r\n\r\n..a\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The pieces of one byte split each CR LF pair and part each leading dot from the line end
        // before it, so the writer has to carry its state from one Feed to the next.
        for (const std::string& result : FeedEveryWay(c.stored, c.top))
            EXPECT_EQ(result, c.wire);
        if (!c.top) {
            // The size a listing gives is what the client keeps: the wire
            // form without the terminator, with the dots removed again.
            std::string unstuffed;
            // The last three bytes are the dot, CR and LF of the terminator. For the empty message
            // this leaves nothing, and the expected size is 0.
            std::string wire = c.wire.substr(0, c.wire.size() - 3);
            for (std::size_t at = 0; at < wire.size();) {
                // Only a dot at the start of a line was added or doubled, so exactly one is
                // skipped there. The line "..x" becomes ".x", while the dot in "x." stays.
                if (wire[at] == '.' && (at == 0 || wire[at - 1] == '\n'))
                    ++at;
                const std::size_t end = wire.find('\n', at);
                // The LF is copied along with its line, and the search goes on behind it. Without
                // a further LF the rest of the text is taken.
                unstuffed += wire.substr(at, end == std::string::npos ? end : end - at + 1);
                at = end == std::string::npos ? wire.size() : end + 1;
            }
            for (std::size_t step : {c.stored.size() + 1, std::size_t{1}, std::size_t{10}}) {
                WireSize size;
                for (std::size_t at = 0; at < c.stored.size(); at += step)
                    size.Feed(std::string_view(c.stored).substr(at, step));
                // The total counts each CR that is added and a missing last line end. The stored
                // "a\nb\n" has 4 bytes and counts as 6; "a\r\nb" also has 4 and counts as 6.
                EXPECT_EQ(size.Total(), unstuffed.size());
            }
        }
    }
}

TEST(Maildir, ListsCurAndNewInNameOrderWithUidsSizesAndRemoval)
{
    TempDir dir;
    const std::string box = dir.Path() + "/Maildir";
    // This message is written first but has the later name, so it must come second in the listing.
    dir.Write("Maildir/new/1700000002.M2P1.host", "b\n");
    // The part from the colon on holds the flags, which change when a message is read. The unique
    // id is expected without it, so that it stays the same.
    dir.Write("Maildir/cur/1700000001.M1P1.host:2,S", "a\r\nline\n");
    dir.Write("Maildir/cur/.hidden", "x");
    fs::create_directories(box + "/tmp");
    dir.Write("Maildir/tmp/1700000003.M3P1.host", "being delivered");
    Maildir mailbox(box);
    ASSERT_EQ(mailbox.Count(), 2u);
    EXPECT_EQ(mailbox.Uid(0), "1700000001.M1P1.host");
    EXPECT_EQ(mailbox.Uid(1), "1700000002.M2P1.host");
    // The stored text has 8 bytes. "a" with CR LF makes 3 and "line" makes 6 once its bare LF has
    // a CR, hence 9. The other message grows from 2 to 3 in the same way.
    EXPECT_EQ(mailbox.Size(0), 9u);
    EXPECT_EQ(mailbox.Size(1), 3u);
    std::string sent;
    // Open and Send are separate steps: Send takes what Open returned and hands the wire form to
    // the callback in pieces. If Open came back empty, Send returns false, as the checks after the
    // removal show.
    EXPECT_TRUE(Maildir::Send(mailbox.Open(0), std::nullopt, [&](std::string_view piece) { sent += piece; }));
    EXPECT_EQ(sent, "a\r\nline\r\n.\r\n");
    EXPECT_TRUE(mailbox.Remove(1));
    EXPECT_FALSE(fs::exists(box + "/new/1700000002.M2P1.host"));
    EXPECT_TRUE(mailbox.Remove(1)); // already gone
    EXPECT_FALSE(mailbox.Open(1));
    EXPECT_FALSE(Maildir::Send(mailbox.Open(1), std::nullopt, [](std::string_view) {}));
    // A fresh listing of the same folder finds only the message in cur/, so the removal took place
    // on disk and not just in the first object.
    EXPECT_EQ(Maildir(box).Count(), 1u);

    EXPECT_THROW(Maildir(dir.Path() + "/nothing"), std::runtime_error);
    // Names that cannot be a unique id get a stable digest instead.
    const std::string digest = Maildir::UidOf("name with blanks:2,");
    EXPECT_EQ(digest.size(), 16u);
    EXPECT_EQ(digest, Maildir::UidOf("name with blanks:2,"));
    // The two names differ only behind the colon, yet the digests must differ, so the digest
    // covers the name with its flags.
    EXPECT_NE(digest, Maildir::UidOf("name with blanks:2,S"));
    // The suffix is cut off before the length is measured: 73 characters come down to 70 and are
    // used as they are. One more, 71, is too long and gives the digest of 16.
    EXPECT_EQ(Maildir::UidOf(std::string(70, 'u') + ":2,").size(), 70u);
    EXPECT_EQ(Maildir::UidOf(std::string(71, 'u')).size(), 16u);
}

TEST(Maildir, ServesOnlyRegularFilesInsideTheFolder)
{
    TempDir dir;
    const std::string box = dir.Path() + "/box";
    const std::string outside = dir.Write("outside", "root:secret\n");
    const std::string others = dir.Write("other/cur/1700000009.M9P1.host", "Subject: not yours\n");
    dir.Write("box/cur/1700000001.M1P1.host", "Subject: mine\n");
    // Write made only cur/ so far. The links and the pipe below need new/ to exist.
    fs::create_directories(box + "/new");
    fs::create_symlink(outside, box + "/cur/1700000002.M2P1.host");
    fs::create_symlink(others, box + "/new/1700000003.M3P1.host");
    fs::create_directories(box + "/cur/1700000004.M4P1.host");
    // Opening a pipe for reading normally blocks until someone writes to it, so code that opened
    // this entry like a file could hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((box + "/new/1700000005.M5P1.host").c_str(), 0600), 0);

    Maildir mailbox(box);
    ASSERT_EQ(mailbox.Count(), 1u);
    EXPECT_EQ(mailbox.Uid(0), "1700000001.M1P1.host");
    // Skipped entries carry their subfolder and come in order, those of cur/ before those of new/.
    EXPECT_EQ(mailbox.Skipped(), (std::vector<std::string>{"cur/1700000002.M2P1.host", "cur/1700000004.M4P1.host",
                                                           "new/1700000003.M3P1.host", "new/1700000005.M5P1.host"}));
    // A link (or a pipe) put in a listed message's place is not opened, and
    // removing the message removes the link, not what it points to.
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "a link");
        // In the first pass this removes the real message. In the second the entry is already gone
        // through Remove, and fs::remove then just returns false.
        fs::remove(box + "/cur/1700000001.M1P1.host");
        if (pipe)
            ASSERT_EQ(::mkfifo((box + "/cur/1700000001.M1P1.host").c_str(), 0600), 0);
        else
            fs::create_symlink(outside, box + "/cur/1700000001.M1P1.host");
        // A new listing leaves the swapped entry out, but the older object still has it as message
        // 0. Its kind therefore has to be checked again when the message is used, not only when
        // the folder is listed.
        Maildir swapped(box);
        EXPECT_EQ(swapped.Count(), 0u);
        EXPECT_FALSE(mailbox.Open(0));
        // The size is asked for here for the first time, after the swap, so it cannot be a figure
        // taken while listing.
        EXPECT_EQ(mailbox.Size(0), std::nullopt);
        EXPECT_TRUE(mailbox.Remove(0));
        // symlink_status looks at the link itself. A plain exists would follow it and could report
        // a link with no target as gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(box + "/cur/1700000001.M1P1.host")));
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(others));

    // cur/ or new/ that is a link counts as missing; both missing is no Maildir.
    dir.Write("linked/new/1700000006.M6P1.host", "x\n");
    fs::create_directory_symlink(dir.Path() + "/other/cur", dir.Path() + "/linked/cur");
    Maildir linked(dir.Path() + "/linked");
    EXPECT_EQ(linked.Count(), 1u);
    // The folder itself is reported, not the messages behind the link, and the listing goes on
    // with new/.
    EXPECT_EQ(linked.Skipped(), std::vector<std::string>{"cur"});
    fs::remove_all(dir.Path() + "/linked/new");
    fs::create_directory_symlink(dir.Path() + "/other/cur", dir.Path() + "/linked/new");
    EXPECT_THROW(Maildir(dir.Path() + "/linked"), std::runtime_error);
}

TEST(Guard, CapsSessionsPerAddressAndInAllGivingTheOldestNotLoggedInsPlace)
{
    // Small limits, so that a few seats reach both: two from one address, three in all.
    Guard guard({.maxSessions = 3, .maxPerAddress = 2});
    std::vector<std::string> evicted;
    // The callback runs later, when the guard takes the seat away, so it keeps its own copy of the
    // name. The list it writes to is shared by all of them.
    const auto enter = [&](const char* address, std::string name) {
        return guard.Enter(address, [&evicted, name] { evicted.push_back(name); });
    };
    Guard::Seat a1 = enter("127.0.0.2", "a1");
    Guard::Seat a2 = enter("127.0.0.2", "a2");
    EXPECT_TRUE(a1 && a2);
    // One of the three places is still free here, so it is the limit of the address that refuses.
    // Nobody is put out for it.
    EXPECT_FALSE(enter("127.0.0.2", "a3")) << "a third from one address";
    Guard::Seat b1 = enter("127.0.0.3", "b1");
    // a1 is the oldest, but once logged in it cannot be put out. The next oldest, a2, has to go
    // when c1 arrives.
    a1.LoggedIn();
    // The server is full: the oldest not logged in makes room, once.
    Guard::Seat c1 = enter("127.0.0.4", "c1");
    EXPECT_TRUE(c1);
    EXPECT_EQ(evicted, std::vector<std::string>{"a2"});
    EXPECT_EQ(guard.Sessions(), 3u);
    // Only a1 still counts for this address, so its limit allows one more. The server is full with
    // a1, b1 and c1, and of these b1 is the oldest not logged in.
    Guard::Seat a3 = enter("127.0.0.2", "a3");
    EXPECT_TRUE(a3) << "a2 no longer counts for its address";
    EXPECT_EQ(evicted, (std::vector<std::string>{"a2", "b1"}));
    // Both seats were already taken away by the guard. Giving them up now must not lower the count
    // a second time, so a1, c1 and a3 remain.
    a2 = {};
    b1 = {};
    EXPECT_EQ(guard.Sessions(), 3u);
    c1.LoggedIn();
    a3.LoggedIn();
    EXPECT_FALSE(enter("127.0.0.5", "d1")) << "all logged in";
    {
        // Moving hands the place over without freeing it, so d1 is still refused inside the block.
        // The place becomes free when the new owner is destroyed at its end.
        Guard::Seat moved = std::move(a3);
        EXPECT_FALSE(a3);
        EXPECT_FALSE(enter("127.0.0.5", "d1"));
    }
    // This seat is a temporary and is given back at the end of the statement, so the count below
    // is 2, for a1 and c1.
    EXPECT_TRUE(enter("127.0.0.5", "d1"));
    EXPECT_EQ(guard.Sessions(), 2u);
    EXPECT_EQ(evicted.size(), 2u);
}

TEST(Guard, ManyConnectionsOfOneAddressShareOneSlowQueueOfRefusals)
{
    using namespace std::chrono;
    // The guard reads this variable through the lambda, so time moves only when the test sets it
    // and the ten seconds pass at once.
    Guard::Clock::time_point now{};
    Guard guard({}, [&] { return now; });
    const milliseconds pause(1000);
    // 100 connections of one address each send a wrong password again as
    // soon as the last one is answered, for 10 s of the guard's clock.
    std::priority_queue<Guard::Clock::time_point, std::vector<Guard::Clock::time_point>, std::greater<>> guesses;
    for (int i = 0; i < 100; ++i)
        guesses.push(now);
    std::map<long, int> answeredInSecond;
    int answered = 0;
    // Each round takes the earliest guess and sets the clock to it. The time of its answer is also
    // the time of that connection's next guess, so the clock does not run backwards.
    while (!guesses.empty() && guesses.top() < Guard::Clock::time_point(seconds(10))) {
        now = guesses.top();
        guesses.pop();
        const auto answer = now + guard.Refused("127.0.0.2", pause);
        ++answeredInSecond[duration_cast<seconds>(answer.time_since_epoch()).count()];
        ++answered;
        guesses.push(answer);
    }
    // All 100 connections guess at time zero, so the hundredth answer is counted before the clock
    // moves. More than 100 means that at least one was answered within the ten seconds and guessed
    // again.
    EXPECT_GT(answered, 100) << "each connection sent at least one";
    for (const auto& [second, count] : answeredInSecond) {
        // Answers may fall after the tenth second, while guesses stop there. Only the seconds
        // before it are held to the limit of ten.
        if (second < 10) {
            EXPECT_LE(count, 10) << "in second " << second;
        }
    }
    // Another address is answered after its own pause alone.
    EXPECT_EQ(guard.Refused("127.0.0.3", pause), pause);
    // Quiet for long enough, an address starts afresh.
    now += minutes(30);
    EXPECT_EQ(guard.Refused("127.0.0.2", pause), pause);
}

TEST(MailboxLock, OneHolderAtATimeNeverWaiting)
{
    TempDir dir;
    fs::create_directories(dir.Path() + "/box/cur");
    MailboxLock first;
    MailboxLock second;
    EXPECT_EQ(first.Take(dir.Path() + "/box"), MailboxLock::Result::Held);
    // Both locks belong to the same process, as sessions of one server do. The lock must tell
    // objects apart, which a record lock owned by the whole process would not.
    EXPECT_EQ(second.Take(dir.Path() + "/box"), MailboxLock::Result::InUse);
    {
        // The lock moves along with the object and stays taken. It is released at the end of the
        // block, and only then can the second one have it.
        MailboxLock moved = std::move(first);
        EXPECT_FALSE(first.Held());
        EXPECT_EQ(second.Take(dir.Path() + "/box"), MailboxLock::Result::InUse);
    }
    EXPECT_EQ(second.Take(dir.Path() + "/box"), MailboxLock::Result::Held);
    // An object that was moved from can be used again, and a missing folder has a result of its
    // own, distinct from a mailbox in use.
    EXPECT_EQ(first.Take(dir.Path() + "/missing"), MailboxLock::Result::NoMailbox);
    // Nothing is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path() + "/box"), fs::directory_iterator()), 1);
}

TEST(Accounts, FilesThatOthersCanReadAreRefused)
{
    TempDir dir;
    // The owner may read both files, so the refusal has to come from the mode and not from a
    // failed read.
    const std::string open = dir.Write("open", "secret\n", fs::perms::owner_read | fs::perms::others_read);
    const std::string group = dir.Write("group", "secret\n", fs::perms::owner_read | fs::perms::group_read);
    for (const std::string& file : {open, group}) {
        try {
            Accounts::One("ann", file, "/m");
            ADD_FAILURE() << file << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("readable by others"), std::string::npos);
            // The error must give the reason without quoting the file, since its text is a
            // password and errors tend to end up in logs.
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
        }
    }
    EXPECT_THROW(Accounts::FromUsersFile(open), std::runtime_error);
    EXPECT_THROW(Accounts::One("ann", dir.Path() + "/missing", "/m"), std::runtime_error);
    // A link to a private file, a folder and a pipe are no password file.
    const std::string link = dir.Path() + "/link";
    // The target is private and holds a valid line for a users file, so nothing but the link
    // itself can be the reason to refuse it.
    fs::create_symlink(dir.Write("private", "ann:pw:/m\n"), link);
    const std::string pipe = dir.Path() + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_directory(dir.Path() + "/folder");
    for (const std::string& file : {link, pipe, dir.Path() + "/folder"}) {
        SCOPED_TRACE(file);
        EXPECT_THROW(Accounts::FromUsersFile(file), std::runtime_error);
        EXPECT_THROW(Accounts::One("ann", file, "/m"), std::runtime_error);
    }

    // Only the first line counts. Its CR LF is cut off, the blank inside the password is kept, and
    // what follows is ignored.
    const Accounts one = Accounts::One("ann", dir.Write("pw", "s3 cret\r\nignored\n"), "/m");
    ASSERT_NE(one.Check("ann", "s3 cret"), nullptr);
    EXPECT_EQ(one.Check("ann", "s3 cret")->maildir, "/m");
    // One character less and one more: neither a beginning of the password nor a text that begins
    // with it may match.
    EXPECT_EQ(one.Check("ann", "s3 cre"), nullptr);
    EXPECT_EQ(one.Check("ann", "s3 crett"), nullptr);
    EXPECT_EQ(one.Check("bob", "s3 cret"), nullptr);
}

TEST(Accounts, UsersFileLines)
{
    TempDir dir;
    // Comments and empty lines are skipped. The name ends at the first colon and the folder begins
    // after the last, so bob's line gives the password "p:w" and the folder "rel/box".
    const Accounts many =
        Accounts::FromUsersFile(dir.Write("users", "# comment\n\nann:pw:/abs/box\r\nbob:p:w:rel/box\n"));
    EXPECT_EQ(many.Size(), 2u);
    ASSERT_NE(many.Check("ann", "pw"), nullptr);
    EXPECT_EQ(many.Check("ann", "pw")->maildir, "/abs/box");
    ASSERT_NE(many.Check("bob", "p:w"), nullptr);
    // A relative folder is taken from the place of the users file, not from the working directory
    // of the process.
    EXPECT_EQ(many.Check("bob", "p:w")->maildir, dir.Path() + "/rel/box");

    struct Bad {
        const char* why;
        const char* text;
        const char* says;
    };
    for (const Bad& bad : {Bad{"no fields", "ann\n", "line 1"}, Bad{"two fields", "ann:pw\n", "line 1"},
                           Bad{"empty password", "ann::/m\n", "password is empty"},
                           Bad{"twice", "ann:a:/m\n#\nann:b:/n\n", "line 3"}, Bad{"nobody", "# none\n", "no user"}}) {
        SCOPED_TRACE(bad.why);
        try {
            Accounts::FromUsersFile(dir.Write("bad", bad.text));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(bad.says), std::string::npos) << e.what();
        }
    }
}

namespace {

// Stands in for the connection: it keeps what is sent and notes the pauses without sleeping, so
// tests can check the waiting time without spending it.
class RecordingWire : public Wire {
public:
    void Send(std::string_view bytes) override
    {
        // With dropped set, each Send throws before anything is kept, as if the connection had
        // been lost.
        if (dropped)
            throw std::runtime_error("connection reset");
        sent.append(bytes);
    }
    void Pause(std::chrono::milliseconds duration) override { pauses.push_back(duration); }

    // What the session sent since the last call.
    std::string Take()
    {
        std::string out;
        out.swap(sent);
        return out;
    }

    std::string sent;
    std::vector<std::chrono::milliseconds> pauses;
    bool dropped = false;
};

// One account, ann, with a mailbox of three messages: bare LF with a leading dot, CR LF, and a
// last line without an end. Their sizes on the wire are 29, 24 and 25, 78 in all.
class SessionTest : public ::testing::Test {
protected:
    SessionTest()
    {
        dir_.Write("box/cur/1700000001.M1P1.host:2,S", "Subject: one\n\nfirst\n.dot\n");
        dir_.Write("box/new/1700000002.M2P1.host", "Subject: two\r\n\r\nsecond\r\n");
        dir_.Write("box/new/1700000003.M3P1.host", "Subject: three\n\nthird");
        accounts_ = Accounts::One("ann", dir_.Write("pw", "secret\n"), dir_.Path() + "/box");
    }

    // Sends one line and returns the whole reply.
    std::string Say(Session& session, const std::string& line, bool goesOn = true)
    {
        EXPECT_EQ(session.Line(line + "\r\n"), goesOn) << line;
        return wire_.Take();
    }

    // The wire is a parameter so that a second client can log in beside the first. The replies are
    // thrown away unchecked; a test that depends on the outcome asks the session afterwards.
    std::unique_ptr<Session> LoggedIn(RecordingWire& wire)
    {
        auto session = std::make_unique<Session>(accounts_, wire);
        session->Greet();
        session->Line("USER ann\r\n");
        session->Line("PASS secret\r\n");
        wire.Take();
        return session;
    }

    std::size_t Files() const
    {
        std::size_t count = 0;
        for (const char* sub : {"/box/cur", "/box/new"})
            count += static_cast<std::size_t>(
                std::distance(fs::directory_iterator(dir_.Path() + sub), fs::directory_iterator()));
        return count;
    }

    TempDir dir_;
    // A filler account that the constructor replaces. Its initializer writes into dir_, so dir_
    // has to be declared before it.
    Accounts accounts_ = Accounts::FromUsersFile(dir_.Write("seed", "x:y:/z\n"));
    RecordingWire wire_;
};

} // namespace

TEST_F(SessionTest, Transcript)
{
    Session s(accounts_, wire_);
    s.Greet();
    EXPECT_EQ(wire_.Take(), "+OK nostrel-pop3d ready\r\n");
    EXPECT_EQ(Say(s, "CAPA"),
              "+OK Capability list follows\r\nTOP\r\nUSER\r\nUIDL\r\nRESP-CODES\r\n"
              "AUTH-RESP-CODE\r\nPIPELINING\r\nEXPIRE NEVER\r\nIMPLEMENTATION nostrel-pop3d\r\n.\r\n");
    EXPECT_EQ(Say(s, "STAT"), "-ERR Log in first\r\n");
    EXPECT_EQ(Say(s, "PASS secret"), "-ERR Send USER first\r\n");
    // Command words are accepted in lower case as well.
    EXPECT_EQ(Say(s, "user ann"), "+OK Send PASS\r\n");
    EXPECT_EQ(Say(s, "PASS secret"), "+OK Logged in, 3 messages\r\n");
    EXPECT_TRUE(s.HoldsMailbox());
    EXPECT_EQ(Say(s, "USER ann"), "-ERR Already logged in\r\n");
    EXPECT_EQ(Say(s, "STAT"), "+OK 3 78\r\n");
    EXPECT_EQ(Say(s, "LIST"), "+OK Sizes follow\r\n1 29\r\n2 24\r\n3 25\r\n.\r\n");
    EXPECT_EQ(Say(s, "LIST 2"), "+OK 2 24\r\n");
    EXPECT_EQ(Say(s, "UIDL"),
              "+OK Unique ids follow\r\n1 1700000001.M1P1.host\r\n2 1700000002.M2P1.host\r\n"
              "3 1700000003.M3P1.host\r\n.\r\n");
    EXPECT_EQ(Say(s, "UIDL 3"), "+OK 3 1700000003.M3P1.host\r\n");
    // The announced 29 octets leave out the terminator and the dot added before ".dot", since the
    // client removes both.
    EXPECT_EQ(Say(s, "RETR 1"), "+OK 29 octets\r\nSubject: one\r\n\r\nfirst\r\n..dot\r\n.\r\n");
    EXPECT_EQ(Say(s, "RETR 3"), "+OK 25 octets\r\nSubject: three\r\n\r\nthird\r\n.\r\n");
    EXPECT_EQ(Say(s, "TOP 1 1"), "+OK\r\nSubject: one\r\n\r\nfirst\r\n.\r\n");
    EXPECT_EQ(Say(s, "TOP 2 0"), "+OK\r\nSubject: two\r\n\r\n.\r\n");
    EXPECT_EQ(Say(s, "DELE 2"), "+OK Message 2 deleted\r\n");
    EXPECT_EQ(Say(s, "DELE 2"), "-ERR Message 2 is deleted\r\n");
    EXPECT_EQ(Say(s, "RETR 2"), "-ERR Message 2 is deleted\r\n");
    EXPECT_EQ(Say(s, "STAT"), "+OK 2 54\r\n");
    // A deleted message leaves a gap; the others keep their numbers until the session ends. STAT
    // counts only what is left: 29 and 25 make 54.
    EXPECT_EQ(Say(s, "LIST"), "+OK Sizes follow\r\n1 29\r\n3 25\r\n.\r\n");
    EXPECT_EQ(Say(s, "RSET"), "+OK 3 messages\r\n");
    EXPECT_EQ(Say(s, "STAT"), "+OK 3 78\r\n");
    EXPECT_EQ(Say(s, "NOOP"), "+OK\r\n");
    EXPECT_EQ(Say(s, "DELE 1"), "+OK Message 1 deleted\r\n");
    EXPECT_EQ(Say(s, "DELE 3"), "+OK Message 3 deleted\r\n");
    // DELE only marks a message. The files are removed at QUIT, so all three are still there.
    EXPECT_EQ(Files(), 3u);
    EXPECT_EQ(Say(s, "QUIT", false), "+OK Bye, 1 messages left\r\n");
    EXPECT_FALSE(s.HoldsMailbox());
    EXPECT_EQ(s.CurrentState(), Session::State::Update);
    EXPECT_EQ(Files(), 1u);
    EXPECT_TRUE(fs::exists(dir_.Path() + "/box/new/1700000002.M2P1.host"));
}

TEST_F(SessionTest, BadArgumentsAndCommands)
{
    auto s = LoggedIn(wire_);
    struct Case {
        const char* line;
        const char* reply;
    };
    // 4294967297 is 2 to the power of 32 plus 1 and would become message 1 if it were cut to 32
    // bits. Signs, trailing letters and a second blank are refused rather than skipped.
    for (const Case& c :
         {Case{"RETR 0", "-ERR No such message\r\n"}, Case{"RETR 4", "-ERR No such message\r\n"},
          Case{"RETR", "-ERR No such message\r\n"}, Case{"RETR -1", "-ERR No such message\r\n"},
          Case{"RETR +1", "-ERR No such message\r\n"}, Case{"RETR 1x", "-ERR No such message\r\n"},
          Case{"RETR  1", "-ERR No such message\r\n"}, Case{"RETR 4294967297", "-ERR No such message\r\n"},
          Case{"LIST 9", "-ERR No such message\r\n"},
          Case{"TOP 1", "-ERR TOP needs a message number and a line count\r\n"},
          Case{"TOP 1 x", "-ERR Invalid line count\r\n"}, Case{"TOP 9 1", "-ERR No such message\r\n"},
          Case{"XYZZY", "-ERR Unknown command\r\n"}, Case{"", "-ERR Unknown command\r\n"},
          Case{"PASS secret", "-ERR Already logged in\r\n"}}) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Say(*s, c.line), c.reply);
    }
    // A line beyond the limit is refused; the session goes on.
    EXPECT_TRUE(s->Line(std::string(253, 'N') + "\r\n"));
    EXPECT_EQ(wire_.Take(), "-ERR Unknown command\r\n");
    EXPECT_TRUE(s->Line(std::string(65534, 'N') + "\r\n"));
    EXPECT_EQ(wire_.Take(), "-ERR Line too long\r\n");
    EXPECT_EQ(Say(*s, "NOOP"), "+OK\r\n");
}

TEST_F(SessionTest, WrongPasswordWaitsThenRefusesAndUserMustComeAgain)
{
    Session::Settings settings;
    settings.authDelay = std::chrono::milliseconds(1234);
    Session s(accounts_, wire_, settings);
    // A known and an unknown name must get the same reply and the same pause, so that a client
    // cannot find out which accounts exist.
    for (const char* name : {"ann", "nobody"}) {
        EXPECT_EQ(Say(s, std::string("USER ") + name), "+OK Send PASS\r\n");
        EXPECT_EQ(Say(s, "PASS wrong"), "-ERR [AUTH] Authentication failed\r\n");
        // A refused password also forgets the name. Even the right password is turned away here,
        // and since it is not checked it adds no pause to the list below.
        EXPECT_EQ(Say(s, "PASS secret"), "-ERR Send USER first\r\n");
    }
    EXPECT_EQ(wire_.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1234),
                                                                    std::chrono::milliseconds(1234)}));
    EXPECT_FALSE(s.HoldsMailbox());
    EXPECT_EQ(Say(s, "QUIT", false), "+OK Bye\r\n");
}

TEST_F(SessionTest, ThreeRefusalsEndASessionAndAnAddressIsPacedAcrossSessions)
{
    using std::chrono::milliseconds;
    Guard::Clock::time_point now{};
    Guard guard({}, [&] { return now; });
    const auto guessing = [&](const char* peer) {
        // The sessions share one guard and one wire, so the pauses of all of them land in a single
        // list in the order they were asked for.
        return std::make_unique<Session>(accounts_, wire_, Session::Settings{milliseconds(1000), peer, &guard, {}});
    };
    auto first = guessing("127.0.0.2");
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(Say(*first, "USER ann"), "+OK Send PASS\r\n");
        // The third refusal still gets its reply, but Line returns false with it.
        EXPECT_EQ(Say(*first, "PASS wrong", i < 3), "-ERR [AUTH] Authentication failed\r\n");
    }
    // A second session of the address waits behind the first one's
    // refusals; another address waits its own pause alone, and the right
    // password is never held up.
    auto second = guessing("127.0.0.2");
    Say(*second, "USER nobody");
    Say(*second, "PASS wrong");
    auto other = guessing("127.0.0.3");
    Say(*other, "USER ann");
    Say(*other, "PASS wrong");
    Say(*second, "USER ann");
    EXPECT_EQ(Say(*second, "PASS secret"), "+OK Logged in, 3 messages\r\n");
    // The clock stands still, so each pause counts from the same moment. The first session waits
    // 1000, 1100 and 1300 ms, the second goes on with 1600, the other address starts at 1000, and
    // the correct login adds none.
    EXPECT_EQ(wire_.pauses, (std::vector<milliseconds>{milliseconds(1000), milliseconds(1100), milliseconds(1300),
                                                       milliseconds(1600), milliseconds(1000)}));
}

TEST_F(SessionTest, AMessageThatVanishedIsRefusedAndTheSessionGoesOn)
{
    auto s = LoggedIn(wire_);
    EXPECT_EQ(Say(*s, "LIST"), "+OK Sizes follow\r\n1 29\r\n2 24\r\n3 25\r\n.\r\n");
    EXPECT_EQ(Say(*s, "DELE 1"), "+OK Message 1 deleted\r\n");
    // Another program expunges one message and puts a link in another's place.
    fs::remove(dir_.Path() + "/box/new/1700000002.M2P1.host");
    const std::string outside = dir_.Write("outside", "root:secret\n");
    fs::remove(dir_.Path() + "/box/new/1700000003.M3P1.host");
    fs::create_symlink(outside, dir_.Path() + "/box/new/1700000003.M3P1.host");
    for (const char* command : {"RETR 2", "TOP 2 0", "RETR 3", "TOP 3 1"}) {
        SCOPED_TRACE(command);
        // The message number is the single digit after the first blank of the command.
        const std::string n(1, command[std::string_view(command).find(' ') + 1]);
        // The whole reply is compared, so no +OK may go out before the message is known to be
        // readable, although LIST has already given its size.
        EXPECT_EQ(Say(*s, command), "-ERR [SYS/TEMP] Message " + n + " cannot be read\r\n");
    }
    EXPECT_EQ(Say(*s, "NOOP"), "+OK\r\n");
    // The count is the session's own, three less the one deleted, even though another program
    // removed message 2 meanwhile.
    EXPECT_EQ(Say(*s, "QUIT", false), "+OK Bye, 2 messages left\r\n");
    EXPECT_FALSE(fs::exists(dir_.Path() + "/box/cur/1700000001.M1P1.host:2,S"));
    EXPECT_TRUE(fs::is_symlink(dir_.Path() + "/box/new/1700000003.M3P1.host"));
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(SessionTest, WhatTheMaildirSkipsIsToldInOneLine)
{
    const std::string outside = dir_.Write("outside", "root:secret\n");
    for (int i = 0; i < 6; ++i)
        fs::create_symlink(outside, dir_.Path() + "/box/cur/link" + std::to_string(i));
    // The name holds an escape sequence that a terminal would act on. The notice has to spell it
    // out in visible characters.
    fs::create_symlink(outside, dir_.Path() + "/box/cur/a\x1b[2J");
    std::vector<std::string> notices;
    Session s(accounts_, wire_, {Session::kDefaultAuthDelay, "127.0.0.1", nullptr, [&](std::string_view line) {
                                     notices.emplace_back(line);
                                 }});
    Say(s, "USER ann");
    EXPECT_EQ(Say(s, "PASS secret"), "+OK Logged in, 3 messages\r\n");
    // Five names are written out and the rest are only counted: seven entries, so "2 more". The
    // client's login reply says nothing of them.
    EXPECT_EQ(notices, std::vector<std::string>{"mailbox of ann: skipped 7 entries that are not regular files: "
                                                "cur/a\\x1b[2J cur/link0 cur/link1 cur/link2 cur/link3 and 2 more"});
}

TEST_F(SessionTest, SecondSessionOfAMailboxIsRefusedAtOnceUntilTheFirstEnds)
{
    auto first = LoggedIn(wire_);
    RecordingWire other;
    Session second(accounts_, other);
    second.Line("USER ann\r\n");
    second.Line("PASS secret\r\n");
    EXPECT_EQ(other.Take(), "+OK Send PASS\r\n-ERR [IN-USE] Mailbox is in use by another session\r\n");
    // The password was right, so a busy mailbox is no failed guess and costs no pause. The session
    // stays before login and may try again.
    EXPECT_TRUE(other.pauses.empty());
    EXPECT_EQ(second.CurrentState(), Session::State::Authorization);
    // The first session drops mid-session, with a deletion marked.
    first->Line("DELE 1\r\n");
    // Destroying the session without QUIT frees the mailbox and drops the mark, so all three files
    // remain and the second session sees three messages.
    first.reset();
    EXPECT_EQ(Files(), 3u);
    second.Line("USER ann\r\n");
    second.Line("PASS secret\r\n");
    EXPECT_EQ(other.Take(), "+OK Send PASS\r\n+OK Logged in, 3 messages\r\n");
}

TEST_F(SessionTest, EndingWithoutQuitFreesTheMailboxFirstAndDeletesNothing)
{
    for (auto why : {Session::Ending::IdleTimeout, Session::Ending::LoginTimeout, Session::Ending::ShuttingDown,
                     Session::Ending::LineTooLong}) {
        auto s = LoggedIn(wire_);
        s->Line("DELE 1\r\n");
        wire_.Take();
        // Once the last reply is out, another session can log in.
        RecordingWire otherWire;
        Session other(accounts_, otherWire);
        // End alone has to free the mailbox, for the old session object still exists while the
        // other one logs in.
        s->End(why);
        other.Line("USER ann\r\n");
        other.Line("PASS secret\r\n");
        EXPECT_NE(otherWire.Take().find("+OK Logged in"), std::string::npos);
        EXPECT_EQ(Files(), 3u);
        // Only the start of the farewell is compared, so its wording is left open for each of the
        // four reasons.
        EXPECT_EQ(wire_.Take().substr(0, 5), "-ERR ");
    }
}

TEST_F(SessionTest, AClientThatDropsMidReplyLeavesTheMailboxFree)
{
    auto s = LoggedIn(wire_);
    s->Line("DELE 2\r\n");
    wire_.dropped = true;
    // The error from the wire passes through Line to the caller, so whoever runs the session must
    // catch it and then destroy the session.
    EXPECT_THROW(s->Line("RETR 1\r\n"), std::runtime_error);
    s.reset();
    EXPECT_EQ(Files(), 3u);
    RecordingWire otherWire;
    // A new wire is needed because wire_ stays dropped and would throw at the greeting.
    auto again = LoggedIn(otherWire);
    EXPECT_TRUE(again->HoldsMailbox());
}
