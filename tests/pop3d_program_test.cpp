// The nostrel-pop3d program as its users run it: its command line, a real
// POP3 client (Python's poplib, curl) fetching byte for byte, stopping on a
// signal, and running out of file descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/ScriptedServer.h"

namespace fs = std::filesystem;
using testing_support::ConnectLoopback;
using testing_support::Peer;

namespace {

// NOSTREL_POP3D is a macro the build must define as a string. It goes to execv, which does no PATH
// search, so it has to be a path to the program.
const std::string kBinary = NOSTREL_POP3D;

// A status of -1 stands for anything but a normal exit, such as death by a signal. It matches none
// of the statuses the tests expect, so a crash fails them.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Takes over fd: reads to end of file or to an error, then closes it. End of file comes only when
// the last copy of the pipe's write end is closed, so for a child's output this blocks until the
// child has ended.
std::string ReadAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Starts argv[0] with its standard output and error on pipes. The caller gets the read ends in out
// and err and must close them. If a pipe can't be made, it returns -1 and leaves both untouched.
pid_t Spawn(const std::vector<std::string>& argv, int& out, int& err)
{
    int o[2], e[2];
    // O_CLOEXEC keeps the pipes' own descriptors from the program that is started. The copies dup2
    // makes on 1 and 2 don't carry the flag, so these two survive the exec.
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(o[1], 1);
        ::dup2(e[1], 2);
        // execv wants an array of char* ended by a null pointer. The pointers lead into argv's
        // strings, which live until the exec replaces the process; if the exec fails, the child
        // leaves with 127 and never runs test code.
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    // The parent's copies of the write ends are closed by now. Were they still open, ReadAll would
    // wait for an end of file that never comes.
    out = o[0];
    err = e[0];
    return pid;
}

// For runs that end by themselves: a program that starts to serve would keep this waiting. The
// output is read before waitpid, because a child blocked on a full pipe would never exit.
Outcome RunProgram(std::vector<std::string> args)
{
    args.insert(args.begin(), kBinary);
    int out = -1, err = -1;
    const pid_t pid = Spawn(args, out, err);
    Outcome result;
    result.out = ReadAll(out);
    result.err = ReadAll(err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A running nostrel-pop3d; killed if a test leaves it running.
class Daemon {
public:
    // prefix: shell commands run before it starts (ulimit).
    explicit Daemon(std::vector<std::string> args, const std::string& prefix = "")
    {
        args.insert(args.begin(), kBinary);
        std::vector<std::string> argv = args;
        if (!prefix.empty()) {
            // After -c and its script, the shell takes the next argument as $0 and the rest as $@,
            // so the program's path and options pass through without being quoted again. The exec
            // keeps the process id: pid_ is then the daemon, not a shell, and signals and /proc
            // lookups reach it. A limit set by ulimit stays in force across the exec.
            argv = {"/bin/sh", "-c", prefix + "; exec \"$0\" \"$@\""};
            argv.insert(argv.end(), args.begin(), args.end());
        }
        pid_ = Spawn(argv, out_, err_);
        // The ready line comes once it listens.
        std::string line;
        // The ten seconds are for each wait, not for the whole line. A daemon that prints nothing
        // leaves the line empty and the port 0.
        pollfd p{out_, POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
            char c;
            // End of file: the program ended before its line was complete. What came so far stays
            // in Ready(), which the tests print when they fail.
            if (::read(out_, &c, 1) != 1)
                break;
            line += c;
        }
        ready_ = line;
        // The last colon is the one before the port, as an IPv6 address has colons of its own:
        // "listening [::1]:4711" gives 4711. stoi stops at the newline.
        const auto colon = line.rfind(':');
        if (line.rfind("listening ", 0) == 0 && colon != std::string::npos)
            port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    }
    ~Daemon()
    {
        // Stop() sets pid_ to -1, so a daemon already reaped is not signalled again. The test for
        // > 0 matters: kill with -1 would go to every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // 0 if no proper ready line came, which is why the tests assert on it before they connect. It
    // keeps its value after Stop(), so a test can check that the port is closed.
    std::uint16_t Port() const { return port_; }
    const std::string& Ready() const { return ready_; }
    pid_t Pid() const { return pid_; }

    // Sends signal and returns the exit status (-1 for anything but an exit).
    int Stop(int signal)
    {
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The process is reaped and its id may be given to another one, so the destructor must not
        // use it any more.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What it wrote to standard error, once it has ended.
    std::string Errors()
    {
        // Blocks while the daemon runs, since only its end closes the pipe: call Stop() first.
        // ReadAll closes the descriptor, and err_ becomes -1 so that the destructor can't close a
        // number that has been reused.
        const std::string text = ReadAll(err_);
        err_ = -1;
        return text;
    }

    // CPU time used so far, in clock ticks.
    long CpuTicks() const
    {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The second field is the program's name in parentheses, which may itself hold spaces or
        // parentheses. Cutting after the last ')' and the space behind it makes the next word
        // field 3, where the count below starts.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        // Fields 14 and 15 are the time spent in user mode and in the kernel. Their sum is in the
        // unit of sysconf(_SC_CLK_TCK), ticks per second.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15)
                ticks += std::stol(field);
        }
        return ticks;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::uint16_t port_ = 0;
    std::string ready_;
};

// Gives each test a temporary folder of its own with an empty Maildir and a password file for ann.
// The fixture outlives the locals of a test's body, so a Daemon declared there is gone before the
// folder is removed.
class Pop3dProgramTest : public ::testing::Test {
protected:
    Pop3dProgramTest()
    {
        // mkdtemp writes the name it chose over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/nostrel-pop3d-program-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        fs::create_directories(Box() + "/cur");
        fs::create_directories(Box() + "/new");
        Secret("pw", "s3cret\n");
    }
    ~Pop3dProgramTest() override { fs::remove_all(dir_); }

    std::string Box() const { return dir_ + "/Maildir"; }
    // Writes a file only its owner can read and write. The program refuses a password file that
    // others can read, so a plain ofstream under a usual umask would not do.
    std::string Secret(const std::string& name, const std::string& text)
    {
        const std::string path = dir_ + "/" + name;
        // The unnamed stream is destroyed at the semicolon, so the text is written out before the
        // permissions change and before a program reads it.
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return path;
    }
    // The name includes the subfolder, as in "new/1700000002.M2P1.host". Binary mode and explicit
    // CR LF in the text make the file's bytes exactly what a client should get back.
    std::string Deliver(const std::string& name, const std::string& text)
    {
        const std::string path = Box() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Port 0 lets the system pick a free port, which Daemon learns from the ready line, so tests
    // don't collide. The Maildir comes last; tests add further options at the front.
    std::vector<std::string> OneUser() const
    {
        return {"--port", "0", "--user", "ann", "--password-file", dir_ + "/pw", Box()};
    }
    // Every path below the test's folder, sorted because directory order is not fixed. Comparing
    // two of these shows files added, removed or renamed, but not changed contents. Take the first
    // one after the test has made all its files.
    std::vector<std::string> Listing() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir_))
            names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Fits commands with a reply of one line. After a longer reply the remaining lines would be
    // taken for the answer to the next command.
    static std::string Say(Peer& peer, const std::string& command)
    {
        peer.Send(command + "\r\n");
        return peer.ReadLine();
    }

    std::string dir_;
};

} // namespace

TEST_F(Pop3dProgramTest, CommandLine)
{
    const Outcome help = RunProgram({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the start, so this is a test for a prefix. The same
    // form is used for replies further down.
    EXPECT_EQ(help.out.rfind("usage: nostrel-pop3d", 0), 0u);
    const Outcome version = RunProgram({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "nostrel-pop3d " NOSTREL_VERSION "\n");
    // Help wins over anything else on the line.
    for (const auto& args : {std::vector<std::string>{"-h"}, std::vector<std::string>{"--frobnicate", "--help"}}) {
        const Outcome outcome = RunProgram(args);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, help.out);
    }
    // One wrong command line and a part of the message that must name its mistake.
    struct Bad {
        std::vector<std::string> args;
        const char* says;
    };
    // The numbers lie just outside or far outside what is taken: port 70000 is above 65535, and a
    // timeout is refused at 0 and at 86401. "5x" shows that a number followed by other text is not
    // cut down to 5. The other rows leave out a value, mix --users with the options for a single
    // user, or give too few or too many arguments.
    for (const Bad& bad :
         {Bad{{}, "give --user"}, Bad{{"--port", "70000", "--users", "u"}, "--port takes"},
          Bad{{"--port"}, "--port needs a value"}, Bad{{"--timeout", "0", "--users", "u"}, "--timeout takes"},
          Bad{{"--frobnicate"}, "unknown option"}, Bad{{"--user", "ann", "--password-file", "pw"}, "give --user"},
          Bad{{"--users", "u", "--user", "ann"}, "--users serves"}, Bad{{"--timeout"}, "--timeout needs a value"},
          Bad{{"--bind"}, "--bind needs a value"}, Bad{{"--port", "5x", "--users", "u"}, "--port takes"},
          Bad{{"--timeout", "86401", "--users", "u"}, "--timeout takes"},
          Bad{{"--users", "u", "--password-file", "pw"}, "--users serves"},
          Bad{{"--users", "u", "box"}, "--users serves"},
          Bad{{"--user", "ann", "--password-file", "pw", "a", "b"}, "give --user"},
          Bad{{"--login-timeout", "0", "--users", "u"}, "--login-timeout takes"},
          Bad{{"--max-per-address", "0", "--users", "u"}, "--max-per-address takes"},
          Bad{{"--max-sessions", "x", "--users", "u"}, "--max-sessions takes"}}) {
        const Outcome outcome = RunProgram(bad.args);
        EXPECT_EQ(outcome.status, 2) << bad.says;
        EXPECT_NE(outcome.err.find(bad.says), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("usage:"), std::string::npos);
    }
    // A password file others can read: it refuses to start.
    const std::string open = dir_ + "/open";
    std::ofstream(open) << "s3cret\n";
    // Mode 0604: the same file as Secret() would make, plus read permission for others, so that
    // only this can be the reason for the refusal.
    fs::permissions(open, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const Outcome exposed = RunProgram({"--port", "0", "--user", "ann", "--password-file", open, Box()});
    EXPECT_EQ(exposed.status, 1);
    EXPECT_NE(exposed.err.find("readable by others"), std::string::npos);
    // No ready line may appear, as whoever started the program would take it for a server that
    // listens.
    EXPECT_TRUE(exposed.out.empty());
    // A port another server holds: the system's reason.
    Daemon first(OneUser());
    ASSERT_NE(first.Port(), 0) << first.Ready();
    // first lives to the end of the test and holds its port meanwhile, so the second program can't
    // get it.
    const Outcome taken =
        RunProgram({"--port", std::to_string(first.Port()), "--user", "ann", "--password-file", dir_ + "/pw", Box()});
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.err, "nostrel-pop3d: port " + std::to_string(first.Port()) +
                             " on 127.0.0.1 is in use (10048:Address already in use); give another with --port\n");
    // A Maildir that is not there would serve an empty mailbox.
    for (const auto& args :
         {std::vector<std::string>{"--port", "0", "--user", "ann", "--password-file", dir_ + "/pw", dir_ + "/nowhere"},
          std::vector<std::string>{"--port", "0", "--users", Secret("users", "ann:pw:" + dir_ + "/nowhere\n")}}) {
        // The missing folder is named once on the command line and once in a users file, whose
        // lines read name:password:Maildir. Both ways must end in the same message and status,
        // before anything listens.
        const Outcome missing = RunProgram(args);
        EXPECT_EQ(missing.status, 2);
        EXPECT_EQ(missing.err, "nostrel-pop3d: the Maildir " + dir_ + "/nowhere is not a folder that exists\n");
        EXPECT_TRUE(missing.out.empty());
    }
}

TEST_F(Pop3dProgramTest, ServesOnIpv6)
{
    std::vector<std::string> args = OneUser();
    args.insert(args.begin(), {"--bind", "::1"});
    Daemon server(args);
    // The address stands in brackets in the ready line, which keeps its colons apart from the one
    // before the port.
    ASSERT_EQ(server.Ready().rfind("listening [::1]:", 0), 0u) << server.Ready();
    const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(server.Port());
    to.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    Peer peer(s);
    EXPECT_EQ(peer.ReadLine().rfind("+OK", 0), 0u);
    EXPECT_EQ(Say(peer, "USER ann").rfind("+OK", 0), 0u);
    EXPECT_EQ(Say(peer, "PASS s3cret").rfind("+OK", 0), 0u);
    // The fixture's Maildir is empty: no messages, no octets. A login and a command show that the
    // session works over IPv6 beyond its greeting.
    EXPECT_EQ(Say(peer, "STAT"), "+OK 0 0\r\n");
}

TEST_F(Pop3dProgramTest, RealClientsFetchEveryMessageByteForByte)
{
    std::string eightBit = "Subject: caf\xc3\xa9\r\n\r\n";
    // One line holding every byte value but NUL, CR and LF, 253 bytes in all. CR and LF are left
    // out because alone they would disturb the line structure that POP3 is built on.
    for (int c = 1; c < 256; ++c) {
        if (c != '\r' && c != '\n')
            eightBit += static_cast<char>(c);
    }
    eightBit += "\r\n";
    // 40000 lines of 76 letters and CR LF make about 3.1 MB, far more than one write or read
    // carries. Every seventh line begins with a dot, so dots have to be doubled all through the
    // message and not just in its first block.
    std::string big = "Subject: big\r\n\r\n";
    for (int i = 0; i < 40000; ++i)
        big += (i % 7 == 0 ? "." : "") + std::string(76, static_cast<char>('a' + i % 26)) + "\r\n";
    // The names ascend in the order of the list, which the script relies on when it takes file i
    // for message i. The first has lines that need care: a lone dot would end the reply if it were
    // sent as it is. The third has the longest line a mail may have, 998 characters before its CR
    // LF, and ends in empty lines that must not be lost.
    const std::vector<std::string> files = {
        Deliver("cur/1700000001.M1P1.host:2,S", "Subject: dots\r\n\r\n.\r\n..\r\n.leading\r\nend.\r\n"),
        Deliver("new/1700000002.M2P1.host", eightBit),
        Deliver("new/1700000003.M3P1.host", "Subject: long\r\n\r\n" + std::string(998, 'L') + "\r\n\r\n\r\n"),
        Deliver("new/1700000004.M4P1.host", big),
    };
    Daemon daemon(OneUser());
    ASSERT_NE(daemon.Port(), 0) << daemon.Ready();
    // poplib takes off the line ends and the doubled dots, so joining its lines with CR LF must
    // give back the file. STAT must report the files' sizes in bytes. The unique id is the file
    // name up to the colon: "1700000001.M1P1.host:2,S" gives "1700000001.M1P1.host", without the
    // flags, which may change. A failed assert ends Python with a status other than 0.
    const std::string script =
        "import poplib, sys\n"
        "port, files = int(sys.argv[1]), sys.argv[2:]\n"
        "p = poplib.POP3('127.0.0.1', port, timeout=20)\n"
        "p.user('ann'); p.pass_('s3cret')\n"
        "assert p.stat() == (len(files), sum(len(open(f, 'rb').read()) for f in files)), p.stat()\n"
        "uids = [line.split()[1].decode() for line in p.uidl()[1]]\n"
        "for i, f in enumerate(files, 1):\n"
        "    data = open(f, 'rb').read()\n"
        "    resp, lines, octets = p.retr(i)\n"
        "    assert b'\\r\\n'.join(lines) + b'\\r\\n' == data, f\n"
        "    assert uids[i - 1] == f.rsplit('/', 1)[1].split(':')[0]\n"
        "p.quit()\n"
        "print('fetched', len(files))\n";
    const std::string scriptFile = dir_ + "/fetch.py";
    std::ofstream(scriptFile) << script;
    std::string command = "/usr/bin/python3 '" + scriptFile + "' " + std::to_string(daemon.Port());
    for (const auto& f : files)
        command += " '" + f + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256] = {};
    const std::string printed = std::fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    // pclose returns the shell's wait status, so 0 means that the script ran to its end. The
    // printed count is a second check, that all four files reached it.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(printed, "fetched 4\n");
    // curl writes a message as it came, its dots removed.
    const std::string fetched = dir_ + "/fetched";
    // A second session, possible because the script's QUIT has given up the mailbox. The 1 in the
    // address is the message number: the one full of dots. The result goes beside the Maildir, not
    // into it.
    const std::string curl = "curl -s --max-time 20 -o '" + fetched +
                             "' pop3://127.0.0.1:" + std::to_string(daemon.Port()) + "/1 -u ann:s3cret";
    ASSERT_EQ(std::system(curl.c_str()), 0);
    std::ifstream got(fetched, std::ios::binary);
    std::ifstream want(files[0], std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(got)), {}),
              std::string((std::istreambuf_iterator<char>(want)), {}));
}

TEST_F(Pop3dProgramTest, StopSignalsEndSessionsCleanlyDeletingNothing)
{
    Deliver("new/1700000001.M1P1.host", "Subject: keep\r\n\r\nme\r\n");
    // Taken before a daemon starts, so anything the daemon leaves behind shows up as a difference.
    const auto before = Listing();
    // Each round starts a new daemon on the same Maildir. The login that finds one message thus
    // also shows that the round before deleted nothing.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        Daemon daemon(OneUser());
        ASSERT_NE(daemon.Port(), 0) << daemon.Ready();
        Peer peer(ConnectLoopback(daemon.Port()));
        peer.ReadLine();
        Say(peer, "USER ann");
        EXPECT_EQ(Say(peer, "PASS s3cret"), "+OK Logged in, 1 messages\r\n");
        // DELE only marks the message; it goes when the client says QUIT. This client never does,
        // so the stop must leave the file alone.
        EXPECT_EQ(Say(peer, "DELE 1"), "+OK Message 1 deleted\r\n");
        Peer idle(ConnectLoopback(daemon.Port()));
        EXPECT_EQ(idle.ReadLine(), "+OK nostrel-pop3d ready\r\n");
        EXPECT_EQ(daemon.Stop(signal), 0);
        // Read after the process has ended: what it sent before closing is still waiting in this
        // side's socket.
        EXPECT_EQ(peer.ReadToEnd(), "-ERR [SYS/TEMP] Server shutting down\r\n");
        EXPECT_EQ(idle.ReadToEnd(), "-ERR [SYS/TEMP] Server shutting down\r\n");
        // No lock, no temporary file, nothing deleted.
        EXPECT_EQ(Listing(), before);
        EXPECT_EQ(ConnectLoopback(daemon.Port()), -1);
    }
}

TEST_F(Pop3dProgramTest, LinksInAMaildirLeadNowhere)
{
    // ann can write her own Maildir and puts links there: to a file only
    // the server may read and to a message of bob's.
    const std::string outside = Secret("outside", "root:SECRET-FILE\n");
    fs::create_directories(dir_ + "/bob/cur");
    std::ofstream(dir_ + "/bob/cur/1700000009.M9P1.host") << "Subject: SECRET-MAIL\r\n\r\nbob's\r\n";
    fs::create_directories(dir_ + "/ann/new");
    std::ofstream(dir_ + "/ann/new/1700000001.M1P1.host") << "Subject: hers\r\n\r\nann's\r\n";
    fs::create_symlink(outside, dir_ + "/ann/new/1700000002.M2P1.host");
    fs::create_symlink(dir_ + "/bob/cur/1700000009.M9P1.host", dir_ + "/ann/new/1700000003.M3P1.host");
    // Each line gives the Maildir as a bare name, and the folders ann and bob lie beside the users
    // file.
    const std::string users = Secret("users", "ann:pw1:ann\nbob:pw2:bob\n");
    const auto before = Listing();
    Daemon daemon({"--port", "0", "--users", users});
    ASSERT_NE(daemon.Port(), 0) << daemon.Ready();
    Peer ann(ConnectLoopback(daemon.Port()));
    ann.ReadLine();
    Say(ann, "USER ann");
    // Three entries lie in her new folder, but the two links don't count as messages.
    EXPECT_EQ(Say(ann, "PASS pw1"), "+OK Logged in, 1 messages\r\n");
    // Five commands in one send, answered in order. The lines to read are 3 for LIST, 5 for RETR
    // 1, one for each of the two refusals and one for DELE: 11.
    ann.Send("LIST\r\nRETR 1\r\nRETR 2\r\nRETR 3\r\nDELE 1\r\n");
    std::string replies;
    for (int i = 0; i < 11; ++i)
        replies += ann.ReadLine();
    // The 24 octets are 15 for the subject line, 2 for the empty line and 7 for the body, each
    // with its CR LF.
    EXPECT_EQ(replies,
              "+OK Sizes follow\r\n1 24\r\n.\r\n+OK 24 octets\r\nSubject: hers\r\n\r\nann's\r\n.\r\n"
              "-ERR No such message\r\n-ERR No such message\r\n+OK Message 1 deleted\r\n");
    // bob's mailbox is his own to lock.
    Peer bob(ConnectLoopback(daemon.Port()));
    bob.ReadLine();
    Say(bob, "USER bob");
    EXPECT_EQ(Say(bob, "PASS pw2"), "+OK Logged in, 1 messages\r\n");
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
    EXPECT_EQ(ann.ReadToEnd(), "-ERR [SYS/TEMP] Server shutting down\r\n");
    // The skipped names are told to whoever runs the server, in one line for the mailbox. The
    // client only hears that there is no such message.
    EXPECT_EQ(daemon.Errors(),
              "nostrel-pop3d: mailbox of ann: skipped 2 entries that are not regular files: "
              "new/1700000002.M2P1.host new/1700000003.M3P1.host\n");
    EXPECT_EQ(Listing(), before);
}

TEST_F(Pop3dProgramTest, GuessingIsPacedPerAddressAndEndsAfterThreeRefusals)
{
    Deliver("new/1700000001.M1P1.host", "Subject: keep\r\n\r\nme\r\n");
    const auto before = Listing();
    Daemon daemon(OneUser());
    ASSERT_NE(daemon.Port(), 0) << daemon.Ready();
    // Returns the reply to PASS. USER is sent anew for every guess and gets the same answer each
    // time, so it doesn't tell whether the login will succeed.
    const auto guess = [&](Peer& peer, const std::string& password) {
        EXPECT_EQ(Say(peer, "USER ann"), "+OK Send PASS\r\n");
        return Say(peer, "PASS " + password);
    };
    // One guesser, one guess after another: the third refusal ends it.
    {
        Peer alone(ConnectLoopback(daemon.Port(), "127.0.0.4"));
        alone.ReadLine();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(guess(alone, "wrong"), "-ERR [AUTH] Authentication failed\r\n");
        // The connection closes without a further line: the third refusal was the last word.
        EXPECT_EQ(alone.ReadToEnd(), "");
    }
    // Ten from one address, side by side: they wait behind each other,
    // while the right password from another address is let in.
    std::vector<std::unique_ptr<Peer>> guessers;
    for (int i = 0; i < 10; ++i) {
        guessers.push_back(std::make_unique<Peer>(ConnectLoopback(daemon.Port(), "127.0.0.2")));
        EXPECT_EQ(guessers.back()->ReadLine(), "+OK nostrel-pop3d ready\r\n");
        // Both commands go out without waiting for a reply, so that all ten guesses are pending at
        // once. Waiting for each answer here would turn them into one guess after another.
        guessers.back()->Send("USER ann\r\nPASS wrong\r\n");
    }
    Peer right(ConnectLoopback(daemon.Port(), "127.0.0.3"));
    right.ReadLine();
    // If all addresses shared one queue, this login would stand behind the ten wrong ones.
    EXPECT_EQ(guess(right, "s3cret"), "+OK Logged in, 1 messages\r\n");
    EXPECT_EQ(Say(right, "QUIT"), "+OK Bye, 1 messages left\r\n");
    EXPECT_EQ(guessers.front()->ReadLine(), "+OK Send PASS\r\n");
    EXPECT_EQ(guessers.front()->ReadLine(), "-ERR [AUTH] Authentication failed\r\n");
    // Stopped while the others still wait: each is refused or told of the
    // stop, none is let in, nothing is deleted and no lock is left.
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
    for (auto& peer : guessers) {
        const std::string rest = peer->ReadToEnd();
        EXPECT_EQ(rest.find("Logged in"), std::string::npos) << rest;
        // Searched for and not compared, because a guesser may have got its refusal before the
        // stop and then has more lines to read.
        EXPECT_NE(rest.find("Server shutting down"), std::string::npos) << rest;
    }
    EXPECT_EQ(Listing(), before);
}

TEST_F(Pop3dProgramTest, IdleConnectionsAreCappedAndClosedUnlessTheyLogIn)
{
    Deliver("new/1700000001.M1P1.host", "Subject: keep\r\n\r\nme\r\n");
    const auto before = Listing();
    std::vector<std::string> args = OneUser();
    // Two sessions for an address, three in all and two seconds to log in: small enough to reach
    // each limit with a handful of clients.
    args.insert(args.begin(), {"--max-per-address", "2", "--max-sessions", "3", "--login-timeout", "2"});
    Daemon daemon(args);
    ASSERT_NE(daemon.Port(), 0) << daemon.Ready();
    const std::string greeting = "+OK nostrel-pop3d ready\r\n";
    const std::string full = "-ERR [SYS/TEMP] Too many sessions, try again later\r\n";
    Peer first(ConnectLoopback(daemon.Port(), "127.0.0.2"));
    EXPECT_EQ(first.ReadLine(), greeting);
    Peer second(ConnectLoopback(daemon.Port(), "127.0.0.2"));
    EXPECT_EQ(second.ReadLine(), greeting);
    // A command before the login is answered but is no login: this connection still runs into the
    // time limit below.
    second.Send("NOOP\r\n");
    EXPECT_EQ(second.ReadLine(), "-ERR Log in first\r\n");
    Peer third(ConnectLoopback(daemon.Port(), "127.0.0.2"));
    // The refusal comes in place of a greeting. The two sessions its address already has are left
    // as they are.
    EXPECT_EQ(third.ReadToEnd(), full) << "a third from one address";
    Peer user(ConnectLoopback(daemon.Port(), "127.0.0.3"));
    EXPECT_EQ(user.ReadLine(), greeting);
    Say(user, "USER ann");
    EXPECT_EQ(Say(user, "PASS s3cret"), "+OK Logged in, 1 messages\r\n");
    // A fourth in all takes the place of the oldest not logged in.
    Peer fourth(ConnectLoopback(daemon.Port(), "127.0.0.4"));
    EXPECT_EQ(fourth.ReadLine(), greeting);
    // Open at this point were first, second and user. user is logged in and first is older than
    // second, so first has to go.
    EXPECT_EQ(first.ReadToEnd(), full);
    // Those that never log in are closed; the one logged in stays.
    const std::string late = "-ERR Disconnected: no login in time\r\n";
    // ReadToEnd waits here until the two seconds are over.
    EXPECT_EQ(second.ReadToEnd(), late);
    EXPECT_EQ(fourth.ReadToEnd(), late);
    EXPECT_EQ(Say(user, "NOOP"), "+OK\r\n");
    // Both earlier sessions of this address have ended, so it is below its cap of two again.
    Peer again(ConnectLoopback(daemon.Port(), "127.0.0.2"));
    EXPECT_EQ(again.ReadLine(), greeting);
    EXPECT_EQ(Say(user, "DELE 1"), "+OK Message 1 deleted\r\n");
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
    EXPECT_EQ(user.ReadToEnd(), "-ERR [SYS/TEMP] Server shutting down\r\n");
    EXPECT_EQ(Listing(), before);
}

TEST_F(Pop3dProgramTest, ManyIdleConnectionsFromManyAddressesDoNotKeepAClientOut)
{
    Deliver("new/1700000001.M1P1.host", "Subject: keep\r\n\r\nme\r\n");
    const auto before = Listing();
    // 256 descriptors leave room for 24 sessions; 200 connections from 40
    // addresses (5 each, under the cap per address) say nothing.
    Daemon daemon(OneUser(), "ulimit -n 256");
    ASSERT_NE(daemon.Port(), 0) << daemon.Ready();
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 200; ++i) {
        // i % 40 + 1 runs from 1 to 40, five times over: connections 0, 40, 80, 120 and 160 all
        // come from 127.0.1.1.
        const std::string from = "127.0.1." + std::to_string(i % 40 + 1);
        idle.push_back(std::make_unique<Peer>(ConnectLoopback(daemon.Port(), from.c_str())));
        ASSERT_GE(idle.back()->fd(), 0) << i;
    }
    // The newest are served, each in the place of an older one that is
    // told to go; so a client that logs in gets its session.
    Peer client(ConnectLoopback(daemon.Port()));
    EXPECT_EQ(client.ReadLine(), "+OK nostrel-pop3d ready\r\n");
    Say(client, "USER ann");
    EXPECT_EQ(Say(client, "PASS s3cret"), "+OK Logged in, 1 messages\r\n");
    EXPECT_EQ(Say(client, "DELE 1"), "+OK Message 1 deleted\r\n");
    // Every idle one was taken in its turn, before the client.
    for (auto& peer : idle)
        EXPECT_EQ(peer->ReadLine(), "+OK nostrel-pop3d ready\r\n");
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
    EXPECT_EQ(client.ReadToEnd(), "-ERR [SYS/TEMP] Server shutting down\r\n");
    // Each was then told to go, or was still served when it stopped: never
    // more than the cap beside the client.
    int told = 0, served = 0;
    for (auto& peer : idle) {
        const std::string heard = peer->ReadToEnd();
        if (heard == "-ERR [SYS/TEMP] Too many sessions, try again later\r\n")
            ++told;
        else if (heard == "-ERR [SYS/TEMP] Server shutting down\r\n")
            ++served;
    }
    // The client holds one of the 24 places, which leaves at most 23 for idle connections.
    EXPECT_LT(served, 24);
    // Any other ending, such as a close without a word, is counted in neither number and fails
    // here.
    EXPECT_EQ(told + served, 200);
    EXPECT_EQ(Listing(), before);
}

