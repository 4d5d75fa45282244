#include "net/coding/UUProcessor.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/Stream.h"

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kUuProbe = 200; // a UU line is looked for within this many bytes
constexpr std::size_t kUuStep = 61;   // one length character and 60 characters
constexpr std::size_t kLineBytes = 45;

// Every byte's part in a Base64 text: its 6-bit value for an alphabet
// character, 64 for "=", kInvalid for the other characters from "+" to
// "z" (127 in the table), kOutside for every byte outside that range.
constexpr std::uint8_t kInvalid = 127;
constexpr std::uint8_t kOutside = 255;
constexpr std::array<std::uint8_t, 256> kClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t)
        v = kOutside;
    for (int c = '+'; c <= 'z'; ++c)
        t[static_cast<std::size_t>(c)] = uu::base64Table[static_cast<std::size_t>(c - '+')];
    return t;
}();

std::uint8_t ClassOf(char c)
{
    return kClass[static_cast<unsigned char>(c)];
}

// For four alphabet characters at once: each table places one character's
// six bits where they land in the three bytes (the first byte lowest), and
// marks every other character with a bit above them.
constexpr std::uint32_t kNotAlphabet = 0x01000000;
constexpr std::array<std::array<std::uint32_t, 256>, 4> kPlace = [] {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::size_t c = 0; c < 256; ++c) {
        const std::uint32_t v = kClass[c];
        if (v >= 64) {
            for (auto& table : t)
                table[c] = kNotAlphabet;
            continue;
        }
        t[0][c] = v << 2;
        t[1][c] = (v >> 4) | ((v & 0xF) << 12);
        t[2][c] = ((v >> 2) << 8) | ((v & 3) << 22);
        t[3][c] = v << 16;
    }
    return t;
}();
bool IsAlphabet(char c)
{
    return ClassOf(c) < 64;
}

// The value a character counts for inside a group. A character outside
// "+" to "z" has no entry in the table; it counts as 0.
std::uint8_t Value(char c)
{
    const std::uint8_t v = ClassOf(c);
    return v == kOutside ? 0 : v;
}

enum class Outcome { Go, StopAll, EndAfterLine };

// Decodes the characters c[0..n) of one Base64 line, or of the part of it
// seen so far when lineEnds is false, writing bytes at o (room for 3 bytes
// per 4 characters, plus 3). Returns how many characters were used up; the
// rest must come again, with more of the line after it. A group is never
// read past the end of its line: a group cut short there gives the bytes
// its two or three characters complete.
std::size_t DecodeSpan(const char* c, std::size_t n, bool lineEnds, bool& skipping, Outcome& outcome, char*& o)
{
    if (n == 0)
        return 0;
    std::size_t i = 0;
    // Whether position k is the line's last character; when the line goes
    // on beyond what is here, the last character here is kept back.
    auto atLast = [&](std::size_t k) { return k + 1 >= n; };
    if (skipping) {
        while (!atLast(i) && !IsAlphabet(c[i])) {
            if (c[i] == '\r' || c[i] == '\n' || c[i] == '=') {
                outcome = Outcome::StopAll;
                return n;
            }
            ++i;
        }
        if (atLast(i))
            return lineEnds ? n : i;
        skipping = false;
    }
    const std::size_t groupsEnd = lineEnds ? n : (n >= 4 ? n - 4 : 0);
    // Whole groups of four alphabet characters: the common case.
    const auto* u = reinterpret_cast<const unsigned char*>(c);
    while (i + 4 <= n && i < groupsEnd) {
        const std::uint32_t bits = kPlace[0][u[i]] | kPlace[1][u[i + 1]] | kPlace[2][u[i + 2]] | kPlace[3][u[i + 3]];
        if (bits >= kNotAlphabet)
            break;
        o[0] = static_cast<char>(bits & 0xFF);
        o[1] = static_cast<char>((bits >> 8) & 0xFF);
        o[2] = static_cast<char>(bits >> 16);
        o += 3;
        i += 4;
    }
    while (lineEnds ? i + 1 < n : i + 4 < n) {
        const std::uint8_t first = ClassOf(c[i]);
        if (first == kOutside || first == kInvalid) {
            ++i;
            continue;
        }
        const std::size_t available = std::min<std::size_t>(4, n - i);
        const std::uint8_t s1 = Value(c[i]);
        const std::uint8_t s2 = Value(c[i + 1]);
        const std::uint8_t s3 = available > 2 ? Value(c[i + 2]) : 0;
        const std::uint8_t s4 = available > 3 ? Value(c[i + 3]) : 0;
        *o++ = static_cast<char>((s1 << 2) | (s2 >> 4));
        if (available < 4) {
            if (available == 3 && c[i + 2] != '=')
                *o++ = static_cast<char>((s2 << 4) | (s3 >> 2));
            if (available == 3 && c[i + 2] == '=')
                outcome = Outcome::EndAfterLine;
            return n;
        }
        if (c[i + 2] == '=') {
            outcome = Outcome::EndAfterLine;
            i += 3;
            continue;
        }
        *o++ = static_cast<char>((s2 << 4) | (s3 >> 2));
        if (c[i + 3] == '=') {
            outcome = Outcome::EndAfterLine;
            i += 3;
            continue;
        }
        *o++ = static_cast<char>((s3 << 6) | s4);
        i += 4;
    }
    return lineEnds ? n : i;
}

