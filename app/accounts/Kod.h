#pragma once
// The checker's own state and the rules that turn configuration lines into
// accounts. Free of widgets: the form applies what these functions decide.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"

class TStringList;

constexpr int kAccountCount = 10;

// The window's own state beside the accounts (app/Accounts.h) and the
// poll's total (app/Poller.h, MailTotal): the caption between polls, the
// secret word and the total the user last acknowledged. Totals are 64-bit:
// ten servers may each report up to 2^31 - 1 messages.
struct TKodState {
    std::string BaseCaption;
    std::string SecretWord;
    std::int64_t MailSeen = 0;
};

namespace kod {

// One configuration line taken apart at its first "=": the key, the two
// characters before the "=" that give the account number, and the value,
// which may hold "=" itself (a password often does).
struct ConfigLine {
    bool skipped = false; // comment, empty or a single blank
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

// A pair that is not hexadecimal, with the 1-based line that holds it.
class EDecipherError : public EConvertError {
public:
    EDecipherError(int line, const std::string& message) : EConvertError(message), Line(line) {}
    int Line;
};

// Replaces every line by its plain text: each pair of hexadecimal digits
// XOR the next character of the repeated secret word; a last single digit
// gives one character; empty lines stay empty and take no key character.
// Raises EDecipherError at the first character that is not a hexadecimal
// digit; lines before it are already deciphered. The word must not be empty.
void DecipherConfigLines(TStringList& lines, const std::string& secretWord);

// The inverse, for writing a Config.cod: each line's bytes XOR the key
// stream, as upper-case digit pairs, one output line per input line.
std::string EncipherConfigLines(const TStringList& lines, const std::string& secretWord);

} // namespace kod
