/*
 * Tests the gate that bulk senders wait at while interactive work is flagged. The fixture parks
 * senders through waitForBulkAdmission. Each sender is launched as a task on the io_context and
 * settled, and a notice callback counts the senders that had to wait. The tests show the waiter
 * limit is 11 plus one for each registered pulled-window sender. Clearing the interactive flag
 * releases parked senders, close fails them and keeps failing later callers, and cancelling a task
 * removes just that waiter.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-transport/QUICOutboundAdmissionGate.hpp"
#include "tests/kestrand/quic-transport/TransportTestSupport.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using Failure = QUICOutboundAdmissionGate::Failure;

struct GateFixture : ::testing::Test {
    asio::io_context context;
    // A fresh gate for each test; the limit test replaces it for each case.
    std::shared_ptr<QUICOutboundAdmissionGate> gate = QUICOutboundAdmissionGate::make();
    int waitNotices = 0;

    // Settles before returning, so every launched sender has either passed or parked. The tests
    // show that only a sender that parks fires the notice: passing or refused senders leave
    // waitNotices unchanged.
    std::vector<std::shared_ptr<Launched<void>>> park(int count) {
        std::vector<std::shared_ptr<Launched<void>>> runs;
        for (int i = 0; i < count; ++i) {
            runs.push_back(launch(context, gate->waitForBulkAdmission([this] { ++waitNotices; })));
        }
        settle(context);
        return runs;
    }
};

TEST_F(GateFixture, WithoutInteractiveWorkSendersPassAtOnce) {
    auto runs = park(3);
    for (auto& run : runs) {
        EXPECT_TRUE(run->done && !run->error);
    }
    EXPECT_EQ(waitNotices, 0);
}

TEST_F(GateFixture, WaiterLimitGrowsWithPulledWindowSenders) {
    struct Case {
        int senders;
        int admitted;
    };
    // Worked limits: with no senders, 11 waiters park; with two registered senders, 13 park. The
    // next one is refused.
    for (const auto& c : {Case{0, 11}, Case{2, 13}}) {
        SCOPED_TRACE(c.senders);
        gate = QUICOutboundAdmissionGate::make();
        waitNotices = 0;
        std::vector<std::unique_ptr<PulledWindowDatagramAdmission>> admissions;
        for (int i = 0; i < c.senders; ++i) {
            admissions.push_back(gate->registerPulledWindowSender());
        }
        gate->setHasInteractiveWork(true);
        auto parked = park(c.admitted);
        // The 12th or 14th sender fails at once with resourceLimitExceeded instead of parking.
        auto refused = park(1);
        EXPECT_EQ(waitNotices, c.admitted);
        EXPECT_EQ(codeOf<Failure>(refused[0]->error), Failure::Code::resourceLimitExceeded);
        for (auto& run : parked) {
            EXPECT_FALSE(run->done);
        }
        // Clearing interactive work resumes every parked sender without error.
        gate->setHasInteractiveWork(false);
        settle(context);
        for (auto& run : parked) {
            EXPECT_TRUE(run->done && !run->error);
        }
    }
}

TEST_F(GateFixture, ReleasedAdmissionLowersTheLimit) {
    // Destroying the admission unregisters its sender, so the count returns to 0 and the limit
    // falls back to 11.
    auto admission = gate->registerPulledWindowSender();
    EXPECT_EQ(gate->pulledWindowSenderCount(), 1u);
    admission.reset();
    EXPECT_EQ(gate->pulledWindowSenderCount(), 0u);
    gate->setHasInteractiveWork(true);
    park(11);
    auto refused = park(1);
    EXPECT_EQ(codeOf<Failure>(refused[0]->error), Failure::Code::resourceLimitExceeded);
    // Closing and settling fails the 11 parked senders, so none stay suspended when the test ends.
    gate->close();
    settle(context);
}

TEST_F(GateFixture, SwitchingWorkOnAgainParksOnlyNewSenders) {
    gate->setHasInteractiveWork(true);
    auto first = park(2);
    // Turning work off releases the first two. Turning it back on affects only senders that arrive
    // afterwards.
    gate->setHasInteractiveWork(false);
    gate->setHasInteractiveWork(true);
    auto second = park(1);
    for (auto& run : first) {
        EXPECT_TRUE(run->done && !run->error);
    }
    EXPECT_FALSE(second[0]->done);
    gate->close();
    settle(context);
}

// A second close changes nothing, and clearing interactive work after close does not reopen the
// gate.
TEST_F(GateFixture, CloseFailsEveryParkedSenderAndStaysClosed) {
    gate->setHasInteractiveWork(true);
    auto parked = park(3);
    gate->close();
    gate->close();
    gate->setHasInteractiveWork(false);
    settle(context);
    for (auto& run : parked) {
        EXPECT_EQ(codeOf<Failure>(run->error), Failure::Code::closed);
    }
    EXPECT_EQ(codeOf<Failure>(park(1)[0]->error), Failure::Code::closed);
    EXPECT_THROW(gate->registerPulledWindowSender(), Failure);
    EXPECT_EQ(gate->admission(), QUICOutboundAdmissionGate::Admission::closed);
}

TEST_F(GateFixture, CancellationRemovesExactlyOneWaiter) {
    gate->setHasInteractiveWork(true);
    auto parked = park(3);
    // Cancelling the middle task fails only that task as cancelled, and waiterCount drops from 3
    // to 2.
    parked[1]->task.cancel();
    settle(context);
    EXPECT_TRUE(isCancelled(parked[1]->error));
    EXPECT_FALSE(parked[0]->done);
    EXPECT_FALSE(parked[2]->done);
    EXPECT_EQ(gate->waiterCount(), 2u);
    gate->setHasInteractiveWork(false);
    settle(context);
    EXPECT_TRUE(parked[0]->done && !parked[0]->error);
    EXPECT_TRUE(parked[2]->done && !parked[2]->error);
}

}  // namespace
}  // namespace kestrand
