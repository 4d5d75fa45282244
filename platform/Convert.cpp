/*
 * Parses integers and floating-point numbers strictly: a text is taken whole or refused, never
 * read in part. The Try functions report a bad text as nullopt, and StrToInt turns that into an
 * exception. Floating-point text is first rewritten with '.' as its separator and then converted,
 * so the caller chooses the separator to accept, for instance the one LocaleDecimalSeparator
 * gives.
 */
#include "platform/Convert.h"

#include <QLocale>

#include <charconv>
#include <cmath>

#include "platform/Exceptions.h"

namespace platform {

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
} // namespace

std::optional<std::int32_t> TryStrToInt(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    text.remove_prefix(i);
    if (text.empty())
        return std::nullopt;

    std::size_t digitsAt = 0;
    bool hex = false;
    // A sign is looked for only when this test fails, so "-$10" goes down the decimal path and is
    // refused at the "$".
    if (text[0] == '$' || text[0] == 'x' || text[0] == 'X') {
        hex = true;
        digitsAt = 1;
    } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        hex = true;
        digitsAt = 2;
    }
    if (hex) {
        std::uint64_t value = 0;
        if (digitsAt == text.size())
            return std::nullopt;
        for (std::size_t k = digitsAt; k < text.size(); ++k) {
            const int d = HexDigitValue(text[k]);
            if (d < 0)
                return std::nullopt;
            value = value * 16 + static_cast<unsigned>(d);
            // Checked after each digit, so the 64-bit value cannot overflow however long the text
            // is. "$FFFFFFFF" passes and becomes -1 below.
            if (value > 0xFFFFFFFFu)
                return std::nullopt;
        }
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }

    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        digitsAt = 1;
    }
    if (digitsAt == text.size())
        return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t k = digitsAt; k < text.size(); ++k) {
        if (!IsDigit(text[k]))
            return std::nullopt;
        value = value * 10 + (text[k] - '0');
        // One more than the largest positive value is let through because "-2147483648" needs it;
        // without the minus, the test after the loop refuses it. Stopping here also keeps long
        // digit strings from overflowing.
        if (value > 2147483648LL)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > 2147483647LL)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::int32_t StrToInt(std::string_view text)
{
    if (auto value = TryStrToInt(text))
        return *value;
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

std::optional<double> TryStrToFloat(std::string_view text, char decimalSeparator)
{
    std::size_t b = 0, e = text.size();
    while (b < e && text[b] == ' ')
        ++b;
    while (e > b && text[e - 1] == ' ')
        --e;
    std::string_view t = text.substr(b, e - b);
    std::string normal; // sign, digits, '.', exponent: the C form strtod reads
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        normal += t[i++];
    // With ',' as the separator, " -1,5e3 " is rebuilt as "-1.5e3" and gives -1500. A second
    // separator ends the loop and is refused as a leftover.
    std::size_t digits = 0;
    bool separator = false;
    for (; i < t.size(); ++i) {
        if (IsDigit(t[i])) {
            normal += t[i];
            ++digits;
        } else if (t[i] == decimalSeparator && !separator) {
            normal += '.';
            separator = true;
        } else {
            break;
        }
    }
    if (digits == 0)
        return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        normal += 'e';
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            normal += t[i++];
        std::size_t expDigits = 0;
        for (; i < t.size() && IsDigit(t[i]); ++i, ++expDigits)
            normal += t[i];
        if (expDigits == 0)
            return std::nullopt;
    }
    if (i != t.size())
        return std::nullopt;
    // from_chars ignores the C locale, which Qt sets from the environment.
    double value = 0;
    // from_chars accepts a leading minus but no plus, so a plus is stepped over. At least one
    // digit was copied, which makes normal[0] valid.
    const char* start = normal.data() + (normal[0] == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(start, normal.data() + normal.size(), value);
    if (error != std::errc() || end != normal.data() + normal.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

char LocaleDecimalSeparator()
{
    const QString point = QLocale().decimalPoint();
    // A separator that is not a single ASCII character does not fit the char returned, so '.' is
    // given instead.
    return point.size() == 1 && point[0].unicode() < 128 ? static_cast<char>(point[0].unicode()) : '.';
}

} // namespace platform
