// The command-line tools as their users run them: nostrel-pop3 on a real
// Dovecot and on a hostile scripted server, nostrel-code and nostrel-cod,
// and the terminal helpers they share.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/terminal/CommandLine.h"
#include "app/terminal/Json.h"
#include "app/terminal/Terminal.h"
#include "tests/support/Certificates.h"
#include "tests/support/Dialogue.h"
#include "tests/support/Dovecot.h"
#include "tests/support/MailFixtures.h"
#include "tests/support/SecurityModes.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The escaping has to tell characters from bytes: 0x9B alone is a control and becomes \x9B, while
// the same byte inside E4 BA 9B belongs to a character and stays. C2 9B is well-formed UTF-8 but
// encodes a control, so both of its bytes are escaped.
TEST(TerminalText, PrintableEscapesWhatCouldSteerATerminal)
{
    struct Case {
        std::string in, out, why;
    };
    // The literals are cut after \x9b and \x9d because a hex escape takes in each hex digit that
    // follows: "\x9b2J" would read 9b2 as one value. The row with a NUL gives its length, 9, or
    // the string would end at the NUL.
    const Case cases[] = {
        {"-ERR locked\r\n", "-ERR locked", "one line end dropped"},
        {"a\x1b[2Jb", "a\\x1B[2Jb", "escape sequences"},
        {"\x1b]0;owned\x07", "\\x1B]0;owned\\x07", "terminal title"},
        {"ok\rFailed", "ok\\x0DFailed", "a CR that would overwrite the line"},
        {std::string("tab\tnul\0x", 9), "tab\\x09nul\\x00x", "control characters"},
        {"del\x7f", "del\\x7F", "DEL"},
        {"csi\x9b"
         "2J",
         "csi\\x9B2J", "a lone C1 CSI byte"},
        {"c1\xc2\x9b", "c1\\xC2\\x9B", "a C1 control in UTF-8"},
        {"back\\slash", "back\\\\slash", "backslash doubled, so escapes are unambiguous"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "UTF-8 kept"},
        {"\xe4\xba\x9b \xc3\x9b", "\xe4\xba\x9b \xc3\x9b", "characters with a 0x9B byte kept whole"},
        {"osc\x9d"
         "0;t\x07",
         "osc\\x9D0;t\\x07", "any lone C1 byte"},
        {"latin\xe9", "latin\xe9", "a byte from 0xA0 up kept"},
        {"two\n\n", "two\\x0A", "only one line end dropped"},
    };
    for (const auto& c : cases) {
        // The reason given in the row names the failing case, since the strings themselves are
        // hard to tell apart in a failure message.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(terminal::Printable(c.in), c.out);
    }
}

