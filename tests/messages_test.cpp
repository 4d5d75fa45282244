// Posted messages between threads, in the thread sanitizer's build too.
// Qt orders the posts into one thread's event queue with a lock that the
// sanitizer cannot see (Qt is not built with it); the platform makes each
// of its posts under a lock of its own, so that the sanitizer sees the same
// order and reports no race inside Qt's queue.
#include <QObject>

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Messages.h"
#include "tests/support/Waiting.h"

TEST(PostedMessages, OtherThreadsPostWhileTheWindowsOwnThreadQueuesDeletions)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 20000; // enough for the queue to grow while both post
    int seen = 0, queued = 0, deleted = 0;
    // Every few messages the handler queues a deletion into its own
    // thread's queue, as a socket that lets go of its watch inside a
    // notification does, while the other threads go on posting.
    TMessageWindow window([&](TMessage& m) {
        if (m.Msg != WM_USER + 1 || ++seen % 8 != 0)
            return;
        auto object = std::make_unique<QObject>();
        QObject::connect(object.get(), &QObject::destroyed, [&] { ++deleted; });
        ++queued;
        platform::DeleteLater(object.release());
    });
    const HWND handle = window.Handle();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([handle] {
            for (int i = 0; i < kEach; ++i)
                platform::PostMessage(handle, WM_USER + 1, 0, 0);
        });
    }
    EXPECT_TRUE(testing_support::WaitFor([&] { return seen == kThreads * kEach && deleted == queued; }))
        << seen << " messages seen, " << deleted << " of " << queued << " objects deleted";
    for (auto& poster : posters)
        poster.join();
}
