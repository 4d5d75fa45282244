// Mailbox benchmarks on a local Dovecot, each beside its peer from the same
// run, whole processes on both sides (wall time and peak resident memory of
// the child, medians of alternating runs):
//   retr   - one 20 MB multipart message with a 15 MB Base64 attachment,
//            parsed and the attachment saved: nostrel-pop3 retr (the mail
//            reading, and --classic) against Python's poplib + email +
//            base64; and the mail reading's peak memory with a 20 MB and a
//            100 MB attachment and a 100 MB text body (flat, under 32 MB)
//   names  - 8,000 parts of one name against 8,000 of distinct names, saved
//            by the mail reading and by --classic (goal: at most 3 times
//            the time), in tmpfs where there is one
//   bounds - peak memory of both readings for a 300 MB text body (goal:
//            under 64 MB) and of --classic for a 100 MB attachment and a
//            100 MB text body (goal: under 32 MB), poplib's for the 300 MB
//            body beside
//   raw    - RETR of that message with its lines stored and not parsed,
//            against curl fetching the same message over pop3://
//   list   - list and uidl of 1,000 messages against poplib
// "raw-client PORT USER PASSWORD N" is the raw RETR client run as a child.
#include <QCoreApplication>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/pop3/Multiline.h"
#include "net/pop3/Pop3.h"
#include "tests/support/Dovecot.h"
#include "tests/support/MailFixtures.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace testing_support;

namespace {

struct Run {
    double seconds = 0;
    double peakMb = 0;
};

// Runs argv as a child with its output thrown away; wall time and peak RSS.
// GNU time starts the child and reports its peak: a child forked from this
// process directly would count this process's memory as its own.
Run Measure(const std::vector<std::string>& argv)
{
    const std::string report = fs::temp_directory_path() / ("nostrel-bench-rss-" + std::to_string(::getpid()));
    std::vector<std::string> full{"/usr/bin/time", "-f", "%M", "-o", report};
    full.insert(full.end(), argv.begin(), argv.end());
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::vector<char*> args;
        for (const auto& a : full)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Run run{std::chrono::duration<double>(Clock::now() - start).count(), 0};
    std::ifstream(report) >> run.peakMb;
    run.peakMb /= 1024.0;
    fs::remove(report);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "%s failed with status %d\n", argv[0].c_str(), status);
    return run;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Side {
    std::vector<double> seconds, peaks;
    void Add(const Run& run)
    {
        seconds.push_back(run.seconds);
        peaks.push_back(run.peakMb);
    }
    double Time() const { return Median(seconds); }
    double Peak() const { return Median(peaks); }
};

// Ours and the peer alternately, so drifts of the machine hit both.
std::pair<Side, Side> SideBySide(int rounds, const std::vector<std::string>& ours, const std::vector<std::string>& peer,
                                 const std::function<void()>& between = {})
{
    Side a, b;
    for (int i = 0; i < rounds; ++i) {
        a.Add(Measure(ours));
        if (between)
            between();
        b.Add(Measure(peer));
        if (between)
            between();
    }
    return {a, b};
}

std::string ConfigFolder(const fs::path& root, const std::string& user, std::uint16_t port)
{
    const fs::path dir = root / ("cfg-" + user);
    fs::create_directories(dir);
    // Plaintext, as the baselines speak it (without a Security line CAPA
    // would come first, for STLS).
    std::ofstream(dir / "Config.ini") << "Host01=127.0.0.1\nPort01=" << port << "\nLogin01=" << user
                                      << "\nPassword01=pw\nSecurity01=none\n";
    return dir.string();
}

std::string MessageWith(std::size_t attachmentBytes, unsigned seed)
{
    return Multipart({{"Content-Type: text/plain\r\n", "The report is attached.\r\n"},
                      {"Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
                       "Content-Transfer-Encoding: base64\r\n",
                       Base64Lines(BinaryPayload(attachmentBytes, seed))}},
                     "report");
}

// A single-part text message of about bodyBytes, in lines of 72 characters.
std::string TextMessage(std::size_t bodyBytes)
{
    std::string message = "Subject: long text\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    const std::string line = std::string(64, 'x') + " caf\xc3\xa9 \r\n";
    message.reserve(message.size() + bodyBytes + line.size());
    while (message.size() < bodyBytes)
        message += line;
    return message;
}

// A message of count small parts, all named "image001.png" or each its own.
std::string ManyParts(int count, bool sameName)
{
    std::vector<Part> parts{{"Content-Type: text/plain\r\n", "Pictures.\r\n"}};
    for (int i = 0; i < count; ++i) {
        const std::string name = sameName ? "image001.png" : "image" + std::to_string(i) + ".png";
        parts.push_back({"Content-Type: image/png; name=\"" + name + "\"\r\nContent-Transfer-Encoding: base64\r\n",
                         Base64Lines(BinaryPayload(300, static_cast<unsigned>(i)))});
    }
    return Multipart(parts, "pictures");
}

int RawClient(char** argv)
{
    static int one = 1;
    QCoreApplication app(one, argv);
    TNMPOP3 pop(nullptr);
    pop.Host = "127.0.0.1";
    pop.Port = std::atoi(argv[2]);
    pop.UserID = argv[3];
    pop.Password = argv[4];
    pop.TimeOut = 30000;
    pop.Connect();
    pop.Transaction(std::string("RETR ") + argv[5]);
    pop3::MultilineReader reader(pop);
    TStringList lines;
    std::string line;
    while (reader.Next(line))
        lines.Add(std::move(line));
    pop.Disconnect();
    std::printf("%d\n", lines.Count());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 6 && std::string(argv[1]) == "raw-client")
        return RawClient(argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: pop3_bench BENCH_DIR NOSTREL_POP3 [retr|names|bounds|raw|list]\n");
        return 2;
    }
    const std::string benchDir = argv[1];
    const std::string tool = fs::absolute(argv[2]).string();
    const std::string only = argc > 3 ? argv[3] : "";
    const std::string python = "/usr/bin/python3";
    const std::string script = benchDir + "/poplib_mail.py";

