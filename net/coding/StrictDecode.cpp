// The strict decode mode of TNMUUProcessor: the usual decoder over a source
// that checks every byte once, the first time it is read, and the rest of
// the source read through the check once the decoder has stopped, so input
// that is not of the coding is refused as base64 -d and uudecode refuse it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/coding/UUProcessor.h"
#include "platform/Stream.h"

namespace {

// What each byte is in a Base64 text: alphabet (or "="), line end, or neither.
constexpr std::array<std::uint8_t, 256> kBase64Class = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t)
        v = 2;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[static_cast<std::size_t>(c)] = t[static_cast<std::size_t>(c - 'A' + 'a')] = 0;
    for (int c = '0'; c <= '9'; ++c)
        t[static_cast<std::size_t>(c)] = 0;
    t['+'] = t['/'] = t['='] = 0;
    t['\r'] = t['\n'] = 1;
    return t;
}();

// What a run of bytes holds: whether one is not of a Base64 text, and how
// many line ends (the count modulo 4 is exact, all that matters).
struct Base64Scan {
    bool bad = false;
    unsigned ends = 0;
};

// Thirty-two bytes at a time, without branches, so checking costs little
// beside decoding; the per-lane counts may wrap. Built for AVX2 as well,
// which runs where the processor has it.
#if defined(__x86_64__)
[[gnu::target_clones("avx2", "default")]]
#endif
Base64Scan
ScanBase64(const unsigned char* bytes, std::int64_t n)
{
    constexpr std::int64_t kWidth = 32;
    using V = unsigned char __attribute__((vector_size(kWidth)));
    const V zero{};
    V bad{}, lineEnds{};
    std::int64_t i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        V c;
        std::memcpy(&c, bytes + i, kWidth);
        const V alphabet = (V)((c - (zero + 'A')) < zero + 26) | (V)((c - (zero + 'a')) < zero + 26) |
                           (V)((c - (zero + '0')) < zero + 10) | (V)(c == zero + '+') | (V)(c == zero + '/') |
                           (V)(c == zero + '=');
        const V end = (V)(c == zero + '\r') | (V)(c == zero + '\n');
        bad |= ~(alphabet | end);
        lineEnds += end & (zero + 1);
    }
    Base64Scan scan;
    for (int k = 0; k < kWidth; ++k) {
        scan.ends += lineEnds[k];
        scan.bad = scan.bad || bad[k] != 0;
    }
    for (; i < n; ++i) {
        const std::uint8_t kind = kBase64Class[bytes[i]];
        scan.bad = scan.bad || (kind & 2) != 0;
        scan.ends += kind & 1;
    }
    return scan;
}

// Passes the source through and checks each byte once, the first time it
// is read. Base64: lines of whole groups of alphabet characters, each ended
// by LF or CR LF, "=" only to pad the last group ("xx==", "xxx=") and
// nothing but line ends after it. UU: every line a framing line ("begin ...",
// "end") or characters from the blank to the back-quote.
class CheckedSource : public TStream {
public:
    CheckedSource(TStream& inner, UUMethods method) : inner_(inner), method_(method) {}
    std::int64_t Read(void* buffer, std::int64_t count) override
    {
        const std::int64_t at = inner_.Position();
        const std::int64_t n = inner_.Read(buffer, count);
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        const std::int64_t from = std::max<std::int64_t>(0, checked_ - at);
        if (method_ == UUMethods::uuMime)
            CheckBase64(bytes + from, n - from);
        else
            for (std::int64_t i = from; i < n; ++i)
                CheckUu(bytes[i]);
        checked_ = std::max(checked_, at + n);
        return n;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return inner_.Seek(offset, origin); }
    std::int64_t Size() override { return inner_.Size(); }

