// The configuration rules without a window: integer text, numbers,
// line splitting, the Timer value and deciphering.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/accounts/Kod.h"
#include "platform/Convert.h"
#include "platform/Exceptions.h"
#include "platform/StringList.h"
#include "platform/widgets/Controls.h"

namespace {

// Decimal text has to fit a signed 32-bit integer, while hexadecimal text is taken as a 32-bit
// pattern: $FFFFFFFF is -1, and $100000000 needs a 33rd bit and is refused. Leading blanks are
// allowed, trailing ones are not, and a sign does not go with a hexadecimal form.
TEST(IntegerText, AcceptsExactlyTheDocumentedForms)
{
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    };
    const Case cases[] = {
        {"110", 110},
        {"  7", 7},
        {"+5", 5},
        {"-12", -12},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", {}},
        {"$1F", 31},
        {"x1f", 31},
        {"X10", 16},
        {"0x10", 16},
        {"0XfF", 255},
        {"$FFFFFFFF", -1},
        {"$80000000", INT32_MIN},
        {"$100000000", {}},
        {"-$10", {}},
        {"$", {}},
        {"0x", {}},
        {"", {}},
        {"   ", {}},
        {"110 ", {}},
        {"1 1", {}},
        {"t1", {}},
        {"=a", {}},
        {"+", {}},
        {"1.0", {}},
        {"00000000000000000012", 12},
    };
    // A refused text gives an empty optional, never 0, so a caller can tell "no number" from zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::TryStrToInt(c.text), c.value);
    }
    // The throwing form, for callers that treat a bad number as an exception.
    EXPECT_THROW(platform::StrToInt("abc"), EConvertError);
}

TEST(IsNumber, FollowsTheFloatingPointForm)
{
    // The separator follows the locale, so the fraction is put together at run time; a fixed "1.5"
    // would fail where the locale uses a comma.
    const char point = platform::LocaleDecimalSeparator();
    const std::string half = std::string("1") + point + "5";
    EXPECT_TRUE(kod::IsNumber("30"));
    EXPECT_TRUE(kod::IsNumber(" 30 "));
    EXPECT_TRUE(kod::IsNumber("-3"));
    EXPECT_TRUE(kod::IsNumber(half));
    EXPECT_TRUE(kod::IsNumber("1e3"));
    EXPECT_TRUE(kod::IsNumber("2E-1"));
    // These differ from the integer rules: "$10" is refused here because hexadecimal is no
    // floating-point form, while " 30 " above passes with its trailing blank. "1e999" has the
    // right form but lies beyond the range of a double.
    for (const char* bad : {"", " ", "abc", "1e", "e3", "$10", "1 2", "--1", "1e999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(kod::IsNumber(bad));
    }
}

// The two characters before the first '=' are the number text and what precedes them is the key,
// with no check of either: "Host1=x" gives "Hos" and "t1". Values keep their blanks and any
// further '='.
TEST(ConfigLine, SplitsAtTheFirstEqualsSign)
{
    struct Case {
        const char* line;
        // Set for a line starting with ';', an empty line and a single blank. Two blanks, or a
        // line with no '=', are not skipped; they come back with every part empty.
        bool skipped;
        const char* key;
        const char* number;
        const char* value;
    };
    const Case cases[] = {
        {"Host03=pop.example.org", false, "Host", "03", "pop.example.org"},
        {"Host01=a=b", false, "Host", "01", "a=b"},
        {"Password01=ab12=x", false, "Password", "01", "ab12=x"},
        {"Host1=x", false, "Hos", "t1", "x"},
        {"Host 1=x", false, "Host", " 1", "x"},
        {"Timer=60", false, "Tim", "er", "60"},
        {"[Accounts]", false, "", "", ""},
        {"ab=", false, "", "ab", ""},
        {"Port01=", false, "Port", "01", ""},
        {"Login02= ann ", false, "Login", "02", " ann "},
        {"; Host01=x", true, "", "", ""},
        {"", true, "", "", ""},
        {" ", true, "", "", ""},
        {"  ", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto line = kod::SplitConfigLine(c.line);
        EXPECT_EQ(line.skipped, c.skipped);
        EXPECT_EQ(line.key, c.key);
        EXPECT_EQ(line.numberText, c.number);
        EXPECT_EQ(line.value, c.value);
    }
}

// Whole seconds from 0 up are turned into milliseconds, and all else falls back to 60 seconds. The
// upper limit comes from the 32-bit result: 2147483 * 1000 = 2147483000 fits, 2147484 * 1000 does
// not.
TEST(TimerValue, DefaultsAndWholeSeconds)
{
    struct Case {
        const char* value;
        std::int32_t ms;
        // The caption repeats the text as it was given, blanks and exponent included, so "3e1"
        // runs for 30 seconds but is shown as 3e1. Only the fallback shows a text of its own.
        const char* caption;
    };
    const Case cases[] = {
        {"", 60000, "Nostrel (60 sek  default)"},
        {"abc", 60000, "Nostrel (60 sek  default)"},
        {"30", 30000, "Nostrel (30 sek)"},
        {" 30", 30000, "Nostrel ( 30 sek)"},
        {"0", 0, "Nostrel (0 sek)"},
        {"30 ", 30000, "Nostrel (30  sek)"},
        {"3e1", 30000, "Nostrel (3e1 sek)"},
        {"-5", 60000, "Nostrel (60 sek  default)"},
        {"2147484", 60000, "Nostrel (60 sek  default)"},
        {"2147483", 2147483000, "Nostrel (2147483 sek)"},
        {"$10", 60000, "Nostrel (60 sek  default)"},
        // Beyond every integer type: never converted (the sanitizer build
        // traps an out-of-range float-to-integer cast).
        {"1e19", 60000, "Nostrel (60 sek  default)"},
        {"1e300", 60000, "Nostrel (60 sek  default)"},
        {"-1e19", 60000, "Nostrel (60 sek  default)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto timer = kod::TimerFromValue(c.value);
        EXPECT_EQ(timer.intervalMs, c.ms);
        EXPECT_EQ(timer.caption, c.caption);
    }
    // A fraction is a number by IsNumber but not a whole one. It takes the default and is neither
    // rounded nor turned into 1500 ms.
    const std::string fraction = std::string("1") + platform::LocaleDecimalSeparator() + "5";
    EXPECT_EQ(kod::TimerFromValue(fraction).intervalMs, 60000);
}

TStringList Lines(std::initializer_list<std::string> lines)
{
    TStringList list;
    for (const auto& line : lines)
        list.Add(line);
    return list;
}

TEST(Decipher, KeyRunsOnAcrossLinesAndSkipsEmptyOnes)
{
    // Word "abc": line 1 uses a, b; the empty line takes nothing; line 3
    // starts with c, then a again.
    const std::string word = "abc";
    // One character is XORed with one key character and written as two hexadecimal digits: 'H'
    // (48) with 'a' (61) gives "29". The cast to unsigned char keeps a byte from 80 up from being
    // widened with its sign into eight digits.
    auto cipher = [&](char plain, char key) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(plain ^ key));
        return std::string(buf);
    };
    TStringList lines = Lines({cipher('H', 'a') + cipher('i', 'b'), "", cipher('!', 'c') + cipher('?', 'a')});
    kod::DecipherConfigLines(lines, word);
    // Had the empty line used up a key character, the third line would begin at 'a' instead of 'c'
    // and come out wrong.
    EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"Hi", "", "!?"}));
}

