// The Base64/UU processor: the documented cases, the mended ones, round
// trips, and interoperability with coreutils, Python and sharutils.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "net/coding/UUProcessor.h"
#include "platform/Exceptions.h"
#include "platform/Stream.h"

namespace {

// Encodes bytes with a fresh coder and returns all that it wrote. Unlike Decode below, nothing
// rewinds the source after WriteString, so the expected texts rely on coder.Encode() reading from
// the start by itself. The default line break is CR LF; an empty one gives a single unbroken run
// of characters.
std::string Encode(const std::string& bytes, UUMethods method, const std::string& lineBreak = "\r\n")
{
    TMemoryStream in, out;
    in.WriteString(bytes);
    TNMUUProcessor coder(nullptr);
    coder.Method = method;
    coder.LineBreak = lineBreak;
    coder.SourceStream = &in;
    coder.TargetStream = &out;
    coder.Encode();
    return out.ToString();
}

// Decodes text with a fresh coder. The source has to be rewound first, because decoding begins at
// the stream's current position, as SourceIsLeftAfterTheLastLineRead shows.
std::string Decode(const std::string& text, UUMethods method)
{
    TMemoryStream in, out;
    in.WriteString(text);
    in.SetPosition(0);
    TNMUUProcessor coder(nullptr);
    coder.Method = method;
    coder.SourceStream = &in;
    coder.TargetStream = &out;
    coder.Decode();
    return out.ToString();
}

constexpr auto kMime = UUMethods::uuMime;
constexpr auto kUu = UUMethods::uuCode;

TEST(Tables, Alphabets)
{
    EXPECT_EQ(uu::UUTABLE[0], '`');
    EXPECT_EQ(uu::UUTABLE[1], '!');
    EXPECT_EQ(uu::UUTABLE[63], '_');
    EXPECT_EQ(uu::MimeTable[62], '+');
    // base64Table is indexed from '+', character 43, so the lookups subtract 43. 'z' is 122,
    // giving index 79 and value 51, the last of the lower case letters. '=' has its own value 64,
    // and a character within the range but off the alphabet, such as '[', gives 127.
    EXPECT_EQ(uu::base64Table['=' - 43], 64);
    EXPECT_EQ(uu::base64Table['[' - 43], 127);
    EXPECT_EQ(uu::base64Table['z' - 43], 51);
    // Zero has two spellings in uu text, '`' and space, and both must decode to 0. 'M' is 77, and
    // 77 - 32 = 45, the byte count of a full line.
    EXPECT_EQ(TNMUUProcessor::UuDEC('`'), 0);
    EXPECT_EQ(TNMUUProcessor::UuDEC(' '), 0);
    EXPECT_EQ(TNMUUProcessor::UuDEC('M'), 45);
}

TEST(Encoding, DocumentedLines)
{
    // The bytes of "abc" split into the 6-bit values 24, 22, 9 and 35. Base64 looks them up as Y,
    // W, J, j; uu adds 32 to each for 8, 6, ), C and puts the count 3 in front as '#'.
    EXPECT_EQ(Encode("abc", kMime), "YWJj\r\n");
    EXPECT_EQ(Encode("abc", kUu), "#86)C\r\n`\r\n");
    EXPECT_EQ(Encode("a", kMime), "YQ==\r\n");
    // A short last group is not filled up in uu: one byte gives the count '!' and just two
    // characters. The line with a zero count still closes the text, and for empty input it is the
    // whole output, while base64 then writes nothing.
    EXPECT_EQ(Encode("a", kUu), "!80\r\n`\r\n");
    EXPECT_EQ(Encode("", kMime), "");
    EXPECT_EQ(Encode("", kUu), "`\r\n");
    // A line holds 45 bytes, which make 60 base64 characters. The 46th byte therefore goes to a
    // second line, which starts at offset 62, after the CR LF.
    const std::string two = Encode(std::string(46, 'x'), kMime);
    EXPECT_EQ(two.substr(60, 2), "\r\n");
    EXPECT_EQ(two.substr(62), "eA==\r\n");
    EXPECT_EQ(Encode(std::string(45, 'x'), kUu)[0], 'M');
}

TEST(Encoding, EventsAndTargetPosition)
{
    TMemoryStream in, out;
    in.WriteString("hello");
    TNMUUProcessor coder(nullptr);
    coder.SourceStream = &in;
    coder.TargetStream = &out;
    std::vector<std::string> events;
    coder.OnBeginEncode = [&](TComponent*) { events.push_back("begin"); };
    // The handler reads the position at the moment the event fires. It expects 0 although text has
    // been written, so the target must already be rewound when OnEndEncode is called.
    coder.OnEndEncode = [&](TComponent*) { events.push_back("end " + std::to_string(out.Position())); };
    coder.Encode();
    EXPECT_EQ(events, (std::vector<std::string>{"begin", "end 0"}));
}

// A target that refuses every write.
class FullStream : public TMemoryStream {
public:
    // Reports that nothing was taken instead of throwing, so the EWriteError expected below has to
    // come from code that checks the returned count.
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
};

// The two directions differ on failure: OnEndEncode still fires when Encode throws, but
// OnEndDecode does not fire when Decode throws. The source text is not real base64, yet its first
// group "some" decodes to three bytes, so Decode has something to write and reaches the failing
// stream.
TEST(Coding, StreamFailuresPassWithTheRightEvents)
{
    TMemoryStream in;
    in.WriteString("some bytes to code");
    FullStream full;
    TNMUUProcessor coder(nullptr);
    coder.SourceStream = &in;
    coder.TargetStream = &full;
    int endEncode = 0, endDecode = 0;
    coder.OnEndEncode = [&](TComponent*) { ++endEncode; };
    coder.OnEndDecode = [&](TComponent*) { ++endDecode; };
    EXPECT_THROW(coder.Encode(), EWriteError);
    EXPECT_EQ(endEncode, 1);
    in.SetPosition(0);
    EXPECT_THROW(coder.Decode(), EWriteError);
    EXPECT_EQ(endDecode, 0);
}

TEST(Decoding, Base64Cases)
{
    struct Case {
        const char* name;
        std::string text;
        std::string bytes;
    };
    // Two results are worth tracing. In "YWJjZA" the last group has only the values 25 and 0,
    // whose first 8 bits are 'd'. In "YW\x01j" the values are 24, 22, 0 and 35, which join to the
    // bytes 0x61, 0x60 and 0x23, or "a`#".
    const Case cases[] = {
        {"full group without padding", "YWJj\r\n", "abc"},
        {"padding ends after its line", "YQ==\r\nYWJj\r\n", "a"},
        {"==== line is ignored", "====\r\nYWJj\r\n", "abc"},
        {"a line that starts with = ends decoding", "YWJj\r\n=YWJj\r\nYWJj\r\n", "abc"},
        {"short lines are skipped", "ab\r\nYWJj\r\n", "abc"},
        {"characters between groups are dropped", "YWJj*!ZGVm\r\n", "abcdef"},
        {"bare LF keeps the last character", "YWJj\nZGVm\n", "abcdef"},
        {"last line without a line feed", "YWJj\r\nZGVm", "abcdef"},
        {"a group cut short by the line end", "YWJjZA\r\n", "abcd"},
        {"an out-of-range character inside a group counts as 0", "YW\x01j\r\n", "a`#"},
        {"empty source", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.text, kMime), c.bytes);
    }
}