// A plain line: only alphabet characters, at least 16 and a multiple of 4
// of them. Such a line decodes to exactly 3 bytes per 4 characters, which
// the fast path below writes without the general rules of a line; any
// other line takes those rules.
constexpr std::size_t kBlock = 16;

bool IsPlainLength(std::size_t length)
{
    return length >= kBlock && length % 4 == 0;
}

// Decodes a line of a plain length into o (room for 3 bytes per 4
// characters, plus 8) when every character is of the alphabet; false, with
// o's bytes undefined, when one is not.
bool DecodePlainLineScalar(const char* c, std::size_t length, char* o)
{
    const auto* u = reinterpret_cast<const unsigned char*>(c);
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < length; i += 4, o += 3) {
        const std::uint32_t bits = kPlace[0][u[i]] | kPlace[1][u[i + 1]] | kPlace[2][u[i + 2]] | kPlace[3][u[i + 3]];
        bad |= bits;
        std::memcpy(o, &bits, 4);
    }
    return bad < kNotAlphabet;
}

#if defined(__x86_64__) || defined(__i386__)
// The same, sixteen characters at a time. Each character's class comes
// from its two nibbles: a table for the high nibble gives one bit per
// range of the alphabet it may start, a table for the low nibble the
// ranges in which it is not a character of the alphabet; a common bit
// marks an invalid one. The high nibble (and "/" apart) then picks what is
// added to the character to give its six bits, which are packed into 12
// bytes. The last block of a line that is not a multiple of 16 overlaps
// the one before it.
[[gnu::target("ssse3")]] inline void DecodeBlockSsse3(const char* c, char* o, __m128i& bad)
{
    const __m128i lowBits =
        _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i highBits =
        _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i shift = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(text, 4), nibble);
    const __m128i low = _mm_and_si128(text, nibble);
    bad = _mm_or_si128(bad, _mm_and_si128(_mm_shuffle_epi8(lowBits, low), _mm_shuffle_epi8(highBits, high)));
    const __m128i isSlash = _mm_cmpeq_epi8(text, _mm_set1_epi8('/'));
    const __m128i values = _mm_add_epi8(text, _mm_shuffle_epi8(shift, _mm_add_epi8(isSlash, high)));
    const __m128i packed =
        _mm_madd_epi16(_mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140)), _mm_set1_epi32(0x00011000));
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(packed, order));
}

[[gnu::target("ssse3")]] bool DecodePlainLineSsse3(const char* c, std::size_t length, char* o)
{
    __m128i bad = _mm_setzero_si128();
    std::size_t at = 0;
    for (; at + kBlock <= length; at += kBlock)
        DecodeBlockSsse3(c + at, o + at / 4 * 3, bad);
    if (at < length)
        DecodeBlockSsse3(c + length - kBlock, o + (length - kBlock) / 4 * 3, bad);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) == 0xFFFF;
}