TEST(Decipher, OddDigitAndLetterCase)
{
    // 4A and 4a are the same byte, and 4A ^ 01 is 4B, 'K'. The single digit left at the end counts
    // as a byte of value 5 rather than an error.
    TStringList lines = Lines({"4A4a5"});
    kod::DecipherConfigLines(lines, "\x01");
    EXPECT_EQ(lines[0], std::string("KK") + static_cast<char>(5 ^ 1));
}

// The lines are deciphered in place, one after another. After the exception the list is part plain
// and part enciphered, so a caller cannot go on with it as if nothing had been done.
TEST(Decipher, StopsAtTheFirstNonHexCharacterWithEarlierLinesDone)
{
    TStringList lines = Lines({"41", "4 1", "41"});
    EXPECT_THROW(kod::DecipherConfigLines(lines, "\x00x"), EConvertError);
    EXPECT_EQ(lines[0], "A");
    EXPECT_EQ(lines[1], "4 1");
}

TEST(Decipher, RoundTripsWithEncipherOverEveryByte)
{
    // CR and LF are left out because a line cannot hold them: they would split it. The other 254
    // values, NUL included, have to survive.
    std::string all;
    for (int c = 0; c < 256; ++c)
        if (c != '\r' && c != '\n')
            all += static_cast<char>(c);
    TStringList plain = Lines({"Host01=pop.example.org", "", all, "Password01=s3cret"});
    TMemo memo(nullptr);
    // The enciphered text goes through a memo, which splits it back into lines the way a loaded
    // file is split. The word holds a non-ASCII letter, so key bytes from 80 up are used too.
    memo.SetText(kod::EncipherConfigLines(plain, "Kéy"));
    kod::DecipherConfigLines(memo.Lines, "Kéy");
    EXPECT_EQ(memo.Lines.Lines(), plain.Lines());
}

TEST(CodTool, WritesAConfigCodThatDeciphersToTheIni)
{
    // The process id keeps the folders of test runs going on at the same time apart.
    const auto dir = std::filesystem::temp_directory_path() / ("nostrel-cod-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The stream lives in a block of its own so that it is closed, and its bytes are on file,
        // before the tool starts.
        std::ofstream ini(dir / "Config.ini", std::ios::binary);
        // \xe4 is a single byte that is not valid UTF-8 here; the tool has to pass bytes through
        // without converting them.
        ini << "Timer00=45\r\nHost01=pop.example.org\r\nPassword01=p\xe4ss\r\n";
    }
    // The tool reads Config.ini from its working folder, hence the cd, and takes the word twice
    // from standard input. NOSTREL_COD_TOOL is a string literal that the compiler joins to its
    // neighbours.
    const std::string command =
        "cd '" + dir.string() + "' && printf 'w0rd\\nw0rd\\n' | '" NOSTREL_COD_TOOL "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(std::filesystem::status(dir / "Config.cod").permissions() & std::filesystem::perms::group_read,
              std::filesystem::perms::none);
    TMemo memo(nullptr);
    memo.LoadFromFile((dir / "Config.cod").string());
    kod::DecipherConfigLines(memo.Lines, "w0rd");
    EXPECT_EQ(memo.Lines.Lines(),
              (std::vector<std::string>{"Timer00=45", "Host01=pop.example.org", "Password01=p\xe4ss"}));

    // Two different words have to end in a non-zero exit status.
    const std::string mismatch = "cd '" + dir.string() + "' && printf 'a\\nb\\n' | '" NOSTREL_COD_TOOL "' 2>/dev/null";
    EXPECT_NE(std::system(mismatch.c_str()), 0);
    std::filesystem::remove_all(dir);
}

} // namespace
