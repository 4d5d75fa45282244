#pragma once
// What the socket component's tests share: running something once the
// event loop is entered, the text of a failure, a client aimed at
// 127.0.0.1, and one connected on a memory stream. Their waits with
// deadlines are Waiting.h's.
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "net/socket/Powersock.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/Waiting.h"

namespace testing_support {

// Runs fn once the event loop is entered (inside the component's wait).
inline void Soon(int ms, std::function<void()> fn)
{
    QTimer::singleShot(ms, std::move(fn));
}

inline std::string ErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

class SocketTest : public ::testing::Test {
protected:
    static std::unique_ptr<TPowersock> MakeClient(std::uint16_t port, int timeOut = 3000)
    {
        auto client = std::make_unique<TPowersock>(nullptr);
        client->Host = "127.0.0.1";
        client->Port = port;
        client->TimeOut = timeOut;
        return client;
    }
    // Connected on stream, with no socket.
    static std::unique_ptr<TPowersock> Connected(MemoryStream& stream, int timeOut = 3000)
    {
        auto client = std::make_unique<TPowersock>(nullptr);
        client->TimeOut = timeOut;
        client->StartOn(stream.Transport());
        client->Connect();
        return client;
    }
};

} // namespace testing_support