// The same, 32 characters at a time, for lines of 32 or more: each half
// of the register as above, and the two halves' 12 bytes then joined.
[[gnu::target("avx2")]] inline void DecodeBlockAvx2(const char* c, char* o, __m256i& bad)
{
    const __m256i lowBits = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                             0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                             0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i highBits = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i shift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                           -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    bad =
        _mm256_or_si256(bad, _mm256_and_si256(_mm256_shuffle_epi8(lowBits, low), _mm256_shuffle_epi8(highBits, high)));
    const __m256i isSlash = _mm256_cmpeq_epi8(text, _mm256_set1_epi8('/'));
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(shift, _mm256_add_epi8(isSlash, high)));
    const __m256i packed =
        _mm256_madd_epi16(_mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140)), _mm256_set1_epi32(0x00011000));
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                           9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i joined =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, order), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), joined);
}

[[gnu::target("avx2")]] bool DecodePlainLineAvx2(const char* c, std::size_t length, char* o)
{
    constexpr std::size_t kWide = 32;
    if (length < kWide)
        return DecodePlainLineSsse3(c, length, o);
    __m256i bad = _mm256_setzero_si256();
    std::size_t at = 0;
    for (; at + kWide <= length; at += kWide)
        DecodeBlockAvx2(c + at, o + at / 4 * 3, bad);
    if (at < length)
        DecodeBlockAvx2(c + length - kWide, o + (length - kWide) / 4 * 3, bad);
    return _mm256_testz_si256(bad, bad) != 0;
}
#endif

using PlainLineDecoder = bool (*)(const char*, std::size_t, char*);

PlainLineDecoder ChoosePlainLineDecoder()
{
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2"))
        return DecodePlainLineAvx2;
    if (__builtin_cpu_supports("ssse3"))
        return DecodePlainLineSsse3;
#endif
    return DecodePlainLineScalar;
}

// Decodes the plain lines at the start of c[0..n), each ended by LF or
// CR LF, up to the first line that is not plain or not whole here. Writes
// at o (room for 3 bytes per 4 characters, plus 8) and returns how many
// characters it used up.
std::size_t DecodePlainLines(const char* c, std::size_t n, char*& o)
{
    static const PlainLineDecoder decode = ChoosePlainLineDecoder();
    std::size_t at = 0;
    std::size_t guess = 0; // the length of the line before: most are alike
    for (;;) {
        const char* line = c + at;
        const std::size_t rest = n - at;
        std::size_t length = guess;
        // A guessed end is checked by the decoding: a line feed before it
        // would not be of the alphabet.
        if (length == 0 || length >= rest || (line[length] != '\n' && line[length] != '\r')) {
            const void* lf = std::memchr(line, '\n', rest);
            if (!lf)
                return at;
            length = static_cast<std::size_t>(static_cast<const char*>(lf) - line);
            if (length > 0 && line[length - 1] == '\r')
                --length;
        }
        std::size_t used = length + 1;
        if (line[length] == '\r') {
            if (length + 1 >= rest || line[length + 1] != '\n')
                return at;
            ++used;
        }
        if (!IsPlainLength(length) || !decode(line, length, o))
            return at;
        o += length / 4 * 3;
        at += used;
        guess = length;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The 6-bit values of 12 bytes, one per byte of the result: each lane of
// four takes its three bytes twice over, and two multiplications move the
// four values into place.
[[gnu::target("ssse3")]] inline __m128i EncodeValuesSsse3(const unsigned char* b)
{
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), spread);
    const __m128i firstAndThird =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i secondAndFourth =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    return _mm_or_si128(firstAndThird, secondAndFourth);
}

// The Base64 characters of sixteen values: what is added to a value to
// give its character depends on its range only, and a range is told by
// one saturated subtraction and one comparison.
[[gnu::target("ssse3")]] inline __m128i MimeCharactersSsse3(__m128i values)
{
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    return _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
}

