/*
 * Tests LatestValueStream, which holds at most one unread value for a single reader, so publishing
 * again overwrites it. A reader coroutine records values, the end of the stream, an AsyncError
 * code, or a cancellation. The tests cover overwriting, delivery of the last value published
 * before finish, and refusal of a second simultaneous reader with duplicateConsumer without
 * disturbing the first. They also check that a cancelled reader frees its slot.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <vector>

#include "platform/async/LatestValueStream.hpp"
#include "platform/async/Task.hpp"
#include "tests/fakes/Drain.hpp"

namespace platform {
namespace {

struct Reader {
    std::vector<int> values;
    bool ended = false;
    std::optional<AsyncError::Code> error;
    bool cancelled = false;
};

// An empty optional from next marks the end of the stream.
asio::awaitable<void> read(LatestValueStream<int>& stream, Reader& reader, int limit = 1000) {
    try {
        for (int i = 0; i < limit; ++i) {
            auto next = co_await stream.next();
            if (!next) {
                reader.ended = true;
                co_return;
            }
            reader.values.push_back(*next);
        }
    } catch (const AsyncError& e) {
        reader.error = e.code;
    } catch (const std::system_error& e) {
        reader.cancelled = olvista::isCancellation(e);
    }
}

TEST(LatestValueStreamTest, KeepsOnlyTheNewestUnreadValue) {
    asio::io_context context;
    LatestValueStream<int> stream;
    stream.publish(1);
    stream.publish(2);
    stream.publish(3);
    Reader reader;
    asio::co_spawn(context, read(stream, reader), asio::detached);
    fakes::drain(context);
    // 1 and 2 were overwritten before anyone read them.
    EXPECT_EQ(reader.values, (std::vector<int>{3}));
    stream.publish(4);
    fakes::drain(context);
    stream.publish(5);
    // 5 was published before finish, so it is still read before the end.
    stream.finish();
    // After finish, publish returns false and 6 never arrives.
    EXPECT_FALSE(stream.publish(6));
    fakes::drain(context);
    EXPECT_EQ(reader.values, (std::vector<int>{3, 4, 5}));
    EXPECT_TRUE(reader.ended);
}

TEST(LatestValueStreamTest, SecondConcurrentReaderIsRefused) {
    asio::io_context context;
    LatestValueStream<int> stream;
    Reader first;
    Reader second;
    asio::co_spawn(context, read(stream, first), asio::detached);
    fakes::drain(context);
    asio::co_spawn(context, read(stream, second), asio::detached);
    fakes::drain(context);
    // The refusal ends only the second reader; the first still receives 9.
    EXPECT_EQ(second.error, AsyncError::Code::duplicateConsumer);
    stream.publish(9);
    fakes::drain(context);
    EXPECT_EQ(first.values, (std::vector<int>{9}));
}

TEST(LatestValueStreamTest, CancelledReaderFreesTheSlotAndKeepsTheNextValue) {
    asio::io_context context;
    LatestValueStream<int> stream;
    Reader cancelled;
    auto task = Task<void>::start(context, read(stream, cancelled));
    fakes::drain(context);
    task.cancel();
    fakes::drain(context);
    EXPECT_TRUE(cancelled.cancelled);
    // Published while no reader is waiting, the value is held for the next reader.
    stream.publish(1);
    Reader next;
    asio::co_spawn(context, read(stream, next, 1), asio::detached);
    fakes::drain(context);
    EXPECT_EQ(next.values, (std::vector<int>{1}));
    EXPECT_FALSE(next.error);
}

}  // namespace
}  // namespace platform
