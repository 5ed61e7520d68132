#include <gtest/gtest.h>

#include "kestrand/quic-media/CloseOnce.hpp"
#include "kestrand/quic-media/QUICMediaConnectionError.hpp"
#include "tests/kestrand/quic-transport/TransportTestSupport.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;

// The first caller closes; one that comes while the close runs waits for `finish` and does not
// close again; one that comes after returns at once.
TEST(CloseOnce, TheFirstCallerClosesAndLaterOnesWaitForItToFinish) {
    asio::io_context context;
    CloseOnce closing;

    auto first = launch(context, closing.begin());
    settle(context);
    ASSERT_TRUE(first->done);
    EXPECT_EQ(first->value, true);
    EXPECT_TRUE(closing.hasBegun());
    EXPECT_FALSE(closing.isDone());

    auto during = launch(context, closing.begin());
    settle(context);
    EXPECT_FALSE(during->done);

    closing.finish();
    settle(context);
    ASSERT_TRUE(during->done);
    EXPECT_EQ(during->value, false);
    EXPECT_TRUE(closing.isDone());

    auto after = launch(context, closing.begin());
    settle(context);
    ASSERT_TRUE(after->done);
    EXPECT_EQ(after->value, false);
}

// A closer's own cancellation does not end its wait: it still returns only once the close is done.
TEST(CloseOnce, ACancelledCallerStillWaitsForTheCloseToFinish) {
    asio::io_context context;
    CloseOnce closing;
    launch(context, closing.begin());
    settle(context);

    auto during = launch(context, closing.begin());
    settle(context);
    during->task.cancel();
    settle(context);
    EXPECT_FALSE(during->done) << "returned before the close was done";

    closing.finish();
    settle(context);
    ASSERT_TRUE(during->done);
    EXPECT_FALSE(during->error);
    EXPECT_EQ(during->value, false);
}

TEST(CloseOnce, EnsureOpenRefusesOnceTheCloseHasBegun) {
    asio::io_context context;
    CloseOnce closing;

    auto open = launch(context, closing.ensureOpen());
    settle(context);
    ASSERT_TRUE(open->done);
    EXPECT_FALSE(open->error);

    launch(context, closing.begin());
    settle(context);
    auto closed = launch(context, closing.ensureOpen());
    settle(context);
    ASSERT_TRUE(closed->done);
    EXPECT_EQ(codeOf<QUICMediaConnectionError>(closed->error), QUICMediaConnectionError::Code::closed);
}

}  // namespace
}  // namespace kestrand
