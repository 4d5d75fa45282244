#pragma once
// TNMUUProcessor: Base64 (RFC 2045) and UU coding between two streams,
// line by line. Both codings put 45 input bytes on a line. In UU coding
// the coder writes only data lines and the closing back-quote line, and
// does not pad the last group to four characters.
//
// Decoding never fails on bad input: it writes what the characters give
// and goes on; it reads only the bytes the source has and always ends.
// Unless Strict is set: then input that is not of the coding is refused
// with EDecodeError, as base64 -d and uudecode refuse it.
// Exceptions of the streams pass to the caller: OnEndEncode still fires,
// OnEndDecode does not.
//
// Memory stays flat: sources are read and targets written in chunks of
// 256 KiB, whatever their size, and a line of any length is decoded as it
// streams past.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Component.h"
#include "platform/Exceptions.h"

class TStream;

// Input that the strict decode mode refuses: "invalid input: " and why.
class EDecodeError : public Exception {
    using Exception::Exception;
};

enum class UUMethods : std::uint8_t { uuMime = 0, uuCode = 1 };

using ExchangeTable = std::array<char, 64>;

namespace uu {

// The UU alphabet: the back-quote for 0, then "!" (33) to "_" (95).
inline constexpr ExchangeTable UUTABLE = [] {
    ExchangeTable t{};
    t[0] = '`';
    for (int i = 1; i < 64; ++i)
        t[static_cast<std::size_t>(i)] = static_cast<char>(32 + i);
    return t;
}();

// The Base64 alphabet.
inline constexpr ExchangeTable MimeTable = [] {
    constexpr char text[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    ExchangeTable t{};
    for (std::size_t i = 0; i < 64; ++i)
        t[i] = text[i];
    return t;
}();

// Decoding table for the codes 43 ("+") to 122 ("z"): the 6-bit value of
// each alphabet character, 64 for "=", 127 for every other one.
inline constexpr std::array<std::uint8_t, 80> base64Table = [] {
    std::array<std::uint8_t, 80> t{};
    for (auto& v : t)
        v = 127;
    for (std::size_t i = 0; i < 64; ++i)
        t[static_cast<std::size_t>(MimeTable[i] - 43)] = static_cast<std::uint8_t>(i);
    t['=' - 43] = 64;
    return t;
}();

} // namespace uu

class TNMUUProcessor : public TComponent {
public:
    explicit TNMUUProcessor(TComponent* owner);

    UUMethods Method = UUMethods::uuMime;
    TNotifyEvent OnBeginEncode;
    TNotifyEvent OnEndEncode;
    TNotifyEvent OnBeginDecode;
    TNotifyEvent OnEndDecode;

    // Not owned; the caller sets both before coding and frees them after.
    TStream* SourceStream = nullptr;
    TStream* TargetStream = nullptr;

    // What ends an encoded line: CR LF, as mail carries it. A text file
    // tool may choose LF.
    std::string LineBreak = "\r\n";

    // Encodes the whole source, from its start, into the target; the target
    // is then set back to its start.
    void Encode();
    // Strict decoding, as without Strict but refusing what is not of the
    // coding; the source is read to its end. Base64: lines of whole groups
    // of four alphabet characters, each ended by LF or CR LF, "=" only to
    // pad the last group ("xx==", "xxx="), and nothing but line ends after
    // it: text joined after padding ("YQ==YWJj") is refused, where the
    // decoder alone would stop at the padding, and so is a group that goes
    // on over a line end, which the decoder reads otherwise than base64 -d. UU: every line a framing line
    // ("begin ...", "end") or characters from the blank to the back-quote.
    // What came before the refused input may have been written already.
    bool Strict = false;

    // Decodes the source from its position into the target at its position.
    // The source is left just after the last line read.
    void Decode();

    // The 6-bit UU value of c: both the back-quote and the blank give 0.
    static std::uint8_t UuDEC(char c) { return static_cast<std::uint8_t>((static_cast<unsigned char>(c) - 32) & 63); }

    // One line of the source without its line end (a CR before the LF goes
    // with it). A last line without a line feed is returned as it is. In UU
    // coding, a line with no line feed within 200 bytes is returned as those
    // 200 bytes and the next line starts 61 bytes after this one (the length
    // of a full UU line). In Base64 a line of any length is returned whole,
    // in pieces of up to 256 KiB: `complete` is false for all but the last
    // piece. False when the source is at its end.
    bool ReadLnFromStream(TStream& stream, std::string& line, bool& complete);

private:
    void DecodeStrictly(); // StrictDecode.cpp
    void SetEncodeTable();
    void Base64Decode();
    void StdDecode();
    bool FillReadAhead(TStream& stream);
    bool NextLine(TStream& stream, std::string_view& line, bool& complete);
    char* Room(std::size_t count); // where the next count bytes of output go
    void Emitted(const char* end);
    void FlushOut();

    ExchangeTable FEncodeTable{};
    // Bytes read from the source ahead of the line reader.
    std::vector<char> ahead_;
    std::size_t aheadBegin_ = 0;
    std::size_t aheadEnd_ = 0;
    std::int64_t aheadStreamPos_ = 0; // source position of ahead_[0]
    bool sourceEnded_ = false;
    std::vector<char> out_; // decoded bytes not yet written
    std::size_t outLength_ = 0;
};
