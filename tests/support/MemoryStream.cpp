/*
 * Joins a test and a component through one State object that both sides hold by shared pointer.
 * Append fills input, Receive and Start take from it through a read position, and Send collects in
 * sent. Each of these three transport calls first asks Operation, which counts the call and may
 * answer with the failure set by FailAt or CloseAt. There is no lock, so both sides have to run on
 * one thread.
 */
#include "tests/support/MemoryStream.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace testing_support {

using Result = TTransport::Result;

struct MemoryStream::State {
    std::string input; // appended; the first `taken` bytes are received
    std::size_t taken = 0;
    std::size_t readSize = 0;
    bool silent = false;
    std::string sent;
    int operations = 0;
    int failAt = 0; // 0: no failure
    Result failure;
    std::string handshake; // still to take before Start is done

    std::size_t Left() const { return input.size() - taken; }

    // Counts an operation; the failure from the cut on.
    std::optional<Result> Operation()
    {
        ++operations;
        if (failAt > 0 && operations >= failAt)
            return failure;
        return std::nullopt;
    }

    Result EndOfInput() const
    {
        if (silent)
            return {Result::WouldBlock, 0, TTransport::Want::Read};
        return {Result::Closed};
    }

    // The view points into input, so callers must copy or compare it before Compact or Append
    // changes the string.
    std::string_view Take(std::size_t length)
    {
        const std::string_view bytes = std::string_view(input).substr(taken, length);
        taken += bytes.size();
        return bytes;
    }

    // Drops the input only once it is used up, so taken can return to zero without moving unread
    // bytes.
    void Compact()
    {
        if (taken < input.size())
            return;
        input.clear();
        taken = 0;
    }
};

namespace {

class End : public TTransport {
public:
    explicit End(std::shared_ptr<MemoryStream::State> state) : s_(std::move(state)) {}

    Result Receive(char* data, std::size_t length) override
    {
        if (auto failed = s_->Operation())
            return *failed;
        if (s_->Left() == 0)
            return s_->EndOfInput();
        // Ten bytes waiting, room for 64 and a read size of 7 give 7 bytes, then 3.
        std::size_t count = std::min(length, s_->Left());
        if (s_->readSize > 0)
            count = std::min(count, s_->readSize);
        std::memcpy(data, s_->Take(count).data(), count);
        s_->Compact();
        return {Result::Done, count};
    }

    Result Send(const char* data, std::size_t length) override
    {
        if (auto failed = s_->Operation())
            return *failed;
        s_->sent.append(data, length);
        return {Result::Done, length};
    }

    // Never while a handshake waits for more: Start could not go on.
    bool HasPending() const override { return s_->Left() > 0 && s_->Left() >= s_->handshake.size(); }

    Result Start() override
    {
        if (auto failed = s_->Operation())
            return *failed;
        const std::size_t wanted = s_->handshake.size();
        if (wanted == 0)
            return {};
        // Input that is too short is left in place, so a later Start can find the whole text; each
        // try counts as an operation.
        if (s_->Left() < wanted)
            return s_->EndOfInput();
        const bool matches = s_->Take(wanted) == s_->handshake;
        s_->Compact();
        // Cleared whether or not the bytes matched, so the handshake is taken once and HasPending
        // no longer holds back shorter input.
        s_->handshake.clear();
        if (!matches)
            return {Result::Error, 0, Want::Read, platform::sock::WSAECONNRESET};
        return {};
    }

private:
    std::shared_ptr<MemoryStream::State> s_;
};

} // namespace

MemoryStream::MemoryStream() : state_(std::make_shared<State>()) {}

MemoryStream::MemoryStream(std::string_view input) : MemoryStream()
{
    Append(input);
}

MemoryStream::~MemoryStream() = default;

std::unique_ptr<TTransport> MemoryStream::Transport()
{
    return std::make_unique<End>(state_);
}

void MemoryStream::Append(std::string_view bytes)
{
    state_->input.append(bytes);
}

void MemoryStream::SetReadSize(std::size_t bytes)
{
    state_->readSize = bytes;
}

void MemoryStream::Silent()
{
    state_->silent = true;
}

void MemoryStream::FailAt(int operation, int winsockError)
{
    // The number counts from the stream's first operation, not from this call: after two
    // operations, 3 fails the next one. CloseAt sets the same fields, so the later of the two
    // calls wins.
    state_->failAt = operation;
    state_->failure = {Result::Error, 0, TTransport::Want::Read, winsockError};
}

void MemoryStream::CloseAt(int operation)
{
    state_->failAt = operation;
    state_->failure = {Result::Closed};
}

void MemoryStream::ExpectHandshake(std::string_view text)
{
    state_->handshake = text;
}

const std::string& MemoryStream::Sent() const
{
    return state_->sent;
}

int MemoryStream::Operations() const
{
    return state_->operations;
}

} // namespace testing_support
