/*
 * Puts a TlsEngine between the caller and a wrapped transport. Start alternates Handshake, Flush
 * and Pull until the engine is done; after that Receive decrypts and Send encrypts. Both flush
 * before new work, so ciphertext left by an earlier call goes out first and in order.
 */
#include "net/tls/TlsTransport.h"

#include <algorithm>

#include "net/socket/ErrorText.h"

namespace {

constexpr std::size_t kRecordBytes = 16 * 1024 + 512; // a TLS record and its overhead

template <class F>
auto Checked(F&& step)
{
    try {
        return step();
    } catch (const tls::ETlsFailure& e) {
        throw ETlsError(e);
    }
}

} // namespace

TTlsTransport::TTlsTransport(std::unique_ptr<TTransport> inner, tls::TlsOptions options)
    : inner_(std::move(inner)), engine_(std::move(options))
{}

TTransport::Result TTlsTransport::Flush()
{
    // outDone_ marks how far out_ has been sent. If 600 of 1000 bytes went out last time, sending
    // goes on at byte 600 and new ciphertext is appended behind the rest; replacing out_ then
    // would lose 400 bytes.
    if (outDone_ == out_.size()) {
        out_ = engine_.TakeOutput();
        outDone_ = 0;
    } else if (engine_.HasOutput()) {
        out_ += engine_.TakeOutput();
    }
    while (outDone_ < out_.size()) {
        const Result sent = inner_->Send(out_.data() + outDone_, out_.size() - outDone_);
        if (sent.status != Result::Done)
            return sent;
        outDone_ += sent.count;
    }
    return {};
}

TTransport::Result TTlsTransport::Pull()
{
    char buffer[kRecordBytes];
    const Result got = inner_->Receive(buffer, sizeof buffer);
    if (got.status == Result::Done) {
        engine_.Feed(buffer, got.count);
        // The new bytes may complete the record, so HasPending may count the engine's input again.
        partialRecord_ = false;
    }
    return got;
}

TTransport::Result TTlsTransport::Start()
{
    return Checked([&]() -> Result {
        for (;;) {
            const bool done = engine_.Handshake();
            // Flushed even when the handshake is not done, because the peer answers only what it
            // has received. If this stops early after the last step, the next Start finds
            // Handshake true and just sends the rest.
            const Result flushed = Flush();
            if (flushed.status != Result::Done)
                return flushed;
            if (done)
                return {};
            const Result got = Pull();
            if (got.status == Result::Closed)
                throw tls::ETlsFailure("the server closed the connection during the handshake");
            if (got.status != Result::Done)
                return got;
        }
    });
}

TTransport::Result TTlsTransport::Receive(char* data, std::size_t length)
{
    return Checked([&]() -> Result {
        const Result flushed = Flush();
        if (flushed.status != Result::Done)
            return flushed;
        std::size_t total = 0;
        while (total < length) {
            std::size_t count = 0;
            const auto state = engine_.ReadPlain(data + total, length - total, count);
            // A read may answer the peer (a key update): that goes out too.
            Flush();
            if (state == tls::TlsEngine::Read::Data) {
                total += count;
                continue;
            }
            if (state == tls::TlsEngine::Read::NeedInput)
                partialRecord_ = engine_.HasInput();
            // Data in hand is returned without touching the socket again: with 40 of 100 bytes
            // read, the caller gets 40. A close seen here is reported by the next call.
            if (total > 0)
                break;
            if (state == tls::TlsEngine::Read::Closed)
                return {Result::Closed};
            const Result got = Pull();
            if (got.status != Result::Done)
                return got;
        }
        return {Result::Done, total};
    });
}

TTransport::Result TTlsTransport::Send(const char* data, std::size_t length)
{
    return Checked([&]() -> Result {
        const Result flushed = Flush();
        if (flushed.status != Result::Done)
            return flushed;
        const std::size_t taken = std::min(length, std::size_t{16 * 1024});
        engine_.WritePlain({data, taken});
        // Taken now; what the socket does not take yet goes at the next call.
        const Result sent = Flush();
        if (sent.status == Result::Error || sent.status == Result::Closed)
            return sent;
        // Reported as taken even if the socket would not accept it yet, since a repeat would
        // encrypt the same bytes twice. Of 40000 bytes, one call takes 16384.
        return {Result::Done, taken};
    });
}

bool TTlsTransport::HasPending() const
{
    return engine_.Pending() > 0 || (engine_.HasInput() && !partialRecord_);
}

bool TTlsTransport::Close()
{
    bool said = false;
    try {
        said = engine_.Shutdown();
        Flush();
    } catch (...) {
        // Saying goodbye is best effort.
    }
    // The wrapped transport is closed first in the expression, so it is closed whatever said
    // holds.
    return inner_->Close() || said;
}
