#pragma once
// The checker's own state and the rules that turn configuration lines into
// accounts. Free of widgets: the form applies what these functions decide.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class TStringList;

constexpr int kAccountCount = 10;

// The account table and counters. Slot N, grid row N and client PopN belong
// together; slot 0 is written only by a line with account number 0 and
// never read.
struct TKodState {
    std::array<std::string, kAccountCount + 1> AccHost;
    std::array<std::string, kAccountCount + 1> AccLogin;
    std::array<std::string, kAccountCount + 1> AccPassword;
    std::string BaseCaption;
    std::string SecretWord;
    std::array<std::int32_t, kAccountCount + 1> AccPort{};
    std::array<bool, kAccountCount + 1> AccEnabled{};
    std::int32_t MailTotal = 0;
    std::int32_t MailSeen = 0;
};

namespace kod {

// One configuration line taken apart at its last "=": the key, the two
// characters before the "=" that give the account number, and the value.
struct ConfigLine {
    bool skipped = false;    // comment, empty or a single blank
    std::string key;
    std::string numberText;
    std::string value;
};
ConfigLine SplitConfigLine(std::string_view line);

// What a "Timer" value sets: the poll interval and the window caption.
// An empty value, one that is not a number, and one that is not a whole,
// non-negative number of seconds whose milliseconds fit 32 bits give the
// default of 60 s; a whole number written as a fraction or with an
// exponent or trailing blank ("30.0", "3e1", "30 ") is taken as that number.
struct TimerSetting {
    std::int32_t intervalMs;
    std::string caption;
};
TimerSetting TimerFromValue(const std::string& value);

// True when the text converts as a floating-point number in the user's
// form (blanks around it, a sign, the locale's decimal separator, an
// exponent). Never fails.
bool IsNumber(std::string_view text);

// Replaces every line by its plain text: each pair of hexadecimal digits
// XOR the next character of the repeated secret word; a last single digit
// gives one character; empty lines stay empty and take no key character.
// Raises EConvertError at the first character that is not a hexadecimal
// digit; lines before it are already deciphered. The word must not be empty.
void DecipherConfigLines(TStringList& lines, const std::string& secretWord);

// The inverse, for writing a Config.cod: each line's bytes XOR the key
// stream, as upper-case digit pairs, one output line per input line.
std::string EncipherConfigLines(const TStringList& lines, const std::string& secretWord);

} // namespace kod