TEST_F(Pop3dProgramTest, OutOfDescriptorsItWaitsWithoutSpinningAndServesAgain)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens descriptors of its own while it checks
    // (a pipe to probe memory) and reports its own failure as a fault.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    // Caps above what the descriptors allow: the clients wait for them.
    std::vector<std::string> args = OneUser();
    args.insert(args.begin(), {"--max-sessions", "1000", "--max-per-address", "1000"});
    Daemon daemon(args, "ulimit -n 40");
    ASSERT_NE(daemon.Port(), 0) << daemon.Ready();
    // Together with the limit of 40 descriptors this has to be enough clients that some are left
    // without a session; the checks on first below depend on it.
    constexpr int kClients = 30;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kClients; ++i)
        peers.push_back(std::make_unique<Peer>(ConnectLoopback(daemon.Port())));
    // The ones it cannot serve yet wait in the queue; meanwhile it takes
    // no more CPU than a waiting program does.
    std::vector<bool> greeted(kClients, false);
    // A client may also be shed: closed without a greeting when a serving
    // thread could not get the descriptors it needs at that moment.
    int shed = 0;
    // Reads the greetings that have come, waiting up to wait ms for one.
    const auto Greeted = [&](int wait) {
        std::vector<pollfd> waiting;
        for (int i = 0; i < kClients; ++i) {
            if (!greeted[static_cast<std::size_t>(i)])
                waiting.push_back({peers[static_cast<std::size_t>(i)]->fd(), POLLIN, 0});
        }
        ::poll(waiting.data(), waiting.size(), wait);
        for (int i = 0; i < kClients; ++i) {
            auto& peer = *peers[static_cast<std::size_t>(i)];
            // waiting holds only the clients not yet heard from, so its positions differ from
            // those in peers and the entry is found by its descriptor.
            const auto it =
                std::find_if(waiting.begin(), waiting.end(), [&](const pollfd& p) { return p.fd == peer.fd(); });
            if (it != waiting.end() && (it->revents & (POLLIN | POLLHUP))) {
                const std::string line = peer.ReadLine();
                // Set for shed clients too, so that this marks everyone who has been heard from
                // and a closed connection is not polled again.
                greeted[static_cast<std::size_t>(i)] = true;
                if (line.empty()) {
                    peer.Close();
                    ++shed;
                } else {
                    EXPECT_EQ(line, "+OK nostrel-pop3d ready\r\n");
                }
            }
        }
        return static_cast<int>(std::count(greeted.begin(), greeted.end(), true));
    };
    // poll returns as soon as one client has something to read. The second call, which doesn't
    // wait, picks up the greetings that came in the meantime.
    Greeted(200);
    const int first = Greeted(0);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, kClients);
    const long ticks = daemon.CpuTicks();
    // The CPU the daemon uses over a while is what is measured.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A fifth of a second of CPU time in one second: at 100 ticks per second, fewer than 20. A
    // loop that kept trying to accept without a descriptor would use nearly all 100.
    EXPECT_LT(daemon.CpuTicks() - ticks, sysconf(_SC_CLK_TCK) / 5);
    // As sessions end, the waiting clients are served, every one of them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int served = 0;
    while (served < kClients && std::chrono::steady_clock::now() < deadline) {
        Greeted(50);
        for (int i = 0; i < kClients; ++i) {
            auto& peer = peers[static_cast<std::size_t>(i)];
            // Close() leaves fd() negative, so neither a shed client nor one that has already said
            // QUIT is counted twice.
            if (greeted[static_cast<std::size_t>(i)] && peer->fd() >= 0) {
                EXPECT_EQ(Say(*peer, "QUIT"), "+OK Bye\r\n");
                peer->Close();
                ++served;
            }
        }
    }
    // Each client got either a full session or a close without greeting; none was left hanging in
    // the queue.
    EXPECT_EQ(served + shed, kClients);
    EXPECT_GT(served, first) << "it serves again once descriptors are free";
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}