// The UU characters: the blank plus the value, the back-quote for 0.
[[gnu::target("ssse3")]] inline __m128i UuCharactersSsse3(__m128i values)
{
    const __m128i zero = _mm_and_si128(_mm_cmpeq_epi8(values, _mm_setzero_si128()), _mm_set1_epi8('`' - ' '));
    return _mm_add_epi8(_mm_add_epi8(values, _mm_set1_epi8(' ')), zero);
}

// The 60 characters of a whole line of 45 bytes (read up to 4 bytes past
// its end), in four blocks of 12 bytes, the last overlapping the one before.
template <bool kUu>
[[gnu::target("ssse3")]] void EncodeLineSsse3(const unsigned char* b, char* o)
{
    for (const std::size_t at : {0, 12, 24, 33}) {
        const __m128i values = EncodeValuesSsse3(b + at);
        const __m128i text = kUu ? UuCharactersSsse3(values) : MimeCharactersSsse3(values);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + at / 3 * 4), text);
    }
}
#endif

using LineEncoder = void (*)(const unsigned char*, char*);

// The encoder of whole lines for the method's alphabet, where the
// processor has one; null otherwise.
LineEncoder ChooseLineEncoder([[maybe_unused]] UUMethods method)
{
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("ssse3"))
        return method == UUMethods::uuCode ? EncodeLineSsse3<true> : EncodeLineSsse3<false>;
#endif
    return nullptr;
}

bool IsBeginLine(std::string_view line)
{
    return line.substr(0, 6) == "begin ";
}

bool IsEndLine(std::string_view line)
{
    const auto last = line.find_last_not_of(" \r");
    return last != std::string_view::npos && line.substr(0, last + 1) == "end";
}

} // namespace

TNMUUProcessor::TNMUUProcessor(TComponent* owner) : TComponent(owner) {}

void TNMUUProcessor::SetEncodeTable()
{
    FEncodeTable = Method == UUMethods::uuMime ? uu::MimeTable : uu::UUTABLE;
}

