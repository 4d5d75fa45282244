#pragma once
// Text-to-number conversions in the forms the configuration file uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of a hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

// Integer text: optional leading blanks, then an optional "+" or "-" and
// decimal digits, or a hexadecimal number introduced by "$", "x", "X", "0x"
// or "0X" (no sign). Nothing may follow. Decimal values must fit a signed
// 32-bit integer; hexadecimal ones may go up to FFFFFFFF, and values from
// 80000000 up read as negative numbers.
std::optional<std::int32_t> TryStrToInt(std::string_view text);

// As TryStrToInt, raising EConvertError "'text' is not a valid integer value".
std::int32_t StrToInt(std::string_view text);

// Floating-point text: optional surrounding blanks, an optional sign,
// digits with at most one decimal separator (at least one digit), and an
// optional exponent "e" or "E" with an optional sign and digits.
std::optional<double> TryStrToFloat(std::string_view text, char decimalSeparator);

// The user's decimal separator as the desktop's locale gives it.
char LocaleDecimalSeparator();

} // namespace platform
