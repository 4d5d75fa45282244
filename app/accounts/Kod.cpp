/*
 * Takes configuration lines apart, reads the timer setting, and turns enciphered lines into plain
 * text and back. The two cipher functions mirror each other: both XOR bytes with a key position
 * that runs on from one line to the next, so a line can't be converted correctly apart from those
 * before it.
 */
#include "app/accounts/Kod.h"

#include <cmath>
#include <limits>

#include "platform/Convert.h"
#include "platform/Exceptions.h"
#include "platform/StringList.h"

namespace kod {

ConfigLine SplitConfigLine(std::string_view line)
{
    ConfigLine out;
    if (line.empty() || line[0] == ';' || line == " ") {
        out.skipped = true;
        return out;
    }
    const auto eq = line.find('=');
    // Zero stands for "no '='"; otherwise d is also the 0-based index where the value starts.
    // "Pop01=host" gives d = 6, number "01", key "Pop" and value "host".
    const std::size_t d = eq == std::string_view::npos ? 0 : eq + 1; // 1-based
    // With fewer than two characters before the "=", d - 3 would wrap around as unsigned, so
    // number and key stay empty: "A=1" yields only the value.
    if (d >= 3) {
        out.numberText = std::string(line.substr(d - 3, 2));
        out.key = std::string(line.substr(0, d - 3));
    }
    if (d > 0)
        out.value = std::string(line.substr(d));
    return out;
}

TimerSetting TimerFromValue(const std::string& value)
{
    const TimerSetting fallback{60 * 1000, "Nostrel (60 sek  default)"};
    if (value.empty() || !IsNumber(value))
        return fallback;
    double seconds = 0;
    if (auto whole = platform::TryStrToInt(value))
        seconds = *whole;
    else
        seconds = *platform::TryStrToFloat(value, platform::LocaleDecimalSeparator());
    // Range first, then the conversion: a value beyond every integer type
    // ("1e19") must never reach a cast.
    const double ms = seconds * 1000.0;
    // 2147483 seconds still fit; 2147484 give 2147484000 ms, above 2147483647, and fall back. NaN
    // fails the trunc comparison and infinity the upper bound.
    if (seconds < 0 || std::trunc(seconds) != seconds || ms > std::numeric_limits<std::int32_t>::max())
        return fallback;
    return {static_cast<std::int32_t>(ms), "Nostrel (" + value + " sek)"};
}

bool IsNumber(std::string_view text)
{
    return platform::TryStrToFloat(text, platform::LocaleDecimalSeparator()).has_value();
}

void DecipherConfigLines(TStringList& lines, const std::string& secretWord)
{
    const std::size_t length = secretWord.size();
    std::size_t p = 0;
    for (int n = 0; n < lines.Count(); ++n) {
        const std::string& line = lines[n];
        std::string plain;
        plain.reserve(line.size() / 2 + 1);
        for (std::size_t i = 0; i < line.size(); i += 2) {
            if (p == length)
                p = 0;
            const std::string_view pair = std::string_view(line).substr(i, 2);
            int value = 0;
            for (char c : pair) {
                const int digit = platform::HexDigitValue(c);
                if (digit < 0)
                    throw EDecipherError(n + 1, "'" + std::string(pair) + "' is not a valid integer value");
                value = value * 16 + digit;
            }
            // Pair "23" under key character 'A' is 0x23 ^ 0x41 = 0x62, 'b'.
            plain += static_cast<char>((value ^ static_cast<unsigned char>(secretWord[p])) & 0xFF);
            ++p;
        }
        // Stored only after the whole line has converted, so a line that raises keeps its
        // enciphered text.
        lines[n] = std::move(plain);
    }
}

std::string EncipherConfigLines(const TStringList& lines, const std::string& secretWord)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    std::size_t p = 0;
    for (const auto& line : lines.Lines()) {
        // Unsigned bytes keep value >> 4 within 0..15; sign-extended ones above 0x7F would index
        // outside kDigits.
        for (unsigned char c : line) {
            if (p == secretWord.size())
                p = 0;
            const unsigned value = c ^ static_cast<unsigned char>(secretWord[p++]);
            out += kDigits[value >> 4];
            out += kDigits[value & 15];
        }
        out += "\r\n";
    }
    return out;
}

} // namespace kod