    char pattern[] = "/tmp/nostrel-pop3-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path root = pattern;
    Dovecot server({{"big", "pw", 0}, {"many", "pw", 1000}, {"parts", "pw", 0}});
    server.DeliverRaw("parts", ManyParts(8000, true));
    server.DeliverRaw("parts", ManyParts(8000, false));
    const std::string first = MessageWith(15 * 1024 * 1024, 1);
    const auto firstBytes = static_cast<double>(first.size());
    server.DeliverRaw("big", first);
    server.DeliverRaw("big", MessageWith(20 * 1024 * 1024, 2));
    server.DeliverRaw("big", MessageWith(100 * 1024 * 1024, 3));
    server.DeliverRaw("big", TextMessage(100 * 1024 * 1024));
    const std::string port = std::to_string(server.Port());
    const std::string big = ConfigFolder(root, "big", server.Port());
    const std::string many = ConfigFolder(root, "many", server.Port());
    const std::string parts = ConfigFolder(root, "parts", server.Port());
    const fs::path ourDir = root / "ours";
    const fs::path peerDir = root / "peer";
    const auto clean = [&] {
        for (const auto& dir : {ourDir, peerDir}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
    };
    clean();
    const std::string ourSave = ourDir.string();
    const std::string readlink = fs::read_symlink("/proc/self/exe").string();

    if (only.empty() || only == "retr") {
        constexpr int kRounds = 5;
        auto [ours, peer] = SideBySide(kRounds, {tool, "--folder", big, "retr", "1", "--save", ourSave},
                                       {python, script, port, "big", "pw", "retr", "1", peerDir.string()}, clean);
        std::printf(
            "retr 20 MB (15 MB attachment)  ours %.3f s %6.1f MB   poplib %.3f s %6.1f MB   "
            "time %.2f (goal <= 0.33)  memory %.2f (goal <= 0.25)\n",
            ours.Time(), ours.Peak(), peer.Time(), peer.Peak(), ours.Time() / peer.Time(), ours.Peak() / peer.Peak());
        auto [classic, peerAgain] =
            SideBySide(kRounds, {tool, "--folder", big, "retr", "1", "--save", ourSave, "--classic"},
                       {python, script, port, "big", "pw", "retr", "1", peerDir.string()}, clean);
        std::printf(
            "retr --classic, the same       ours %.3f s %6.1f MB   poplib %.3f s %6.1f MB   "
            "time %.2f (goal <= 0.33)  memory %.2f (goal <= 0.25)\n",
            classic.Time(), classic.Peak(), peerAgain.Time(), peerAgain.Peak(), classic.Time() / peerAgain.Time(),
            classic.Peak() / peerAgain.Peak());
        Side twenty, hundred, text;
        for (int i = 0; i < 3; ++i) {
            twenty.Add(Measure({tool, "--folder", big, "retr", "2", "--save", ourSave}));
            clean();
            hundred.Add(Measure({tool, "--folder", big, "retr", "3", "--save", ourSave}));
            clean();
            text.Add(Measure({tool, "--folder", big, "retr", "4", "--save", ourSave}));
            clean();
        }
        std::printf(
            "retr peak memory, ours        20 MB attachment %6.1f MB   100 MB attachment %6.1f MB   "
            "100 MB text body %6.1f MB   (goal: flat, < 32 MB)\n",
            twenty.Peak(), hundred.Peak(), text.Peak());
    }
    if (only.empty() || only == "names") {
        // Creating 8,000 files on a disk that others share takes from 0.6 s
        // to 5 s from run to run, which swamps the naming; in memory (tmpfs)
        // the figure is the program's own.
        const fs::path shm = "/dev/shm";
        const fs::path saveRoot = fs::is_directory(shm) ? shm / root.filename() : root / "names";
        const std::string namesSave = (saveRoot / "ours").string();
        const auto cleanNames = [&] {
            fs::remove_all(saveRoot);
            fs::create_directories(namesSave);
        };
        cleanNames();
        constexpr int kRounds = 3;
        for (const bool classic : {false, true}) {
            std::vector<std::string> same{tool, "--folder", parts, "retr", "1", "--save", namesSave};
            std::vector<std::string> distinct{tool, "--folder", parts, "retr", "2", "--save", namesSave};
            if (classic) {
                same.push_back("--classic");
                distinct.push_back("--classic");
            }
            auto [one, each] = SideBySide(kRounds, same, distinct, cleanNames);
            std::printf("8,000 parts of one name%s ours %.3f s   distinct names %.3f s   ratio %.2f (goal <= 3)  %s\n",
                        classic ? ", --classic" : "            ", one.Time(), each.Time(), one.Time() / each.Time(),
                        saveRoot.string().starts_with("/dev/shm") ? "(tmpfs)" : "(disk)");
        }
        fs::remove_all(saveRoot);
    }
    if (only.empty() || only == "bounds") {
        Dovecot large({{"large", "pw", 0}});
        large.DeliverRaw("large", TextMessage(300 * 1024 * 1024));
        const std::string folder = ConfigFolder(root, "large", large.Port());
        const std::string largePort = std::to_string(large.Port());
        const Run mail = Measure({tool, "--folder", folder, "--json", "retr", "1", "--save", ourSave});
        clean();
        const Run classicText =
            Measure({tool, "--folder", folder, "--json", "retr", "1", "--save", ourSave, "--classic"});
        clean();
        const Run peer = Measure({python, script, largePort, "large", "pw", "retr", "1", peerDir.string()});
        clean();
        const Run classicAttachment = Measure({tool, "--folder", big, "retr", "3", "--save", ourSave, "--classic"});
        clean();
        const Run classicHundred = Measure({tool, "--folder", big, "retr", "4", "--save", ourSave, "--classic"});
        clean();
        std::printf(
            "300 MB text body, peak memory  ours %6.1f MB   --classic %6.1f MB   poplib %6.1f MB   (goal < 64 MB)\n",
            mail.peakMb, classicText.peakMb, peer.peakMb);
        std::printf(
            "--classic peak memory         100 MB attachment %6.1f MB   100 MB text body %6.1f MB   "
            "(goal: flat, < 32 MB)\n",
            classicAttachment.peakMb, classicHundred.peakMb);
    }
    if (only.empty() || only == "raw") {
        constexpr int kRounds = 11;
        auto [ours, peer] =
            SideBySide(kRounds, {readlink, "raw-client", port, "big", "pw", "1"},
                       {"/usr/bin/curl", "-s", "-o", "/dev/null", "-u", "big:pw", "pop3://127.0.0.1:" + port + "/1"});
        const double mb = firstBytes / (1024.0 * 1024.0);
        std::printf("raw RETR ~%.0f MB               ours %7.1f MB/s   curl %7.1f MB/s   ratio %.2f (goal >= 1.0)\n",
                    mb, mb / ours.Time(), mb / peer.Time(), peer.Time() / ours.Time());
    }
    if (only.empty() || only == "list") {
        constexpr int kRounds = 9;
        for (const char* command : {"list", "uidl"}) {
            auto [ours, peer] =
                SideBySide(kRounds, {tool, "--folder", many, command}, {python, script, port, "many", "pw", command});
            std::printf("%s of 1,000 messages          ours %.3f s   poplib %.3f s   ratio %.2f (goal <= 1.0)\n",
                        command, ours.Time(), peer.Time(), ours.Time() / peer.Time());
        }
    }
    fs::remove_all(root);
    return 0;
}
