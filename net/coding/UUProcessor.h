#pragma once
// TNMUUProcessor: Base64 and UU coding between two streams, line by line.
#include <array>
#include <cstdint>

#include "platform/Component.h"

class TStream;

enum class UUMethods : std::uint8_t { uuMime = 0, uuCode = 1 };

using ExchangeTable = std::array<char, 64>;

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

private:
    ExchangeTable FEncodeTable{};
};
