// libFuzzer target for both decoders: the first byte picks the method and
// the strict mode, the rest is the text to decode. Decoding must end, stay
// within its buffers and never fail on the text itself, but for the strict
// mode's refusal.
#include <cstddef>
#include <cstdint>

#include "net/coding/UUProcessor.h"
#include "platform/Stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    TMemoryStream in, out;
    in.WriteBuffer(data + 1, static_cast<std::int64_t>(size - 1));
    in.SetPosition(0);
    TNMUUProcessor coder(nullptr);
    coder.Method = (data[0] & 1) ? UUMethods::uuCode : UUMethods::uuMime;
    coder.Strict = (data[0] & 2) != 0;
    coder.SourceStream = &in;
    coder.TargetStream = &out;
    try {
        coder.Decode();
    } catch (const EDecodeError&) {
        // Refused by the strict mode: a failure, not a crash.
    }
    return 0;
}