TEST(TerminalText, JsonStringsEscapeAsJsonDoes)
{
    struct Case {
        std::string in, out, why;
    };
    const Case cases[] = {
        {"plain", "\"plain\"", "plain"},
        {"q\"b\\", "\"q\\\"b\\\\\"", "quote and backslash"},
        {"\x1b[2J\r\n", "\"\\u001b[2J\\u000d\\u000a\"", "controls"},
        {"\x7f", "\"\\u007f\"", "DEL"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7\"", "UTF-8 kept"},
        {"caf\xe9", "\"caf\xc3\xa9\"", "a Latin-1 byte becomes its character"},
        {"\xc2\x9b", "\"\\u009b\"", "C1 in UTF-8"},
        {"\x9b", "\"\\u009b\"", "a lone C1 byte"},
        {"\xed\xa0\x80", "\"\xc3\xad\xc2\xa0\\u0080\"", "an encoded surrogate is not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(terminal::JsonString(c.in), c.out);
    }
}

// The writer puts the commas and the closing brackets itself, from the calls alone. A value at the
// outermost level ends with a line feed, which is why the second, empty array stands on a line of
// its own.
TEST(TerminalText, JsonIsWrittenAsItGoesWithCommasAndNestingRight)
{
    char* text = nullptr;
    std::size_t size = 0;
    // The stream allocates the buffer and sets text and size when it is flushed or closed, so both
    // are read only after fclose; the buffer then belongs to the test, which frees it.
    std::FILE* out = ::open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    terminal::JsonWriter json(out);
    // The outer object stays open at the end of this line: the End() here closes only the array
    // under "empty".
    json.BeginObject().Field("n", std::int64_t{-3}).Field("s", "q\"\x1b").Key("empty").BeginArray().End();
    // The three End() calls in a row close, from the inside out, the object in the list, the list,
    // and the object begun on the line before.
    json.Key("list").BeginArray().String("a").Null().BeginObject().Field("x", std::int32_t{1}).End().End().End();
    json.BeginArray().End();
    std::fclose(out);
    EXPECT_EQ(std::string(text, size),
              "{\"n\":-3,\"s\":\"q\\\"\\u001b\",\"empty\":[],\"list\":[\"a\",null,{\"x\":1}]}\n[]\n");
    std::free(text);
}

// Runs a tool in folder with the given standard input; returns its exit
// status, its output in out and its error output in err.
TEST(CommandLine, OptionsAreTakenInOrderAndTheFirstProblemStops)
{
    struct Case {
        std::vector<std::string> args;
        std::string problem; // empty: none
        std::string seen;    // what the actions and the word action saw, in order
    };
    // What follows an option that takes a value is that value even when it looks like an option,
    // as -x after --name. A lone "-" and an empty argument are words. An empty value is fine for
    // --name but stops --full before its action runs, so nothing is seen.
    for (const Case& c : std::vector<Case>{
             {{"a", "--flag", "-", "", "--name", "-x"}, "", "word a|flag|word -|word |name -x|"},
             {{"--name", ""}, "", "name |"},
             {{"--name"}, "--name needs a value", ""},
             {{"--full", ""}, "--full needs a value", ""},
             {{"--full", "v", "--bogus", "--flag"}, "unknown option --bogus", "full v|"},
             {{"--check", "bad", "--flag"}, "bad value bad", "check bad|"},
             {{"stop", "--flag"}, "no stop", "word stop|"},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::string seen;
        // Makes an action that logs its call before it reports a problem. For --check bad --flag
        // the log is "check bad|" and the problem "bad value bad"; that "flag|" is missing shows
        // that parsing stopped there. The flag is logged without a value, as it takes none.
        const auto record = [&seen](std::string name, std::string problem = "") {
            return [&seen, name, problem](const std::string& value) -> std::optional<std::string> {
                seen += name + (name == "flag" ? "" : " " + value) + "|";
                return problem.empty() ? std::nullopt : std::optional<std::string>(problem + " " + value);
            };
        };
        const terminal::Option table[] = {
            {"--flag", terminal::Takes::Nothing, record("flag")},
            {"--name", terminal::Takes::Value, record("name")},
            {"--full", terminal::Takes::NonEmptyValue, record("full")},
            {"--check", terminal::Takes::Value, record("check", "bad value")},
        };
        // Holds only the arguments, with no program name in front. The pointers lead into c.args,
        // which outlives the call; the cast is there because main's argv is not const either.
        std::vector<char*> argv;
        for (const auto& arg : c.args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        // Words go through the same log as the options, so seen also proves their order among each
        // other. The word "stop" shows that a word's action can end the parsing too.
        const auto word = [&](const std::string& w) -> std::optional<std::string> {
            seen += "word " + w + "|";
            return w == "stop" ? std::optional<std::string>("no stop") : std::nullopt;
        };
        // No problem is an empty optional, which value_or turns into the "" that the rows use for
        // it.
        EXPECT_EQ(terminal::ParseArguments(argv, table, word).value_or(""), c.problem);
        EXPECT_EQ(seen, c.seen);
    }
}

// Runs command through the shell with the three standard streams on files in folder, and reads the
// two output files back afterwards. The folder's path goes into single quotes in the shell line,
// so it must not contain one itself.
int RunTool(const fs::path& folder, const std::string& command, const std::string& input, std::string& out,
            std::string& err)
{
    // The stream is a temporary and closes at the end of the statement, so the input is on disk
    // before the shell opens it.
    std::ofstream(folder / ".in", std::ios::binary) << input;
    // The command's own redirections, if any, win over these; the user's own
    // configuration folder is one of the test's.
    const std::string line = "cd '" + folder.string() + "' && export HOME='" + folder.string() + "' XDG_CONFIG_HOME='" +
                             folder.string() + "/.config' && exec <.in >.out 2>.err; " + command;
    // An exec with redirections but no command moves the shell's own streams, so all that command
    // starts, pipelines and background jobs included, inherits them.
    const int status = std::system(line.c_str());
    const auto slurp = [&](const char* name) {
        std::ifstream in(folder / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    out = slurp(".out");
    err = slurp(".err");
    // Removed after the run so that they do not count as something the tool left behind. Their
    // names begin with a dot, so a plain ls within command does not list them either.
    for (const char* name : {".in", ".out", ".err"})
        fs::remove(folder / name);
    // A tool that a signal killed gives -1 or, reported by the shell, 128 plus the signal's
    // number. A test that expects 1 after a signal therefore shows that the tool ended by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test a new folder, which is the tools' working folder and home at once. out and err
// hold the output of the latest Tool call only, so a test checks them before it runs the next
// command.
class Tools : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the name it chose over the X's, so this has to be an array of the test's
        // own and not a pointer to a literal.
        char pattern[] = "/tmp/nostrel-tools-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    int Tool(const std::string& args, std::string input = {}) { return RunTool(dir, args, input, out, err); }
    // A file that cannot be opened reads as empty, so a test that needs to know whether it exists
    // asks fs::exists.
    std::string Slurp(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
    std::string out, err;
};

// The macros have to be string literals, since they are joined with their neighbours at compile
// time. The single quotes keep a path with spaces one word for the shell.
const std::string kCode = "'" NOSTREL_CODE_TOOL "'";
const std::string kCod = "'" NOSTREL_COD_TOOL "'";
const std::string kPop3 = "'" NOSTREL_POP3_TOOL "'";
const std::string kPop3d = "'" NOSTREL_POP3D_TOOL "'";

TEST_F(Tools, EveryToolSharesHelpVersionAndUsageStatus)
{
    // The exit statuses are shared as well: 0 for success, 2 for a command line that is wrong, 1
    // for a run that failed.
    for (const auto& tool : {kCode, kCod, kPop3, kPop3d}) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(Tool(tool + " --help"), 0);
        EXPECT_NE(out.find("usage:"), std::string::npos);
        EXPECT_EQ(Tool(tool + " --version"), 0);
        EXPECT_NE(out.find(NOSTREL_VERSION), std::string::npos);
        EXPECT_EQ(Tool(tool + " --no-such-option"), 2) << err;
        // Each write to /dev/full fails for lack of space. Output this short may sit in a buffer
        // until the end, so a tool has to check its last flush too in order to notice.
        EXPECT_EQ(Tool(tool + " --help >/dev/full"), 1) << "a write error is not success";
        EXPECT_NE(err.find("cannot write the output"), std::string::npos) << "and says so: " << err;
    }
    // nostrel-code's usage errors, each with the usage after it; help and
    // options come after the first word only as options.
    for (const auto& [args, says] : std::vector<std::pair<std::string, std::string>>{
             {"", "the first word must be encode or decode"},
             {"transcode", "the first word must be encode or decode"},
             {"--base64 encode", "the first word must be encode or decode"},
             {"encode a b c", "at most two files: IN and OUT"},
             {"encode --bogus", "unknown option --bogus"},
             {"decode -x", "unknown option -x"},
             {"encode --help", "unknown option --help"},
         }) {
        // The first word is judged before the options: "--base64 encode" fails on its first word
        // although both parts are known, and "encode --help" is an unknown option because help
        // counts only in the first place.
        SCOPED_TRACE(args);
        EXPECT_EQ(Tool(kCode + " " + args), 2);
        EXPECT_TRUE(err.starts_with("nostrel-code: " + says + "\nusage: nostrel-code ")) << err;
    }
    // The usage errors of nostrel-pop3, each found before anything is read.
    for (const auto& [args, says] : std::vector<std::pair<std::string, std::string>>{
             {"", "no command given"},
             {"frobnicate", "unknown command frobnicate"},
             {"count 3", "count takes no message number"},
             {"retr", "retr takes one message number"},
             {"summary 1 2", "summary takes one message number"},
             {"retr x", "'x' is not a message number"},
             {"dele 1 0", "'0' is not a message number"},
             {"dele", "dele needs message numbers"},
             {"list --save d", "--save and --delete go with retr"},
             {"count --delete", "--save and --delete go with retr"},
             {"list --classic", "--classic goes with retr"},
             {"--account 11 count", "the account is a number from 01 to 10"},
             {"--account 0 count", "the account is a number from 01 to 10"},
             {"--account 001 count", "the account is a number from 01 to 10"},
             {"--folder", "--folder needs a value"},
             {"--folder '' count", "--folder needs a value"},
             {"count --bogus", "unknown option --bogus"},
             {"- count", "unknown option -"},
         }) {
        // There is no configuration in the folder yet, and that gives status 2 as well. The exact
        // text is what shows that the command line was refused first. Note "--account 001",
        // refused for its three digits though its value is in range, and "dele 1 0", where one bad
        // number refuses the good one too.
        SCOPED_TRACE(args);
        EXPECT_EQ(Tool(kPop3 + " " + args), 2);
        EXPECT_EQ(err, "nostrel-pop3: " + says + " (see --help)\n");
    }
    // Help and version win over anything else on the line.
    for (const char* args : {"-h", "frobnicate --help", "count 3 --version"}) {
        // The second and third lines would each be a usage error without the option at their end,
        // so the search for help and version cannot stop at the first problem.
        SCOPED_TRACE(args);
        EXPECT_EQ(Tool(kPop3 + " " + args), 0) << err;
        EXPECT_TRUE(out.starts_with("usage: nostrel-pop3") || out.starts_with("nostrel-pop3 " NOSTREL_VERSION "\n"))
            << out;
    }
}

// The check of a Base64 input goes through it in blocks of 32 bytes and
// then byte by byte: a stray byte or a missing character is found at either
// edge of a block and in the rest, and line ends are not counted as text.
TEST_F(Tools, CodeChecksEveryByteOfALongBase64Input)
{
    // The lines end in CR LF and LF in turn, so two of them take 10 + 9 = 19 bytes and all forty
    // take 380. Line ends thus fall at changing places within the blocks of 32.
    std::string lines;
    for (int i = 0; i < 40; ++i)
        lines += i % 2 ? "YWJjZGVm\n" : "YWJjZGVm\r\n";
    const std::string notBase64 = "nostrel-code: invalid input: a character that is not Base64\n";
    const std::string cutShort = "nostrel-code: invalid input: a line that ends inside a group of four\n";
    // The first row puts the Y back that was there and shows that the unchanged input is good.
    // Bytes 31 and 32 lie on both sides of the first block edge, and 63 ends the second block. The
    // last full block ends at 352, so size - 2 = 378, the last character of the last line, is in
    // the rest. \x80 is a byte that is negative where char is signed.
    const struct {
        std::size_t at;
        std::string with; // what replaces the byte at `at`
        std::string err;
    } cases[] = {
        {0, "Y", ""},         {0, "!", notBase64},
        {31, "!", notBase64}, {32, "\x80", notBase64},
        {63, "-", notBase64}, {lines.size() - 2, " ", notBase64},
        {33, "", cutShort},   {lines.size() - 3, "", cutShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.at) + " " + c.with);
        std::string input = lines;
        // An empty replacement takes the byte out: without byte 33 its line has seven characters,
        // one full group and three left over.
        input.replace(c.at, 1, c.with);
        EXPECT_EQ(Tool(kCode + " decode", input), c.err.empty() ? 0 : 1);
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(Tools, CodeFramesUuTextAndRefusesWhatItCannotDecode)
{
    // 5000 bytes need many uu lines and a short last one, as a full line carries 45 bytes: 111
    // full lines and one with 5.
    const std::string payload = BinaryPayload(5000, 5);
    std::ofstream(dir / "data.bin", std::ios::binary) << payload;
    ASSERT_EQ(Tool(kCode + " encode --uu data.bin data.uu"), 0) << err;
    // The first line carries a fixed mode and the name of the input file, and a line with a lone
    // backquote, for zero bytes, stands before the end.
    EXPECT_TRUE(Slurp(dir / "data.uu").starts_with("begin 644 data.bin\n"));
    EXPECT_TRUE(Slurp(dir / "data.uu").ends_with("`\nend\n"));
    ASSERT_EQ(Tool("uudecode -o copy.bin data.uu"), 0) << "sharutils reads it: " << err;
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both binary strings when they
    // differ.
    EXPECT_TRUE(Slurp(dir / "copy.bin") == payload);
    ASSERT_EQ(Tool(kCode + " decode --uu data.uu"), 0);
    EXPECT_TRUE(out == payload);

    // "YQ" has only Base64 characters but stops after two of a group of four without padding; it
    // is refused and not decoded to what it could mean.
    for (const auto& [args, input] : std::vector<std::pair<std::string, std::string>>{
             {"decode", "not base64!\n"}, {"decode", "YQ\n"}, {"decode --uu", "this is prose\n"}}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(Tool(kCode + " " + args, input), 1);
        EXPECT_NE(err.find("invalid input"), std::string::npos) << err;
    }
    // Padding ends a line's text, yet another line may follow; here it is the last line that is
    // padded, and the two decode to "abc" and "a".
    EXPECT_EQ(Tool(kCode + " decode", "YWJj\nYQ==\n"), 0);
    EXPECT_EQ(out, "abca");
    EXPECT_EQ(Tool(kCode + " decode", "YQ==YWJj"), 1) << "text joined after padding is refused, not dropped";
    EXPECT_NE(err.find("after the padding"), std::string::npos) << err;
    // A file decoded up to bad input is not left behind.
    std::string uuText;
    // Each of these lines is complete: # is the length 3 (35 - 32) and 86)C decodes to "abc".
    // Fifty thousand of them make 150000 good bytes before the prose.
    for (int i = 0; i < 50000; ++i)
        uuText += "#86)C\n";
    for (const auto& [args, input] : std::vector<std::pair<std::string, std::string>>{
             {"decode - half.bin", Base64Lines(BinaryPayload(200000, 2)) + "!\n"},
             {"decode --uu - half.bin", uuText + "this is prose\n"}}) {
        // The bad text comes only after a long good part, so the output may well have been begun
        // by then. That the file is gone shows that the tool removes it on failure, or gives it
        // its name only at the end.
        SCOPED_TRACE(args);
        EXPECT_EQ(Tool(kCode + " " + args, input), 1);
        EXPECT_NE(err.find("invalid input"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir / "half.bin"));
    }
    // Standard input and output, by default or as "-"; the last coding named wins.
    for (const auto& [args, coded] : std::vector<std::pair<std::string, std::string>>{
             {"encode", "YWJj\n"},
             {"encode --crlf - -", "YWJj\r\n"},
             {"encode --uu", "begin 644 -\n#86)C\n`\nend\n"},
             {"encode --uu --crlf -", "begin 644 -\r\n#86)C\r\n`\r\nend\r\n"},
             {"encode --uu --base64", "YWJj\n"},
         }) {
        // With no coding named the tool writes Base64. When standard input is encoded as uu there
        // is no file name, and "-" takes its place in the first line. --crlf applies to the
        // framing lines as well as to the data.
        SCOPED_TRACE(args);
        EXPECT_EQ(Tool(kCode + " " + args, "abc"), 0) << err;
        EXPECT_EQ(out, coded);
    }
    EXPECT_EQ(Tool(kCode + " decode - copy.txt", "YWJj\n"), 0) << err;
    EXPECT_EQ(Slurp(dir / "copy.txt"), "abc");
    // Kept from the good run above, to be compared after a run that names the same OUT with a
    // missing IN. For the file to survive, IN has to be opened before OUT is truncated.
    const std::string uu = Slurp(dir / "data.uu");
    EXPECT_EQ(Tool(kCode + " encode missing.bin data.uu"), 1);
    EXPECT_TRUE(err.starts_with("nostrel-code: Cannot open file \"missing.bin\"")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(Slurp(dir / "data.uu") == uu) << "OUT is not emptied for an IN that is not there";

    // OUT the same file as IN would be emptied before it is read.
    EXPECT_EQ(Tool(kCode + " encode data.bin ./data.bin"), 1);
    // The two names differ as text, data.bin and ./data.bin, so comparing the arguments would not
    // find this; the tool has to compare the files they lead to.
    EXPECT_NE(err.find("same file"), std::string::npos);
    EXPECT_TRUE(Slurp(dir / "data.bin") == payload);

    EXPECT_EQ(Tool(kCode + " encode data.bin >/dev/full"), 1);
    EXPECT_NE(err.find("cannot write"), std::string::npos);
    // 4 MiB is far more than a pipe holds, so the tool is still writing when head has taken its
    // one byte and gone.
    std::ofstream(dir / "big.bin", std::ios::binary) << BinaryPayload(4 << 20);
    // The shell reports the status of the last command in a pipeline, here head's, so the tool's
    // own is written to a file inside the braces. A 1 there means that it handled the failed write
    // and was not killed by SIGPIPE.
    Tool("{ " + kCode + " encode big.bin; echo $? >status; } | head -c 1 >/dev/null");
    EXPECT_EQ(Slurp(dir / "status"), "1\n") << "a closed pipe";
}

TEST_F(Tools, ConfigCodIsPrivateFromItsFirstByteAndNeverWrittenThroughALink)
{
    std::ofstream(dir / "Config.ini") << "Host01=h\nPort01=110\nLogin01=l\nPassword01=p\n";
    // With a umask of 000 nothing is taken off the mode a file is created with, so the 0600 found
    // below has to come from the tool. The word is given twice because the tool asks for it a
    // second time.
    ASSERT_EQ(Tool("umask 000; " + kCod, "w0rd\nw0rd\n"), 0) << err;
    struct stat info {};
    ASSERT_EQ(::stat((dir / "Config.cod").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The good file of the first half has to go, or the link could not be made under its name.
    fs::remove(dir / "Config.cod");
    std::ofstream(dir / "elsewhere") << "precious";
    fs::create_symlink(dir / "elsewhere", dir / "Config.cod");
    // The tool refuses and does not replace the link: the target keeps its text and the link is
    // still a link afterwards.
    EXPECT_EQ(Tool(kCod, "w0rd\nw0rd\n"), 1);
    EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
    EXPECT_EQ(Slurp(dir / "elsewhere"), "precious");
    EXPECT_TRUE(fs::is_symlink(dir / "Config.cod"));
}

// Shares one Dovecot and its mail among the tests of a suite, as starting it for each test would
// be slow. Mailboxes therefore keep what an earlier test did to them: a test that deletes mail
// needs a mailbox of its own.
class Pop3Tool : public Tools {
protected:
    // Runs once per suite, and a derived fixture inherits it, so Pop3ToolModes starts a server of
    // its own with the same mail.
    static void SetUpTestSuite()
    {
        // Users "ann" and "box", and one of each per security mode ("ann-tls"),
        // on a Dovecot whose plain port offers STLS.
        std::vector<MailUser> users;
        // The suffixes have to match the names in kSecurityModes, because Pop3ToolModes builds its
        // logins from those. "ann" starts with three messages and "box" with none.
        for (const std::string suffix : {"", "-none", "-starttls", "-tls", "-absent"}) {
            users.push_back({"ann" + suffix, "pw", 3});
            users.push_back({"box" + suffix, "pw", 0});
        }
        users.push_back({"shapes", "pw", 0});
        server = std::make_unique<Dovecot>(users, "", &TestCertificates::Get().good);
        payload = new std::string(BinaryPayload(100000, 21));
        // Each box gets two messages: the first has escape sequences in its subject and text and
        // the payload as its attachment, the second is a single text body in Base64.
        for (const auto& user : users) {
            if (!user.name.starts_with("box"))
                continue;
            server->DeliverRaw(user.name, Multipart({{"Content-Type: text/plain\r\n", "Hello \x1b[31mred\r\n"},
                                                     {"Content-Type: application/octet-stream; name=\"p.bin\"\r\n"
                                                      "Content-Transfer-Encoding: base64\r\n",
                                                      Base64Lines(*payload)}},
                                                    "with \x1b]0;title\x07 controls"));
            server->DeliverRaw(user.name,
                               "Subject: coded\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Transfer-Encoding: base64\r\n\r\n" +
                                   Base64Lines("caf\xc3\xa9\r\nsecond line\r\n"));
        }
        // The everyday shapes, one message each, in the order of their names.
        shapes = std::make_unique<TempFolder>("nostrel-tool-shapes");
        const std::string write =
            "/usr/bin/python3 '" NOSTREL_SOURCE_DIR "/tests/support/mail_shapes.py' '" + shapes->Path().string() + "'";
        // The script writes a message and the reading expected of it for each shape. An ASSERT
        // here leaves the function at once, so nothing is delivered when the script fails.
        ASSERT_EQ(std::system(write.c_str()), 0);
        for (const auto& entry : fs::directory_iterator(shapes->Path()))
            if (entry.path().extension() == ".eml")
                shapeNames.push_back(entry.path().stem().string());
        // A directory is listed in no set order. Sorting before the delivery makes shapeNames[i]
        // message i + 1 of the mailbox, which the tests rely on to find the JSON that belongs to a
        // number.
        std::sort(shapeNames.begin(), shapeNames.end());
        for (const auto& name : shapeNames) {
            std::ifstream in(shapes->Path() / (name + ".eml"), std::ios::binary);
            server->DeliverRaw("shapes", std::string(std::istreambuf_iterator<char>(in), {}));
        }
    }
    static void TearDownTestSuite()
    {
        // The members are static and outlive the fixture objects, so they are released here;
        // payload is a plain pointer and needs its own delete.
        server.reset();
        delete payload;
        shapes.reset();
    }
    // Account 01; plaintext unless a security setting is given ("" writes
    // no Security line).
    void Account(const std::string& user, std::uint16_t port, const std::string& security = "none")
    {
        // Opening the file truncates it, so a second call within a test replaces the account.
        std::ofstream(dir / "Config.ini")
            << "Host01=127.0.0.1\nPort01=" << port << "\nLogin01=" << user << "\nPassword01=pw\n"
            << SecurityLine(1, security);
    }
    static std::unique_ptr<Dovecot> server;
    static std::string* payload;
    static std::unique_ptr<TempFolder> shapes; // NAME.eml and what Python's email reads from it, NAME.json
    static std::vector<std::string> shapeNames;
};
std::unique_ptr<Dovecot> Pop3Tool::server;
std::string* Pop3Tool::payload;
std::unique_ptr<TempFolder> Pop3Tool::shapes;
std::vector<std::string> Pop3Tool::shapeNames;

// The commands that run in every security mode, each on its own mailboxes.
class Pop3ToolModes : public Pop3Tool, public ::testing::WithParamInterface<SecurityMode> {
protected:
    // Hides the base's Account, so that a test in this suite names only the user, while the
    // parameter decides on the mailbox, the port and the Security line.
    void Account(const std::string& user)
    {
        const SecurityMode& mode = GetParam();
        Pop3Tool::Account(user + "-" + mode.name, mode.tlsPort ? server->TlsPort() : server->Port(), mode.setting);
    }
};
// Each test below runs once per mode. Since the mode is part of the login, messages deleted in one
// run are still there in the next.
INSTANTIATE_TEST_SUITE_P(Security, Pop3ToolModes, ::testing::ValuesIn(kSecurityModes), SecurityModeName());

// The reading commands come first and the deletions last, because the counts and numbers checked
// at the start depend on all three messages being there.
TEST_P(Pop3ToolModes, CountListUidlSummaryAndDelete)
{
    Account("ann");
    ASSERT_EQ(Tool(kPop3 + " count"), 0) << err;
    EXPECT_TRUE(out.starts_with("3 messages, ")) << out;
    ASSERT_EQ(Tool(kPop3 + " --json count"), 0);
    // Only the start of the line is compared, as the sizes depend on the header lines that
    // delivery adds.
    EXPECT_TRUE(out.starts_with("{\"count\":3,\"bytes\":")) << out;
    ASSERT_EQ(Tool(kPop3 + " list"), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
    EXPECT_TRUE(out.starts_with("1 ")) << out;
    ASSERT_EQ(Tool(kPop3 + " --json list"), 0);
    EXPECT_TRUE(out.starts_with("[{\"msg\":1,\"size\":")) << out;
    ASSERT_EQ(Tool(kPop3 + " --json uidl"), 0);
    EXPECT_TRUE(out.starts_with("[{\"msg\":1,\"uid\":\"")) << out;
    ASSERT_EQ(Tool(kPop3 + " --json summary 2"), 0);
    EXPECT_NE(out.find("\"subject\":\"message 2\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"from\":\"sender@example.org\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"header\":[\"From: sender@example.org\""), std::string::npos) << out;
    ASSERT_EQ(Tool(kPop3 + " summary 2"), 0);
    EXPECT_NE(out.find("Subject: message 2\n"), std::string::npos) << out;

    // Message 1 exists and could have been deleted before 9 was refused. The count after it runs
    // in a new session and would show 2 if that deletion had been carried out.
    EXPECT_EQ(Tool(kPop3 + " dele 1 9"), 1) << "no message 9: nothing is deleted";
    EXPECT_EQ(err.find("-ERR") != std::string::npos, true) << err;
    ASSERT_EQ(Tool(kPop3 + " count"), 0);
    EXPECT_TRUE(out.starts_with("3 messages")) << out;
    // Messages 1 and 3 of the three go, so the last count finds one, and the tool has to use the
    // singular for it.
    ASSERT_EQ(Tool(kPop3 + " --json dele 1 3"), 0) << err;
    EXPECT_EQ(out, "{\"deleted\":[1,3]}\n");
    ASSERT_EQ(Tool(kPop3 + " --account 01 count"), 0);
    EXPECT_TRUE(out.starts_with("1 message,")) << out;
}

TEST_P(Pop3ToolModes, ClassicRetrievalSavesOnlyTheAttachmentsAndEscapesServerText)
{
    // The order of the three retrievals matters: the last one deletes message 1, after which a new
    // session would know message 2 as number 1.
    Account("box");
    fs::create_directory(dir / "saved");
    ASSERT_EQ(Tool(kPop3 + " --json retr 1 --save saved --classic"), 0) << err;
    EXPECT_NE(out.find("\"subject\":\"with \\u001b]0;title\\u0007 controls\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"body\":[\"Hello \\u001b[31mred\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"content_type\":\"multipart/mixed; boundary=\\\"=_b0und\\\"\""), std::string::npos) << out;
    // The size is that of the decoded file, not of its longer Base64 text, and the path is the
    // folder as it was given on the command line with the name after it.
    EXPECT_NE(out.find("\"attachments\":[{\"name\":\"p.bin\",\"path\":\"saved/p.bin\",\"bytes\":100000}]"),
              std::string::npos)
        << out;
    // Listing the folder, and not just asking for p.bin, would also show a temporary file that was
    // left behind.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir / "saved"))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"p.bin"}) << "no temporary file stays";
    EXPECT_TRUE(Slurp(dir / "saved/p.bin") == *payload);

    // A Base64 text body is the text, not a file.
    ASSERT_EQ(Tool(kPop3 + " --json retr 2 --save saved --classic"), 0) << err;
    EXPECT_NE(out.find("\"body\":[\"caf\xc3\xa9\",\"second line\"],\"attachments\":[]"), std::string::npos) << out;
    // The folder is the one used for message 1, so the check is for this one name and not for an
    // empty folder.
    EXPECT_FALSE(fs::exists(dir / "saved/text.tmp"));

    // p.bin is there from the first retrieval, so the same attachment is saved as p_1.bin and the
    // older file is not overwritten.
    ASSERT_EQ(Tool(kPop3 + " retr 1 --save saved --delete --classic"), 0) << err;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no raw escape reaches the terminal";
    EXPECT_NE(out.find("Subject: with \\x1B]0;title\\x07 controls\n"), std::string::npos) << out;
    EXPECT_NE(out.find("saved saved/p_1.bin\n"), std::string::npos) << out;
    // The box held two messages, and the retrieval with --delete removed one.
    ASSERT_EQ(Tool(kPop3 + " count"), 0);
    EXPECT_TRUE(out.starts_with("1 message,")) << out;
}

TEST_F(Pop3Tool, FailuresSayWhatWentWrongOnOneLine)
{
    EXPECT_EQ(Tool(kPop3 + " count"), 2) << "no configuration";
    EXPECT_NE(err.find("no Config.cod or Config.ini"), std::string::npos) << err;
    // A host alone is not enough for an account. This is status 2, like a missing file, while a
    // refusal by the server gives 1.
    std::ofstream(dir / "Config.ini") << "Host01=127.0.0.1\n";
    EXPECT_EQ(Tool(kPop3 + " count"), 2) << "an incomplete account";

    std::ofstream(dir / "Config.ini") << "Host01=127.0.0.1\nPort01=" << server->Port()
                                      << "\nLogin01=ann\nPassword01=wrong\n";
    EXPECT_EQ(Tool(kPop3 + " count"), 1);
    // The line gives the server and port and the server's own words, so that a wrong password can
    // be told from a wrong server.
    EXPECT_TRUE(
        err.starts_with("nostrel-pop3: 127.0.0.1:" + std::to_string(server->Port()) + " refused the login: -ERR"))
        << err;
    EXPECT_TRUE(err.ends_with("; check Login01 and Password01\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // The greeting, then one reply per command: the login and the mailbox's state go well, and the
    // fourth command, the one for the summary, is refused with text that would clear a terminal.
    Dialogue hostile("+OK\r\n", {"+OK\r\n", "+OK\r\n", "+OK 1 1\r\n", "-ERR \x1b[2J\x1b[1;1Hall fine\r\n", "+OK\r\n"});
    Account("ann", hostile.Port());
    EXPECT_EQ(Tool(kPop3 + " summary 1"), 1);
    // Compared as a whole, so the escaped text is all that reaches standard error, on one line.
    EXPECT_EQ(err, "nostrel-pop3: 127.0.0.1:" + std::to_string(hostile.Port()) +
                       " refused: -ERR \\x1B[2J\\x1B[1;1Hall fine\n");

    Account("ann", ClosedPort());
    EXPECT_EQ(Tool(kPop3 + " list"), 1);
    EXPECT_NE(err.find(" refused the connection (10061:Connection refused)"), std::string::npos) << err;
}

TEST_F(Tools, Pop3ConfigurationErrorsNameTheFileAndTheAccount)
{
    struct Case {
        const char* why;
        std::string file; // "Config.ini", "Config.cod" or none
        std::string text;
        std::string args;
        std::string input;
        std::string says; // the start of the one line on standard error
    };
    const std::string complete = "Host01=h\nPort01=110\nLogin01=l\nPassword01=p\n";
    for (const Case& c : std::vector<Case>{
             {"no file", "", "", "count", "",
              "nostrel-pop3: no Config.cod or Config.ini in . or " + dir.string() +
                  "/.config/nostrel; add an account with: nostrel-accounts set 01 Host="},
             {"no file in --folder", "", "", "--folder nowhere count", "",
              "nostrel-pop3: no Config.cod or Config.ini in nowhere; add an account with: "},
             {"an incomplete account", "Config.ini", "Host01=h\n", "count", "",
              "nostrel-pop3: account 01 in ./Config.ini lacks a host, port, login or password\n"},
             {"an account the file does not give", "Config.ini", complete, "--account 2 count", "",
              "nostrel-pop3: account 02 in ./Config.ini lacks a host, port, login or password\n"},
             {"a line that stops the load", "Config.ini", "Host01=h\nPort01=abc\n", "count", "",
              "nostrel-pop3: ./Config.ini: line 2: "},
             {"an account's own problem", "Config.ini", complete + "Security01=bogus\n", "count", "",
              "nostrel-pop3: ./Config.ini: line 5: "},
             {"the file's text escaped", "Config.ini", "Port01=\x1b[2J\n", "count", "",
              "nostrel-pop3: ./Config.ini: line 1: the port '\\x1B[2J'"},
             {"no secret word", "Config.cod", "00", "count", "\n",
              "nostrel-pop3: no secret word given for ./Config.cod\n"},
         }) {
        SCOPED_TRACE(c.why);
        // Both names are removed, since a file from the row before would be found in a row that
        // wants none or the other one.
        fs::remove(dir / "Config.ini");
        fs::remove(dir / "Config.cod");
        if (!c.file.empty())
            std::ofstream(dir / c.file, std::ios::binary) << c.text;
        // Each of these is found before a server is needed, with status 2. In the last row the
        // empty word ends the run, so what the file contains does not matter.
        EXPECT_EQ(Tool(kPop3 + " " + c.args, c.input), 2);
        EXPECT_TRUE(err.starts_with(c.says)) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(out.empty()) << out;
    }
}

TEST_F(Pop3Tool, ARetrievalIsDeletedOnlyOnceItsTextIsWrittenOut)
{
    struct Case {
        const char* reading;
        std::string redirect;
        int status;
        std::vector<std::string> afterRetr; // what the tool sends after RETR
    };
    // Both ways of reading are tried, each with an output that takes the text and one that refuses
    // it. Only the first may be followed by DELE, because a message deleted after a failed write
    // would be lost.
    const Case cases[] = {
        {" --classic", ">/dev/null", 0, {"DELE 1\r\n", "QUIT\r\n"}},
        {" --classic", ">/dev/full", 1, {"QUIT\r\n"}},
        {"", ">/dev/null", 0, {"DELE 1\r\n", "QUIT\r\n"}},
        {"", ">/dev/full", 1, {"QUIT\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reading + c.redirect);
        // The replies answer by position and not by command: when the write failed, QUIT comes
        // where DELE would have been and gets "+OK marked", which serves as well.
        Dialogue peer("+OK\r\n", {"+OK\r\n", "+OK\r\n", "+OK 1 30\r\n", "+OK 1 30\r\n",
                                  "+OK\r\nSubject: s\r\n\r\nbody\r\n.\r\n", "+OK marked\r\n", "+OK bye\r\n"});
        Account("ann", peer.Port());
        EXPECT_EQ(Tool(kPop3 + " retr 1 --delete" + c.reading + " " + c.redirect), c.status) << err;
        if (c.status != 0) {
            EXPECT_EQ(err, "nostrel-pop3: cannot write the output: No space left on device\n");
        }
        auto sent = peer.Sent();
        // Guards the range below: begin() + 5 is valid only if five commands were sent. The three
        // before LIST are the login and the mailbox's state.
        ASSERT_GE(sent.size(), 5u);
        EXPECT_EQ(sent[3], "LIST 1\r\n");
        EXPECT_EQ(sent[4], "RETR 1\r\n");
        EXPECT_EQ(std::vector<std::string>(sent.begin() + 5, sent.end()), c.afterRetr);
    }
}

TEST_F(Pop3Tool, TheMailReadingEscapesTheMessagesText)
{
    // The escapes in the headers travel as encoded words, so no control byte is in the raw lines:
    // =1B turns into one only on decoding. The escaping has to come after that step. The
    // underscore in "=07_hi" decodes to a space.
    const std::string message =
        "Subject: =?UTF-8?Q?=1B]0;title=07_hi?=\r\nFrom: =?UTF-8?Q?=1B[2J?= <a@example.org>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nHello \x1b[31mred\r\n--b\r\n"
        "Content-Type: application/octet-stream; name=\"=?UTF-8?Q?a=1B[1mb.bin?=\"\r\n\r\n"
        "x\r\n--b--\r\n";
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        Dialogue peer("+OK\r\n", {"+OK\r\n", "+OK\r\n", "+OK 1 30\r\n", "+OK 1 30\r\n", "+OK\r\n" + message + ".\r\n",
                                  "+OK bye\r\n"});
        Account("ann", peer.Port());
        ASSERT_EQ(Tool(kPop3 + (json ? " --json" : "") + " retr 1"), 0) << err;
        // This holds for the whole output, so a field that is not checked by name below is covered
        // too.
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
        if (json) {
            EXPECT_NE(out.find("\"subject\":\"\\u001b]0;title\\u0007 hi\""), std::string::npos) << out;
            EXPECT_NE(out.find("\"body\":[\"Hello \\u001b[31mred\"]"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("Subject: \\x1B]0;title\\x07 hi\n"), std::string::npos) << out;
            EXPECT_NE(out.find("Hello \\x1B[31mred\n"), std::string::npos) << out;
        }
        EXPECT_NE(out.find("a_[1mb.bin"), std::string::npos) << "a control in a name is replaced: " << out;
    }
}

TEST_F(Pop3Tool, AMessageBeyondTheSizeListAnnouncedIsCutOff)
{
    // The attachment alone is far above the 1000 bytes that the LIST reply below gives for the
    // message.
    const std::string message = Multipart({{"", "text\r\n"},
                                           {"Content-Type: application/octet-stream; name=\"big.bin\"\r\n"
                                            "Content-Transfer-Encoding: base64\r\n",
                                            Base64Lines(BinaryPayload(200000))}});
    fs::create_directory(dir / "saved");
    for (const char* reading : {" --classic", ""}) {
        SCOPED_TRACE(reading);
        Dialogue peer("+OK\r\n",
                      {"+OK\r\n", "+OK\r\n", "+OK 1 1000\r\n", "+OK 1 1000\r\n", "+OK\r\n" + OnTheWire(message)});
        Account("ann", peer.Port());
        EXPECT_EQ(Tool(kPop3 + " retr 1 --save saved --delete" + reading), 1);
        // The text is compared only up to the number of bytes received, which depends on where the
        // cut falls.
        EXPECT_TRUE(
            err.starts_with("nostrel-pop3: Message 1 goes on beyond the 1000 bytes LIST announced: cut off after "))
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // The part had been begun when the cut came, so an empty folder shows that no piece of it
        // was kept; and although --delete was given, the message stays on the server.
        EXPECT_TRUE(fs::is_empty(dir / "saved"));
        for (const auto& line : peer.Sent())
            EXPECT_FALSE(line.starts_with("DELE")) << line;
    }
    // A missing folder gives status 2, like a wrong command line, and is not created.
    EXPECT_EQ(Tool(kPop3 + " retr 1 --save missing"), 2);
    EXPECT_TRUE(err.starts_with("nostrel-pop3: the folder missing does not exist")) << err;
}

TEST_F(Pop3Tool, ASummaryWithoutABlankLineShowsOnlyTheHeader)
{
    // The tool asks for the header before the size: the fourth reply has the header lines, the
    // fifth is LIST's. The header ends at the dot with no empty line before it.
    Dialogue peer("+OK\r\n", {"+OK\r\n", "+OK\r\n", "+OK 1 30\r\n", "+OK\r\nSubject: s\r\nFrom: a\r\n.\r\n",
                              "+OK 1 30\r\n", "+OK bye\r\n"});
    Account("ann", peer.Port());
    ASSERT_EQ(Tool(kPop3 + " --json summary 1"), 0) << err;
    // The bracket and brace right after the list show that neither an empty line nor anything of a
    // body was added to it.
    EXPECT_NE(out.find("\"header\":[\"Subject: s\",\"From: a\"]}"), std::string::npos) << out;
}

TEST_F(Tools, ASignalAtTheSecretWordPromptGivesTheTerminalItsEchoBack)
{
    std::ofstream(dir / "Config.ini") << "Host01=h\nPort01=110\nLogin01=l\nPassword01=p\n";
    // The tool under test asks for a word only when it reads a Config.cod, so one is made first.
    ASSERT_EQ(Tool(kCod, "k\nk\n"), 0) << err;
    // A terminal of its own (a pseudo-terminal); Ctrl-C once the prompt shows.
    const std::string script =
        "import os, pty, signal, sys, termios, time\n"
        "pid, fd = pty.fork()\n"
        "if pid == 0:\n"
        "    os.execv(sys.argv[1], [sys.argv[1], 'count'])\n"
        "seen = b''\n"
        "deadline = time.time() + 10\n"
        "while b'Secret word' not in seen and time.time() < deadline:\n"
        "    seen += os.read(fd, 100)\n"
        "echo_off = not termios.tcgetattr(fd)[3] & termios.ECHO\n"
        "os.kill(pid, signal.SIGINT)\n"
        "os.waitpid(pid, 0)\n"
        "echo_on = bool(termios.tcgetattr(fd)[3] & termios.ECHO)\n"
        "print('prompt' if b'Secret word' in seen else 'no prompt', echo_off, echo_on)\n";
    // The script reads the terminal's settings from its own end of the pseudo-terminal, which
    // still works after the tool is gone. It waits for the prompt before it looks, as the echo is
    // on until the tool has turned it off.
    std::ofstream(dir / "ask.py") << script;
    // The quoted path of the tool becomes sys.argv[1] of the script, which runs it in the child
    // with the argument count.
    ASSERT_EQ(Tool("/usr/bin/python3 ask.py " + kPop3), 0) << err;
    EXPECT_EQ(out, "prompt True True\n") << "echo off while asking, on again after the signal";
}

TEST_F(Pop3Tool, AnInterruptedRetrievalLeavesNoFile)
{
    // The server stops in the middle of an attachment and waits.
    const std::string message = Multipart({{"", "text\r\n"},
                                           {"Content-Type: application/octet-stream; name=\"half.bin\"\r\n"
                                            "Content-Transfer-Encoding: base64\r\n",
                                            Base64Lines(BinaryPayload(20000))}});
    // The size announced, 30000, is above what is sent, so the tool does not cut the message off
    // but waits for the rest. The reply has no final dot and is the last one in the script.
    Dialogue stalling("+OK\r\n", {"+OK\r\n", "+OK\r\n", "+OK 1 1\r\n", "+OK 1 30000\r\n",
                                  "+OK\r\n" + message.substr(0, message.size() / 2)});
    Account("ann", stalling.Port());
    fs::create_directory(dir / "saved");
    // Ctrl-C once the part's temporary file is there, polled for: the tool
    // says nothing when it has made it.
    EXPECT_EQ(Tool(kPop3 + " retr 1 --save saved --classic & pid=$!; for i in $(seq 200); do "
                           "ls saved | grep -q . && break; sleep 0.05; done; kill -INT $pid; wait $pid"),
              1);
    // A shell without job control starts background jobs with SIGINT ignored, so the tool has to
    // set its own handler even then for this line to appear.
    EXPECT_EQ(err, "nostrel-pop3: interrupted\n");
    EXPECT_TRUE(fs::is_empty(dir / "saved"));
}

TEST_F(Pop3Tool, ASignalEndsARetrievalWhoseLinesNeverStop)
{
    // After RETR the server sends attachment lines until the client goes;
    // once the first of them are out it leaves a mark in the folder.
    std::atomic<bool> deleteSent{false};
    const fs::path flowing = dir / "flowing";
    ScriptedServer endless([&deleteSent, flowing](Peer& p) {
        p.Send("+OK\r\n");
        // With two thousand million bytes announced, the limit on a message's size cannot be what
        // ends the retrieval. An empty line read here means that the client has gone.
        for (const char* reply : {"+OK\r\n", "+OK\r\n", "+OK 1 2000000000\r\n", "+OK 1 2000000000\r\n"}) {
            if (p.ReadLine().empty())
                return;
            p.Send(reply);
        }
        if (p.ReadLine().empty())
            return;
        std::string lines =
            "+OK\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n\r\ntext\r\n--b\r\n"
            "Content-Type: application/octet-stream; name=\"endless.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n";
        // 76 characters are 19 whole groups of four, so the Base64 stays valid however many of
        // these lines follow one another.
        const std::string line = std::string(76, 'A') + "\r\n";
        for (int i = 0; i < 800; ++i)
            lines += line;
        p.Send(lines);
        std::ofstream(flowing) << "lines are on their way";
        // Starts at the first attachment line and holds the 800 lines of 78 bytes, 62400 in all;
        // sent again and again it continues the attachment without a break.
        const std::string chunk = lines.substr(lines.find(line));
        // Runs until send fails because the client has closed. MSG_NOSIGNAL turns that into an
        // error; SIGPIPE would end the whole test program.
        while (::send(p.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        if (p.ReadToEnd().find("DELE") != std::string::npos)
            deleteSent = true;
    });
    Account("ann", endless.Port());
    fs::create_directory(dir / "saved");
    for (const char* reading : {" --classic", ""}) {
        for (const char* signal : {"TERM", "INT"}) {
            SCOPED_TRACE(std::string(reading) + " " + signal);
            // The mark of the round before would let the shell send the signal at once, before
            // this retrieval has begun.
            fs::remove(flowing);
            // The mark is polled for: it is written by the server's thread, and
            // the tool, a process of its own, runs under a shell here.
            EXPECT_EQ(Tool(kPop3 + " retr 1 --save saved --delete" + reading +
                           " & pid=$!; for i in $(seq 200); do test -e flowing && break; sleep 0.05; done; kill -" +
                           signal +
                           " $pid; for i in $(seq 200); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done; "
                           "kill -KILL $pid 2>/dev/null; wait $pid"),
                      1);
            // If the tool had ignored the signal, the KILL after about ten seconds would have
            // ended it, with another status and without this message.
            EXPECT_EQ(err, "nostrel-pop3: interrupted\n");
            EXPECT_TRUE(fs::is_empty(dir / "saved"));
        }
    }
    EXPECT_FALSE(deleteSent);
}

TEST_F(Pop3Tool, TheAccountComesFromConfigCodAsTheWindowReadsIt)
{
    Account("ann", server->Port());
    ASSERT_EQ(Tool(kCod, "k3y\nk3y\n"), 0) << err;
    // With the plain file gone, the account can come only from Config.cod, so a good count proves
    // that it was read with the word from standard input.
    fs::remove(dir / "Config.ini");
    ASSERT_EQ(Tool(kPop3 + " --folder '" + dir.string() + "' --json count", "k3y\n"), 0) << err;
    EXPECT_TRUE(out.starts_with("{\"count\":")) << out;
    EXPECT_EQ(Tool(kPop3 + " count", "\n"), 2) << "an empty secret word";
}

// Everyday mail through a real Dovecot, read as Python's email reads the same
// bytes; nothing is written without --save.
TEST_F(Pop3Tool, RetrieveReadsEverydayMailAsAMailProgramDoes)
{
    Account("shapes", server->Port());
    ASSERT_FALSE(shapeNames.empty());
    for (std::size_t i = 0; i < shapeNames.size(); ++i) {
        const std::string& shape = shapeNames[i];
        SCOPED_TRACE(shape);
        // The expected reading comes from the JSON written beside the message, so the test
        // compares two independent readers of the same bytes.
        const QJsonObject expected =
            QJsonDocument::fromJson(QByteArray::fromStdString(Slurp(shapes->Path() / (shape + ".json")))).object();
        const std::string number = std::to_string(i + 1);
        const fs::path saved = dir / ("saved" + number);
        fs::create_directory(saved);
        // First without --save, while the folder is still empty, so that the count of files at the
        // end can show that this run wrote nothing.
        for (const bool save : {false, true}) {
            ASSERT_EQ(Tool(kPop3 + " --json retr " + number + (save ? " --save " + saved.filename().string() : "")), 0)
                << err;
            const QJsonObject got = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
            ASSERT_FALSE(got.isEmpty()) << out;
            EXPECT_EQ(got["msg"].toInt(), static_cast<int>(i + 1));
            EXPECT_EQ(got["from"], expected["from"]);
            EXPECT_EQ(got["subject"], expected["subject"]);
            EXPECT_EQ(got["content_type"], expected["content_type"]);
            EXPECT_EQ(got["body"], expected["body"]) << expected["body_note"].toString().toStdString();
            const QJsonArray attachments = got["attachments"].toArray();
            const QJsonArray wanted = expected["attachments"].toArray();
            ASSERT_EQ(attachments.size(), wanted.size()) << out;
            for (qsizetype a = 0; a < attachments.size(); ++a) {
                const QJsonObject one = attachments[a].toObject();
                const QJsonObject want = wanted[a].toObject();
                // The expected bytes are stored as Base64 because JSON strings cannot hold
                // arbitrary bytes; the sizes and files are compared with the decoded form.
                const std::string bytes = QByteArray::fromBase64(want["payload"].toString().toLatin1()).toStdString();
                EXPECT_EQ(one["name"], want["name"]);
                EXPECT_EQ(one["content_type"], want["content_type"]);
                EXPECT_EQ(one["bytes"].toInteger(), static_cast<qint64>(bytes.size()));
                // The name, type and size are reported without --save as well; only the path is
                // null then, and there is no file to compare.
                if (!save) {
                    EXPECT_TRUE(one["path"].isNull()) << out;
                    continue;
                }
                const std::string path = one["path"].toString().toStdString();
                // The attachment's expected name is used unchanged, so a name the tool altered, or
                // a number added to avoid an older file, would fail here.
                EXPECT_EQ(path, "saved" + number + "/" + want["name"].toString().toStdString());
                EXPECT_TRUE(Slurp(dir / path) == bytes) << path;
            }
            EXPECT_EQ(static_cast<qsizetype>(std::distance(fs::directory_iterator(saved), fs::directory_iterator())),
                      save ? wanted.size() : 0)
                << "only the attachments, and only with --save";
        }
    }
    // What is left after the save folders and the configuration are filtered out is counted. The
    // status is that of wc, so it is 0 even though grep reports failure when it lets no line
    // through.
    EXPECT_EQ(Tool("ls | grep -v -e '^saved' -e '^Config.ini$' | wc -l"), 0);
    EXPECT_EQ(out, "0\n") << "nothing written beside the folders given";
}

TEST_F(Pop3Tool, RetrieveShowsDecodedHeaderLinesTheBodyAndTheAttachments)
{
    Account("shapes", server->Port());
    // The message is found by its name, since its number changes whenever a shape is added that
    // sorts before it.
    const auto at = std::find(shapeNames.begin(), shapeNames.end(), "html_and_attachments_with_nested_alternative");
    ASSERT_NE(at, shapeNames.end());
    const std::string number = std::to_string(at - shapeNames.begin() + 1);
    ASSERT_EQ(Tool(kPop3 + " retr " + number), 0) << err;
    // The header lines are decoded to UTF-8, an empty line follows, and then the body begins.
    EXPECT_TRUE(
        out.starts_with("From: \"Dupont, J\xc3\xa9r\xc3\xb4me\" <jerome@example.org>\nSubject: Facture\n"
                        "Date: Fri, 25 Dec 2026 10:00:00 +0100\n\nVoici la facture"))
        << out;
    EXPECT_TRUE(
        out.ends_with("\nfin\n\n"
                      "attachment Rechnung M\xc3\xa4rz 2027.pdf (application/pdf, 768 bytes): not saved; use "
                      "--save DIR\n"
                      "attachment notes.txt (text/plain, 24 bytes): not saved; use --save DIR\n"))
        << out;
    fs::create_directory(dir / "in");
    // With a folder given, the line for an attachment says where it was saved and keeps the type
    // and the size.
    ASSERT_EQ(Tool(kPop3 + " retr " + number + " --save in"), 0) << err;
    EXPECT_NE(out.find("\nsaved in/Rechnung M\xc3\xa4rz 2027.pdf (application/pdf, 768 bytes)\n"), std::string::npos)
        << out;
}

} // namespace