// Lines of only alphabet characters, a multiple of 4 and at least 16 of
// them, are decoded in blocks of 16 without the general rules of a line;
// every other line takes those rules. Both must give the same bytes. A
// stray character at the start of a line is skipped by the general rules
// and keeps a line off the block path, so each text decodes as it does
// with one before every line.
TEST(Decoding, LinesAroundTheBlockSizeDecodeAsByTheGeneralRules)
{
    // The seed is fixed, so a failing line comes out the same on the next run.
    std::mt19937 random(17);
    // Gives a line of exactly length characters and the bytes it was made from. The byte count is
    // rounded up to whole groups of 3, so no padding appears: length 15 takes 12 bytes, makes 16
    // characters and drops one. When length is not a multiple of 4 the bytes hold more than the
    // line does, so callers must not expect them back.
    auto line = [&](std::size_t length) {
        std::string bytes((length + 3) / 4 * 3, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(random());
        return std::pair{Encode(bytes, kMime, "").substr(0, length), bytes};
    };
    auto withStrays = [](const std::string& text) {
        std::string out = "*";
        for (char c : text) {
            out += c;
            if (c == '\n')
                out += '*';
        }
        // A text that ends in a line feed gets a '*' after it, which would be a line of its own,
        // so it is taken off. The texts passed in end in a line feed or an alphabet character, so
        // a '*' at the end is one added here.
        return out.substr(0, out.size() - (out.back() == '*' ? 1 : 0));
    };
    // Lengths below 16, at and around multiples of 16, and some that are not a multiple of 4, so
    // that lines fall on both sides of each condition for the block path.
    const std::size_t lengths[] = {4, 8, 12, 15, 16, 17, 19, 20, 24, 28, 31, 32, 36, 48, 60, 64, 76, 80};
    for (const char* end : {"\n", "\r\n"}) {
        for (const std::size_t length : lengths) {
            SCOPED_TRACE(std::to_string(length) + (end[0] == '\r' ? " CR LF" : " LF"));
            // Clean lines of this length, three in a row, give their bytes.
            std::string text, bytes;
            for (int i = 0; i < 3; ++i) {
                const auto [chars, data] = line(length);
                text += chars + end;
                bytes += length % 4 == 0 ? data : "";
            }
            if (length % 4 == 0) {
                EXPECT_EQ(Decode(text, kMime), bytes);
            }
            // For lengths that are not a multiple of 4 this is the only check, as there are no
            // exact bytes to compare with.
            EXPECT_EQ(Decode(text, kMime), Decode(withStrays(text), kMime));
            // One character off the alphabet, or padding, at the edges of
            // a block and where the line before ended, between plain lines.
            const std::string plain = line(32).first + end;
            // Index 32 is the first character of the third block; shorter lines use their last
            // character instead. Some positions coincide on short lines, which only repeats a
            // case. The shortest length is 4, so length - 2 cannot wrap round.
            for (const std::size_t at : {std::size_t{0}, std::size_t{1}, length / 2, length - 2, length - 1,
                                         std::min<std::size_t>(32, length - 1)}) {
                // These miss the alphabet in different ways: '*', space, CR and 0x01 lie below
                // '+', where the table starts, 0x80 is outside ASCII and negative where char is
                // signed, '-' falls inside the table's range, and '=' is padding.
                for (const char odd : {'*', '=', '\x01', '\x80', ' ', '\r', '-'}) {
                    std::string middle = line(length).first;
                    middle[at] = odd;
                    const std::string mixed = plain + plain + middle + end + plain;
                    EXPECT_EQ(Decode(mixed, kMime), Decode(withStrays(mixed), kMime))
                        << "at " << at << " " << static_cast<int>(odd);
                }
            }
            // The last line without its line end, and a line end of CR CR LF.
            const std::string unended = plain + plain + line(length).first;
            EXPECT_EQ(Decode(unended, kMime), Decode(withStrays(unended), kMime));
            const std::string doubled = plain + plain + line(length).first + "\r" + end + plain;
            EXPECT_EQ(Decode(doubled, kMime), Decode(withStrays(doubled), kMime));
        }
    }
    // Lines whose lengths change from one to the next, over several reads
    // of the source.
    std::string text, bytes;
    while (text.size() < 300000) {
        // Lengths run from 16 to 172 in steps of 4, so each line is whole groups and its bytes can
        // be expected exactly.
        const auto [chars, data] = line(16 + 4 * (random() % 40));
        text += chars + (random() % 2 ? "\n" : "\r\n");
        bytes += data;
    }
    EXPECT_EQ(Decode(text, kMime), bytes);
}

TEST(Decoding, UuCases)
{
    const std::string abc = "#86)C\r\n`\r\n";
    EXPECT_EQ(Decode(abc, kUu), "abc");
    const std::string x45(45, 'x');
    EXPECT_EQ(Decode(Encode(x45, kUu), kUu), x45) << "the M line";
    EXPECT_EQ(Decode("!80\n`\n", kUu), "a") << "a short last group";
    EXPECT_EQ(Decode("begin 644 f.txt\n#86)C\n`\nend\n", kUu), "abc") << "framing lines are not data";
    // The values 24, 22, 0 and 0 give 'a', '`' and a zero byte. The length 3 is passed to the
    // string because the literal would otherwise end at that zero.
    EXPECT_EQ(Decode("#86\n", kUu), std::string("a`\0", 3)) << "characters missing from the last group count as 0";
    EXPECT_EQ(Decode("M86\n", kUu).size(), 3u) << "a count beyond the line stops at its end";
    // The space is a count of 0. By the same rule the '`' line in the framing case above also
    // takes the "end" line with it.
    EXPECT_EQ(Decode(" xx\nignored\n#86)C\n", kUu), "abc") << "a zero count drops the next line";
}

TEST(Decoding, LongLinesWithoutLineFeed)
{
    // UU: 200 bytes are one line; the next read starts 61 bytes later.
    std::string uuText;
    for (int i = 0; i < 10; ++i)
        uuText += "M" + std::string(60, '!' + (i % 20));
    const std::string uuBytes = Decode(uuText, kUu);
    // Each 'M' asks for 45 bytes, so a multiple of 45 means no line was decoded in part. The ten
    // lines need not all come out; at least four must.
    EXPECT_EQ(uuBytes.size() % 45, 0u);
    EXPECT_GE(uuBytes.size(), 45u * 4);

    // Base64: a line of any length is decoded once, whole.
    std::string data(100000, '\0');
    std::mt19937 random(3);
    for (auto& b : data)
        b = static_cast<char>(random());
    std::string oneLine = Encode(data, kMime, "");
    EXPECT_EQ(Decode(oneLine, kMime), data);
}

// The read-ahead moves a last line without a line feed to its start; a
// line longer than what came before it there overlaps its old place.
TEST(Decoding, ALastLineWithoutALineFeedLongerThanTheLinesBefore)
{
    // Both long lines hold 45 bytes of 'q' after a first line of only a few characters: 60
    // characters in base64, and 61 in uu, where 'M' is the count.
    std::string base64 = "YWJj\n", uu = "#86)C\nM";
    for (int i = 0; i < 15; ++i) {
        base64 += "cXFx"; // "qqq"
        uu += "<7%Q";
    }
    EXPECT_EQ(Decode(base64, kMime), "abc" + std::string(45, 'q'));
    EXPECT_EQ(Decode(uu, kUu), "abc" + std::string(45, 'q'));
}

TEST(Decoding, SourceIsLeftAfterTheLastLineRead)
{
    TMemoryStream in, out;
    in.WriteString("prefix\nYQ==\r\nrest\r\n");
    // Decoding has to start here and not at the beginning. "prefix\n" is 7 bytes and "YQ==\r\n" is
    // 6, so the source must stand at 13 afterwards, before "rest", however far ahead the decoder
    // has read. Method is left unset, so this also relies on base64 being the default.
    in.SetPosition(7);
    TNMUUProcessor coder(nullptr);
    coder.SourceStream = &in;
    coder.TargetStream = &out;
    int begin = 0, end = 0;
    coder.OnBeginDecode = [&](TComponent*) { ++begin; };
    coder.OnEndDecode = [&](TComponent*) { ++end; };
    coder.Decode();
    EXPECT_EQ(out.ToString(), "a");
    EXPECT_EQ(in.Position(), 13);
    EXPECT_EQ(begin + end, 2);
}

TEST(RoundTrip, EveryLengthUpTo200AndAFewMegabytes)
{
    std::mt19937 random(11);
    for (auto method : {kMime, kUu}) {
        // Lengths 0 to 200 cover each remainder of a 3-byte group and up to five lines of 45
        // bytes. The large text ends with a line of 20 bytes, whose last group is short.
        for (int length = 0; length <= 200; ++length) {
            std::string data(static_cast<std::size_t>(length), '\0');
            for (auto& b : data)
                b = static_cast<char>(random());
            ASSERT_EQ(Decode(Encode(data, method), method), data) << length;
            ASSERT_EQ(Decode(Encode(data, method, "\n"), method), data) << length;
        }
        std::string big(3 * 1024 * 1024 + 17, '\0');
        for (auto& b : big)
            b = static_cast<char>(random());
        EXPECT_EQ(Decode(Encode(big, method), method), big);
    }
}

class Interop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's files;
        // TearDown removes the whole directory.
        dir = std::filesystem::temp_directory_path() / ("nostrel-coding-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::mt19937 random(5);
        data.resize(100000);
        for (auto& b : data)
            b = static_cast<char>(random());
        Write("data.bin", data);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void Write(const std::string& name, const std::string& bytes)
    {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a command reads it. Binary mode keeps the bytes unchanged.
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name)
    {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Runs the command inside dir, so file names can be relative. The result is 0 only if both the
    // cd and the command succeed; callers compare it with 0 alone.
    int Shell(const std::string& command) { return std::system(("cd '" + dir.string() + "' && " + command).c_str()); }
    std::filesystem::path dir;
    std::string data;
};

TEST_F(Interop, OurBase64DecodesWithCoreutilsAndPython)
{
    Write("ours.crlf", Encode(data, kMime));
    // coreutils takes only LF between lines, so it gets its own copy. Python's b64decode drops
    // characters off the alphabet, the CR included, and can read the CR LF text.
    Write("ours.lf", Encode(data, kMime, "\n"));
    ASSERT_EQ(Shell("base64 -d ours.lf > coreutils.out"), 0);
    EXPECT_EQ(Read("coreutils.out"), data);
    ASSERT_EQ(Shell("/usr/bin/python3 -c \"import base64,sys; "
                    "sys.stdout.buffer.write(base64.b64decode(open('ours.crlf','rb').read()))\" "
                    "> python.out"),
              0);
    EXPECT_EQ(Read("python.out"), data);
}

TEST_F(Interop, TheirBase64DecodesWithOurs)
{
    // Lines of 76 characters are longer than the 60 that Encode writes, and are four blocks of 16
    // with 12 characters left over.
    ASSERT_EQ(Shell("base64 -w 76 data.bin > lf.txt && sed 's/$/\\r/' lf.txt > crlf.txt"), 0);
    EXPECT_EQ(Decode(Read("lf.txt"), kMime), data);
    EXPECT_EQ(Decode(Read("crlf.txt"), kMime), data);
    ASSERT_EQ(Shell("/usr/bin/python3 -c \"import base64,sys; "
                    "sys.stdout.buffer.write(base64.encodebytes(open('data.bin','rb').read()))\" "
                    "> python.txt"),
              0);
    EXPECT_EQ(Decode(Read("python.txt"), kMime), data);
}

// Returns nullopt when Strict refuses the text, which keeps a refusal apart from a valid text that
// decodes to nothing. Output written before the refusal is dropped. Only EDecodeError is caught,
// so a stream error still fails the test.
std::optional<std::string> StrictDecode(const std::string& text, UUMethods method)
{
    TMemoryStream in, out;
    in.WriteString(text);
    in.SetPosition(0);
    TNMUUProcessor coder(nullptr);
    coder.Method = method;
    coder.Strict = true;
    coder.SourceStream = &in;
    coder.TargetStream = &out;
    try {
        coder.Decode();
    } catch (const EDecodeError&) {
        return std::nullopt;
    }
    return out.ToString();
}

TEST_F(Interop, StrictBase64IsRefusedOrDecodedAsCoreutilsDoes)
{
    // Each text: whether coreutils decodes what we refuse: text joined after
    // padding, and groups that go on over a line end, which the decoder
    // reads line by line.
    struct Case {
        const char* text;
        bool joined = false;
    };
    const Case cases[] = {
        {"YWJj"},
        {"YWJj\r\n"},
        {"YQ==YWJj", true},
        {"YQ==\nYWJj\n", true},
        {"YWI=YQ==", true},
        {"YQ=\n=", true},
        {"Y\nW\r\nJ\nj", true},
        {""},
        {"\n\n"},
        {"YR=="},
        {"YQ"},
        {"YQ="},
        {"Y==="},
        {"YWJ"},
        {"YW Jj"},
        {"YQ=x"},
        {"=YWJ"},
        {"YWJj="},
        {"YQ==Y"},
        {"YWJj===="},
        {"YW\x00Jj"},
        {"YWJj\t"},
        {"YW-_"},
        {"YQ==\n="},
        {"YW\rJj"},

        {"YWJj\r\r\n"},
        {"YW\nJj", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        // Mail's CR LF line ends are line ends here; coreutils takes LF alone.
        std::string lf = c.text;
        // The search goes on from the place of the erased CR, so only one CR is taken per line
        // feed. "YWJj\r\r\n" keeps its first CR, and coreutils then refuses it.
        for (auto at = lf.find("\r\n"); at != std::string::npos; at = lf.find("\r\n", at))
            lf.erase(at, 1);
        Write("in.txt", lf);
        const bool theyDecode = Shell("base64 -d in.txt > coreutils.out 2>/dev/null") == 0;
        const auto ours = StrictDecode(c.text, kMime);
        // Holds in both directions: we must refuse what coreutils refuses and accept what it
        // accepts, except for the joined texts, which we must refuse.
        EXPECT_EQ(ours.has_value(), theyDecode && !c.joined);
        if (ours && theyDecode) {
            EXPECT_EQ(*ours, Read("coreutils.out"));
        }
    }
    // The large text decodes as it does without Strict.
    EXPECT_EQ(StrictDecode(Encode(data, kMime), kMime), data);
    EXPECT_EQ(StrictDecode(Encode(data, kUu), kUu), data);
    EXPECT_EQ(StrictDecode("begin 644 x\n#86)C\n`\nend\n", kUu), "abc");
    EXPECT_EQ(StrictDecode("this is prose\n", kUu), std::nullopt);
}

TEST_F(Interop, UuLinesRoundTripWithPythonAndSharutils)
{
    Write("ours.uu", Encode(data, kUu, "\n"));
    // a2b_uu decodes one line at a time, and [:-1] leaves out the closing '`' line, which carries
    // no data.
    ASSERT_EQ(
        Shell("/usr/bin/python3 -c \"import binascii,sys; sys.stdout.buffer.write(b''.join(binascii.a2b_uu(l) for l in "
              "open('ours.uu','rb').read().splitlines(True)[:-1]))\" > python.out"),
        0);
    EXPECT_EQ(Read("python.out"), data);
    // b2a_uu takes at most 45 bytes a call, hence the slices. Its output has no begin, end or zero
    // count line, so decoding must also finish at the plain end of the source, and it writes zero
    // as a space where Encode writes '`'.
    ASSERT_EQ(
        Shell(
            "/usr/bin/python3 -c \"import binascii,sys; d=open('data.bin','rb').read(); "
            "sys.stdout.buffer.write(b''.join(binascii.b2a_uu(d[i:i+45]) for i in range(0,len(d),45)))\" > python.uu"),
        0);
    EXPECT_EQ(Decode(Read("python.uu"), kUu), data);
    // The second data.bin is the name that uuencode puts in its begin line; this text has the
    // framing that the Python one lacks.
    ASSERT_EQ(Shell("uuencode data.bin data.bin > sharutils.uu"), 0);
    EXPECT_EQ(Decode(Read("sharutils.uu"), kUu), data);
}

} // namespace