    // Reads what the decoder left through the check, then raises
    // EDecodeError when anything read was not of the coding.
    void Finish()
    {
        std::vector<char> rest(64 * 1024);
        inner_.SetPosition(checked_);
        while (Read(rest.data(), static_cast<std::int64_t>(rest.size())) > 0) {
        }
        if (method_ == UUMethods::uuCode) {
            EndUuLine();
        } else {
            if (lineText_ != 0)
                Refuse("invalid input: the Base64 text ends inside a group of four");
            EndBase64Line();
            if (pads_ > 0 && pads_ != padsWanted_)
                Refuse("invalid input: padding where a group of four cannot end");
        }
        if (!problem_.empty())
            throw EDecodeError(problem_);
    }

private:
    void Refuse(const char* why)
    {
        if (problem_.empty())
            problem_ = why;
    }
    // Line by line: the decoder reads a line as a run of whole groups, so a
    // group may not go on over a line end, and a CR only ends a line.
    void CheckBase64(const unsigned char* bytes, std::int64_t n)
    {
        while (n > 0) {
            const auto* lf = static_cast<const unsigned char*>(std::memchr(bytes, '\n', static_cast<std::size_t>(n)));
            const std::int64_t length = lf ? lf - bytes : n;
            CheckBase64Piece(bytes, length);
            if (!lf)
                return;
            EndBase64Line();
            bytes += length + 1;
            n -= length + 1;
        }
    }
    // A piece of a line, without its LF.
    void CheckBase64Piece(const unsigned char* bytes, std::int64_t n)
    {
        if (n == 0)
            return;
        lastWasCr_ = bytes[n - 1] == '\r';
        if (pads_ == 0) {
            // Up to the first "=" at full speed; a text has one at most at its end.
            const auto* pad = static_cast<const unsigned char*>(std::memchr(bytes, '=', static_cast<std::size_t>(n)));
            const std::int64_t plain = pad ? pad - bytes : n;
            const Base64Scan scan = ScanBase64(bytes, plain);
            if (scan.bad)
                Refuse("invalid input: a character that is not Base64");
            // The scan counts CR and LF; only CRs are in a piece.
            lineCrs_ += scan.ends % 256;
            lineText_ = (lineText_ + plain - static_cast<std::int64_t>(scan.ends % 256)) & 3;
            if (!pad)
                return;
            // The group's third or fourth character may pad it, no other.
            padsWanted_ = 4 - lineText_;
            if (lineText_ < 2)
                Refuse("invalid input: padding where a group of four cannot end");
            bytes += plain;
            n -= plain;
        }
        for (std::int64_t i = 0; i < n; ++i) {
            const unsigned char c = bytes[i];
            if (c == '=') {
                ++pads_;
                lineText_ = (lineText_ + 1) & 3;
            } else if (c == '\r') {
                ++lineCrs_;
            } else {
                Refuse(kBase64Class[c] == 0 ? "invalid input: Base64 text after the padding"
                                            : "invalid input: a character that is not Base64");
            }
        }
    }
    void EndBase64Line()
    {
        if (lineCrs_ > 1 || (lineCrs_ == 1 && !lastWasCr_))
            Refuse("invalid input: a character that is not Base64");
        if (lineText_ != 0)
            Refuse("invalid input: a line that ends inside a group of four");
        lineCrs_ = 0;
        lineText_ = 0;
        lastWasCr_ = false;
    }
    void CheckUu(unsigned char c)
    {
        if (c == '\n')
            return EndUuLine();
        if (head_.size() < 6)
            head_ += static_cast<char>(c);
        if (c != '\r' && (c < 0x20 || c > 0x60))
            lineBad_ = true;
    }
    void EndUuLine()
    {
        const bool framing = head_.starts_with("begin ") || head_ == "end" || head_ == "end\r";
        if (lineBad_ && !framing)
            Refuse("invalid input: a line that is not UU text");
        head_.clear();
        lineBad_ = false;
    }

    TStream& inner_;
    UUMethods method_;
    std::int64_t checked_ = 0;
    std::int64_t lineText_ = 0; // characters of the line so far, modulo 4
    unsigned lineCrs_ = 0;
    bool lastWasCr_ = false;
    std::int64_t pads_ = 0;
    std::int64_t padsWanted_ = 0;
    std::string head_;
    bool lineBad_ = false;
    std::string problem_;
};

} // namespace

void TNMUUProcessor::DecodeStrictly()
{
    CheckedSource checked(*SourceStream, Method);
    TStream* const source = SourceStream;
    struct Restore {
        TNMUUProcessor& coder;
        TStream* source;
        ~Restore()
        {
            coder.SourceStream = source;
            coder.Strict = true;
        }
    } restore{*this, source};
    SourceStream = &checked;
    Strict = false;
    Decode();
    checked.Finish();
}
