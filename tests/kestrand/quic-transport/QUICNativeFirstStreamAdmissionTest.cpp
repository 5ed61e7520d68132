/*
 * Tests a one-shot gate that a waiter awaits on a manual clock until a first stream is admitted or
 * a timeout passes. Each test launches wait() on the io_context, moves the fake clock and checks
 * how the wait ended and what a later admit() throws. The outcome is fixed once: a second admit, a
 * second wait, or an admit after expiry each report an error code.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-transport/QUICNativeFirstStreamAdmission.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/kestrand/quic-transport/TransportTestSupport.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using namespace std::chrono_literals;
using ErrorCode = QUICInteractiveConnectionError::Code;

struct FirstStreamFixture : ::testing::Test {
    asio::io_context context;
    fakes::ManualClock manual;
    QUICNativeFirstStreamAdmission gate{6s};

    // Settles before moving the clock so pending work has started, and again after so whatever the
    // new time makes due has run.
    void advance(std::chrono::nanoseconds step) {
        settle(context);
        manual.advance(step);
        settle(context);
    }
};

// Turns admit()'s exception into its code, or nullopt when admit() returns normally.
std::optional<ErrorCode> admitError(QUICNativeFirstStreamAdmission& gate) {
    try {
        gate.admit();
        return std::nullopt;
    } catch (const QUICInteractiveConnectionError& e) {
        return e.code;
    }
}

TEST_F(FirstStreamFixture, ArrivalBeforeTheWaitReturnsAtOnce) {
    gate.admit();
    auto wait = launch(context, gate.wait(manual.clock()));
    settle(context);
    EXPECT_TRUE(wait->done && !wait->error);
    EXPECT_EQ(admitError(gate), ErrorCode::invalidConfiguration);
}

// Five of the six seconds pass unresolved; admit then completes the wait, and ten seconds in total
// still leave the gate admitted rather than expired.
TEST_F(FirstStreamFixture, ArrivalWithinTheTimeout) {
    auto wait = launch(context, gate.wait(manual.clock()));
    advance(5s);
    EXPECT_FALSE(wait->done);
    EXPECT_EQ(admitError(gate), std::nullopt);
    settle(context);
    EXPECT_TRUE(wait->done && !wait->error);
    advance(5s);
    EXPECT_EQ(gate.state(), QUICNativeFirstStreamAdmission::State::admitted);
}

// At exactly the six-second timeout the waiter fails, and a later admit reports the same code.
TEST_F(FirstStreamFixture, NoArrivalExpiresForBoth) {
    auto wait = launch(context, gate.wait(manual.clock()));
    advance(6s);
    EXPECT_EQ(codeOf<QUICInteractiveConnectionError>(wait->error), ErrorCode::deadlineExceeded);
    EXPECT_EQ(admitError(gate), ErrorCode::deadlineExceeded);
}

// A zero timeout expires on the first settle without moving the clock, yet an earlier admit still
// wins.
TEST_F(FirstStreamFixture, ZeroTimeoutExpiresUnlessAdmittedFirst) {
    QUICNativeFirstStreamAdmission zero(0s);
    auto wait = launch(context, zero.wait(manual.clock()));
    settle(context);
    EXPECT_EQ(codeOf<QUICInteractiveConnectionError>(wait->error), ErrorCode::deadlineExceeded);
    QUICNativeFirstStreamAdmission early(0s);
    early.admit();
    auto admitted = launch(context, early.wait(manual.clock()));
    settle(context);
    EXPECT_TRUE(admitted->done && !admitted->error);
}

// Cancelling neither admits nor expires: a second wait is refused, while the first admit still
// succeeds.
TEST_F(FirstStreamFixture, CancelledWaitLeavesAdmitUsableOnceAndNoSecondWait) {
    auto wait = launch(context, gate.wait(manual.clock()));
    settle(context);
    wait->task.cancel();
    settle(context);
    EXPECT_TRUE(isCancelled(wait->error));
    auto again = launch(context, gate.wait(manual.clock()));
    settle(context);
    EXPECT_EQ(codeOf<QUICInteractiveConnectionError>(again->error), ErrorCode::invalidConfiguration);
    EXPECT_EQ(admitError(gate), std::nullopt);
    EXPECT_EQ(admitError(gate), ErrorCode::invalidConfiguration);
}

}  // namespace
}  // namespace kestrand
