#include "net/socket/LineBuffer.h"

#include <algorithm>
#include <cstring>

TLineBuffer::TLineBuffer(std::size_t capacity, std::size_t chunk)
    : data_(std::make_unique_for_overwrite<char[]>(capacity + chunk)), capacity_(capacity + chunk), chunk_(chunk)
{}

void TLineBuffer::Append(std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto room = Space();
        if (room.empty()) {
            // Appending is not bounded by the receive size: make room.
            auto larger = std::make_unique_for_overwrite<char[]>(capacity_ + bytes.size());
            std::memcpy(larger.get(), data_.get(), tail_);
            data_ = std::move(larger);
            capacity_ += bytes.size();
            continue;
        }
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        Commit(n);
        bytes.remove_prefix(n);
    }
}

std::span<char> TLineBuffer::Space()
{
    // Move what is held to the front once the room behind it drops below a
    // chunk, so a receive can always take a whole chunk while the buffer
    // holds less than its capacity.
    if (capacity_ - tail_ < chunk_ && head_ > 0) {
        std::memmove(data_.get(), data_.get() + head_, Size());
        tail_ -= head_;
        head_ = 0;
    }
    return {data_.get() + tail_, std::min(chunk_, capacity_ - tail_)};
}

void TLineBuffer::Commit(std::size_t count)
{
    tail_ += std::min(count, capacity_ - tail_);
}

TLineBuffer::Line TLineBuffer::FindLine(std::size_t max)
{
    const std::size_t limit = std::min(Size(), max);
    scanned_ = std::min(scanned_, limit);
    const char* start = data_.get() + head_;
    if (const void* lf = std::memchr(start + scanned_, '\n', limit - scanned_))
        return {Line::Complete, static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1};
    scanned_ = limit;
    return {limit >= max ? Line::TooLong : Line::Partial, 0};
}

std::string TLineBuffer::Take(std::size_t count)
{
    count = std::min(count, Size());
    std::string out(data_.get() + head_, count);
    Drop(count);
    return out;
}

void TLineBuffer::Drop(std::size_t count)
{
    count = std::min(count, Size());
    head_ += count;
    scanned_ = scanned_ > count ? scanned_ - count : 0;
    if (head_ == tail_)
        head_ = tail_ = 0;
}
