#pragma once
// The receive buffer of a connection and its line framing, with no socket:
// bytes go in at the back (Append, or received straight into Space() and
// then Commit), lines and counted pieces come out at the front.
//
// A line is the bytes up to and including the first LF; a CR before it
// stays. FindLine remembers how far it has already looked, so a line that
// arrives in many pieces is scanned once in all.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

class TLineBuffer {
public:
    // Holds at least `capacity` bytes; receives come in pieces of up to `chunk`.
    explicit TLineBuffer(std::size_t capacity = 65536, std::size_t chunk = 64 * 1024);

    std::size_t Size() const { return tail_ - head_; }
    bool Empty() const { return tail_ == head_; }
    std::string_view View() const { return {data_.get() + head_, Size()}; }

    void Append(std::string_view bytes);
    // Room for up to one chunk at the back (empty only when the buffer is
    // full); Commit(n) then keeps the first n bytes written there.
    std::span<char> Space();
    void Commit(std::size_t count);

    struct Line {
        enum Status {
            Complete, // `length` bytes, the LF included, form the first line
            Partial,  // no LF yet within the first `max` bytes; more may come
            TooLong,  // `max` bytes are held and none of them is a LF
        };
        Status status;
        std::size_t length;
    };
    // Looks for the first line of at most max bytes, its LF included.
    Line FindLine(std::size_t max);

    // Takes (or drops) up to count bytes from the front.
    std::string Take(std::size_t count);
    void Drop(std::size_t count);
    void Clear() { Drop(Size()); }

private:
    // Allocated once and never cleared: a page of it costs memory only once
    // bytes have been received into it, so an idle connection that has had
    // a few short lines holds a page or two of it, not all of it.
    std::unique_ptr<char[]> data_;
    std::size_t capacity_;
    std::size_t chunk_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::size_t scanned_ = 0; // bytes from head_ known to hold no LF
};