void TNMUUProcessor::Encode()
{
    TStream& source = *SourceStream;
    TStream& target = *TargetStream;
    source.SetPosition(0);
    if (OnBeginEncode)
        OnBeginEncode(this);
    auto closing = [&] {
        target.SetPosition(0);
        if (OnEndEncode)
            OnEndEncode(this);
    };
    try {
        SetEncodeTable();
        const bool uuCode = Method == UUMethods::uuCode;
        const char* table = FEncodeTable.data();
        // The two characters of every 12 bits: a group of three bytes is
        // two look-ups.
        std::array<char, 2 * 4096> pairs{};
        for (std::size_t v = 0; v < 4096; ++v) {
            pairs[2 * v] = table[v >> 6];
            pairs[2 * v + 1] = table[v & 63];
        }
        const std::string_view lineBreak = LineBreak;
        const LineEncoder encodeLine = ChooseLineEncoder(Method);
        // Whole lines are read and written in chunks; the text is the same
        // as reading 45 bytes at a time.
        constexpr std::size_t kLinesPerChunk = 5824; // 256 KiB of lines
        // Four bytes more than the chunk: a whole line is read so far past its end.
        std::vector<unsigned char> in(kLineBytes * kLinesPerChunk + 4);
        std::string out((1 + 60 + LineBreak.size()) * kLinesPerChunk, '\0');
        for (;;) {
            std::size_t got = 0;
            const std::size_t chunk = kLineBytes * kLinesPerChunk;
            while (got < chunk) {
                const auto n = source.Read(in.data() + got, static_cast<std::int64_t>(chunk - got));
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            if (got == 0)
                break;
            char* o = out.data();
            for (std::size_t at = 0; at < got; at += kLineBytes) {
                const std::size_t n = std::min(kLineBytes, got - at);
                const unsigned char* b = in.data() + at;
                if (uuCode)
                    *o++ = table[n];
                if (encodeLine && n == kLineBytes) {
                    encodeLine(b, o);
                    o += 60;
                    o = std::copy(lineBreak.begin(), lineBreak.end(), o);
                    continue;
                }
                std::size_t k = 0;
                for (; k + 3 <= n; k += 3) {
                    const std::uint32_t v = (std::uint32_t{b[k]} << 16) | (std::uint32_t{b[k + 1]} << 8) | b[k + 2];
                    std::memcpy(o, &pairs[2 * (v >> 12)], 2);
                    std::memcpy(o + 2, &pairs[2 * (v & 0xFFF)], 2);
                    o += 4;
                }
                if (n - k == 1) {
                    *o++ = table[b[k] >> 2];
                    *o++ = table[(b[k] & 3) << 4];
                    if (!uuCode) {
                        *o++ = '=';
                        *o++ = '=';
                    }
                } else if (n - k == 2) {
                    *o++ = table[b[k] >> 2];
                    *o++ = table[((b[k] & 3) << 4) | (b[k + 1] >> 4)];
                    *o++ = table[(b[k + 1] & 15) << 2];
                    if (!uuCode)
                        *o++ = '=';
                }
                o = std::copy(lineBreak.begin(), lineBreak.end(), o);
            }
            target.WriteBuffer(out.data(), o - out.data());
            if (got < chunk)
                break;
        }
        if (uuCode) {
            const std::string closingLine = table[0] + LineBreak;
            target.WriteString(closingLine);
        }
    } catch (...) {
        closing();
        throw;
    }
    closing();
}

void TNMUUProcessor::Decode()
{
    if (Strict)
        return DecodeStrictly();
    if (OnBeginDecode)
        OnBeginDecode(this);
    TStream& source = *SourceStream;
    ahead_.resize(kChunk);
    aheadBegin_ = aheadEnd_ = 0;
    aheadStreamPos_ = source.Position();
    sourceEnded_ = false;
    out_.resize(kChunk);
    outLength_ = 0;
    if (Method == UUMethods::uuMime)
        Base64Decode();
    else
        StdDecode();
    FlushOut();
    // What was read ahead but not used goes back to the source.
    source.SetPosition(aheadStreamPos_ + static_cast<std::int64_t>(aheadBegin_));
    if (OnEndDecode)
        OnEndDecode(this);
}

bool TNMUUProcessor::FillReadAhead(TStream& stream)
{
    if (sourceEnded_)
        return false;
    if (aheadBegin_ > 0) {
        std::memmove(ahead_.data(), ahead_.data() + aheadBegin_, aheadEnd_ - aheadBegin_);
        aheadStreamPos_ += static_cast<std::int64_t>(aheadBegin_);
        aheadEnd_ -= aheadBegin_;
        aheadBegin_ = 0;
    }
    if (aheadEnd_ == ahead_.size())
        return false;
    stream.SetPosition(aheadStreamPos_ + static_cast<std::int64_t>(aheadEnd_));
    const auto n = stream.Read(ahead_.data() + aheadEnd_, static_cast<std::int64_t>(ahead_.size() - aheadEnd_));
    if (n <= 0) {
        sourceEnded_ = true;
        return false;
    }
    aheadEnd_ += static_cast<std::size_t>(n);
    return true;
}

bool TNMUUProcessor::ReadLnFromStream(TStream& stream, std::string& line, bool& complete)
{
    std::string_view view;
    if (!NextLine(stream, view, complete))
        return false;
    line.assign(view);
    return true;
}

bool TNMUUProcessor::NextLine(TStream& stream, std::string_view& line, bool& complete)
{
    const bool uuCode = Method == UUMethods::uuCode;
    complete = true;
    for (;;) {
        const char* begin = ahead_.data() + aheadBegin_;
        const std::size_t have = aheadEnd_ - aheadBegin_;
        const std::size_t look = uuCode ? std::min(have, kUuProbe) : have;
        if (const void* lf = std::memchr(begin, '\n', look)) {
            std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
            const std::size_t used = length + 1;
            if (length > 0 && begin[length - 1] == '\r')
                --length; // a bare LF line keeps its last character
            line = std::string_view(begin, length);
            aheadBegin_ += used;
            return true;
        }
        if (uuCode && have >= kUuProbe) {
            line = std::string_view(begin, kUuProbe);
            aheadBegin_ += kUuStep;
            return true;
        }
        if (!uuCode && have == ahead_.size()) {
            line = std::string_view(begin, have);
            aheadBegin_ = aheadEnd_;
            complete = false;
            return true;
        }
        if (!FillReadAhead(stream)) {
            if (have == 0)
                return false;
            // A last line without a line feed, moved to the start of the
            // read-ahead by the fill.
            line = std::string_view(ahead_.data() + aheadBegin_, have);
            aheadBegin_ = aheadEnd_;
            return true;
        }
    }
}

char* TNMUUProcessor::Room(std::size_t count)
{
    if (outLength_ + count > out_.size()) {
        FlushOut();
        if (count > out_.size())
            out_.resize(count);
    }
    return out_.data() + outLength_;
}

void TNMUUProcessor::Emitted(const char* end)
{
    outLength_ = static_cast<std::size_t>(end - out_.data());
}

void TNMUUProcessor::FlushOut()
{
    if (outLength_ > 0)
        TargetStream->WriteBuffer(out_.data(), static_cast<std::int64_t>(outLength_));
    outLength_ = 0;
}

void TNMUUProcessor::Base64Decode()
{
    TStream& source = *SourceStream;
    std::string_view line;
    std::string pending; // the unused end of a long line's piece, and the next piece
    bool complete = true;
    Outcome outcome = Outcome::Go;
    for (;;) {
        // Plain lines straight from the read-ahead; the first other line,
        // or one not whole there, the line reader brings.
        const std::size_t have = aheadEnd_ - aheadBegin_;
        char* fast = Room(have / 4 * 3 + 8);
        aheadBegin_ += DecodePlainLines(ahead_.data() + aheadBegin_, have, fast);
        Emitted(fast);
        if (!NextLine(source, line, complete))
            break;
        if (line.size() <= 2 || line.substr(0, 4) == "====") {
            // A skipped line may be the first piece of a long one: pass the rest.
            while (!complete && NextLine(source, line, complete)) {
            }
            continue;
        }
        bool skipping = true;
        pending.clear();
        for (;;) {
            std::string_view text = line;
            if (!pending.empty())
                text = pending.append(line);
            char* o = Room(text.size() / 4 * 3 + 3);
            const std::size_t used = DecodeSpan(text.data(), text.size(), complete, skipping, outcome, o);
            Emitted(o);
            if (complete || outcome == Outcome::StopAll)
                break;
            pending = std::string(text.substr(used));
            if (!NextLine(source, line, complete)) {
                // The source ended inside the line: what is left ends it.
                line = {};
                complete = true;
            }
        }
        if (outcome != Outcome::Go)
            return;
    }
}

void TNMUUProcessor::StdDecode()
{
    TStream& source = *SourceStream;
    std::string_view line;
    bool complete = true;
    while (NextLine(source, line, complete)) {
        // The framing lines of a full uuencode file are not data.
        if (line.size() <= 2 || IsBeginLine(line) || IsEndLine(line))
            continue;
        int k = UuDEC(line[0]);
        if (k == 0) {
            NextLine(source, line, complete);
            continue;
        }
        char* o = Room(static_cast<std::size_t>(k) + 3);
        // A count that asks for more than the line holds stops at its end;
        // characters missing from the last group count as 0.
        for (std::size_t i = 1; k > 0 && i < line.size(); i += 4, k -= 3) {
            const std::uint8_t d1 = UuDEC(line[i]);
            const std::uint8_t d2 = i + 1 < line.size() ? UuDEC(line[i + 1]) : 0;
            const std::uint8_t d3 = i + 2 < line.size() ? UuDEC(line[i + 2]) : 0;
            const std::uint8_t d4 = i + 3 < line.size() ? UuDEC(line[i + 3]) : 0;
            const char bytes[3] = {static_cast<char>((d1 << 2) | (d2 >> 4)), static_cast<char>((d2 << 4) | (d3 >> 2)),
                                   static_cast<char>((d3 << 6) | d4)};
            o = std::copy_n(bytes, std::min(k, 3), o);
        }
        Emitted(o);
    }
}
