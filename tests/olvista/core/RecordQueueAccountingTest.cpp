/*
 * Tests the counters a record sender keeps for a pending stage and an active stage, each as a
 * record count and a byte count, checked against `RecordQueueLimits`. `admitPending` adds to
 * pending; `activate` moves a record's size from pending to active; `completeActive` and
 * `removePending` take it away again. Ordinary records must leave the critical reserves of records
 * and bytes free, while critical records may use them. A refused call returns false and leaves the
 * counters as they were, and any sum that would overflow `int64_t` is refused. The last test
 * drives the counters at random against a model of the records actually held.
 */
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <random>
#include <sstream>

#include "olvista/core/RecordQueueAccounting.hpp"

namespace olvista {
namespace {

// Sizes in binary units, so 20 × MiB is 20,971,520 bytes.
constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;
constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

// 16 pending, 1 active, 32 MiB pending, 20 MiB active, 40 MiB combined, 4 records and 256 KiB
// held back for critical records.
RecordQueueLimits sessionLimits() {
    return RecordQueueLimits(16, 1, 32 * MiB, 20 * MiB, 40 * MiB, 4, 256 * KiB);
}

// With 16 pending slots and 4 reserved, ordinary records stop after 12. The 13th is refused,
// critical records fill slots 13 to 16, and a 17th is refused even when critical.
TEST(RecordQueueAccountingTest, RecordReserveIsLeftForCriticalRecords) {
    const auto limits = sessionLimits();
    RecordQueueAccounting queue;
    for (int record = 0; record < 12; ++record) {
        EXPECT_TRUE(queue.admitPending(1, false, limits)) << record;
    }
    EXPECT_FALSE(queue.canAdmitPending(1, false, limits));
    EXPECT_FALSE(queue.admitPending(1, false, limits));
    for (int record = 12; record < 16; ++record) {
        EXPECT_TRUE(queue.admitPending(1, true, limits)) << record;
    }
    EXPECT_FALSE(queue.admitPending(1, true, limits));
    EXPECT_EQ(queue.pendingRecordCount, 16);
    EXPECT_EQ(queue.pendingBytes, 16);
}

// After the first 20 MiB moves to active, ordinary room is 40 MiB − 256 KiB − 20 MiB = 20,709,376
// bytes of combined budget. A critical record may use the reserve too, up to exactly 40 MiB
// combined.
TEST(RecordQueueAccountingTest, ByteReserveIsLeftForCriticalRecords) {
    const auto limits = sessionLimits();
    RecordQueueAccounting queue;
    ASSERT_TRUE(queue.admitPending(20 * MiB, false, limits));
    ASSERT_TRUE(queue.activate(20 * MiB, limits));
    const std::int64_t ordinaryRoom = 40 * MiB - 256 * KiB - 20 * MiB;
    EXPECT_FALSE(queue.canAdmitPending(ordinaryRoom + 1, false, limits));
    EXPECT_TRUE(queue.canAdmitPending(ordinaryRoom, false, limits));
    EXPECT_FALSE(queue.canAdmitPending(20 * MiB + 1, true, limits));
    EXPECT_TRUE(queue.admitPending(20 * MiB, true, limits));
    EXPECT_EQ(queue.combinedBytes(), 40 * MiB);
}

// Without any active bytes, the 32 MiB pending limit binds before the 40 MiB combined limit, and
// being critical gives no extra room over it.
TEST(RecordQueueAccountingTest, PendingBytesHaveTheirOwnLimitWithoutReserve) {
    const auto limits = sessionLimits();
    RecordQueueAccounting queue;
    EXPECT_FALSE(queue.canAdmitPending(32 * MiB + 1, true, limits));
    EXPECT_TRUE(queue.admitPending(32 * MiB, true, limits));
}

// Only one record may be active. The second activation is refused until the first completes,
// leaving {pending count, active count, pending bytes, active bytes} = {0, 1, 0, 200}.
TEST(RecordQueueAccountingTest, OneRecordInFlightAtATime) {
    const auto limits = sessionLimits();
    RecordQueueAccounting queue;
    queue.admitPending(100, false, limits);
    queue.admitPending(200, false, limits);
    EXPECT_TRUE(queue.activate(100, limits));
    EXPECT_FALSE(queue.canActivate(200, limits));
    EXPECT_FALSE(queue.activate(200, limits));
    EXPECT_TRUE(queue.completeActive(100));
    EXPECT_TRUE(queue.activate(200, limits));
    EXPECT_EQ(queue, (RecordQueueAccounting{0, 1, 0, 200}));
}

// Starting state is one pending record of 10 bytes and one active record of 10 bytes. Each case
// exceeds what a stage holds, goes negative or breaks a limit, and must return false on an
// untouched copy.
TEST(RecordQueueAccountingTest, InvalidRequestsChangeNothing) {
    const auto limits = sessionLimits();
    RecordQueueAccounting queue;
    queue.admitPending(10, false, limits);
    queue.admitPending(10, false, limits);
    queue.activate(10, limits);
    const RecordQueueAccounting before = queue;
    struct Case {
        const char* label;
        std::function<bool(RecordQueueAccounting&)> operation;
    };
    const Case cases[] = {
        {"admit negative", [&](auto& q) { return q.admitPending(-1, true, limits); }},
        {"admit beyond every limit", [&](auto& q) { return q.admitPending(largest, true, limits); }},
        {"activate negative", [&](auto& q) { return q.activate(-1, limits); }},
        {"activate more than pending", [&](auto& q) { return q.activate(11, limits); }},
        {"remove negative", [](auto& q) { return q.removePending(-1); }},
        {"remove more than pending", [](auto& q) { return q.removePending(11); }},
        {"complete more than active", [](auto& q) { return q.completeActive(11); }},
        {"complete negative", [](auto& q) { return q.completeActive(-5); }},
    };
    for (const Case& testCase : cases) {
        RecordQueueAccounting copy = before;
        EXPECT_FALSE(testCase.operation(copy)) << testCase.label;
        EXPECT_EQ(copy, before) << testCase.label;
    }
    // Even a size of 0 is refused when the stage holds no record, so these calls cannot drive a
    // count below zero.
    RecordQueueAccounting empty;
    EXPECT_FALSE(empty.removePending(0));
    EXPECT_FALSE(empty.completeActive(0));
    EXPECT_FALSE(empty.activate(0, limits));
    EXPECT_EQ(empty, RecordQueueAccounting{});
}

// Limits at the `int64_t` maximum with no reserve, so only overflow can refuse. (largest / 2 + 1)
// × 2 is largest + 1, so the combined total of `split` cannot be represented; `combinedBytes`
// returns no value, and any admission is refused.
TEST(RecordQueueAccountingTest, CountersNeverOverflow) {
    const RecordQueueLimits unbounded(largest, largest, largest, largest, largest, 0, 0);
    RecordQueueAccounting queue{largest - 1, 0, largest - 10, 0};
    EXPECT_TRUE(queue.admitPending(10, false, unbounded));
    EXPECT_EQ(queue.pendingRecordCount, largest);
    // A zero-byte record still adds one to the record count, which is already at its maximum.
    EXPECT_FALSE(queue.admitPending(0, false, unbounded));  // the count is at its largest
    RecordQueueAccounting bytes{0, 0, largest - 10, 0};
    EXPECT_FALSE(bytes.admitPending(11, false, unbounded));
    EXPECT_EQ(bytes.pendingBytes, largest - 10);
    RecordQueueAccounting split{1, 0, largest / 2 + 1, largest / 2 + 1};
    EXPECT_EQ(split.combinedBytes(), std::nullopt);
    EXPECT_FALSE(split.admitPending(0, true, unbounded));
    RecordQueueAccounting active{1, largest, 1, 0};
    EXPECT_FALSE(active.activate(1, unbounded));
}

// After `reset` every counter is zero, so the combined total is 0 rather than absent.
TEST(RecordQueueAccountingTest, ResetEmptiesTheCounters) {
    RecordQueueAccounting queue{3, 1, 30, 10};
    queue.reset();
    EXPECT_EQ(queue, RecordQueueAccounting{});
    EXPECT_EQ(queue.combinedBytes(), 0);
}

// Death tests match these words in the failure message. The five limits must be positive, the
// reserves must not be negative, and a reserve may not exceed the limit it is carved from. A
// reserve of 2 against limits of 1 fails; equal values build equal limits.
TEST(RecordQueueAccountingTest, LimitsThatBreakTheirInvariantsStopTheProgram) {
    EXPECT_DEATH(RecordQueueLimits(0, 1, 1, 1, 1, 0, 0), "positive");
    EXPECT_DEATH(RecordQueueLimits(1, 1, 1, 1, 0, 0, 0), "positive");
    EXPECT_DEATH(RecordQueueLimits(1, 1, 1, 1, 1, -1, 0), "negative");
    EXPECT_DEATH(RecordQueueLimits(1, 1, 1, 1, 1, 0, -1), "negative");
    EXPECT_DEATH(RecordQueueLimits(1, 1, 1, 1, 1, 2, 0), "record reserve");
    EXPECT_DEATH(RecordQueueLimits(1, 1, 1, 1, 1, 0, 2), "byte reserve");
    EXPECT_EQ(RecordQueueLimits(1, 1, 1, 1, 1, 1, 1), RecordQueueLimits(1, 1, 1, 1, 1, 1, 1));
}

// A sender driven at random: records are queued, started, completed and dropped with their real
// sizes, and now and then a request that does not match anything is thrown in. After every step
// the counters must match the records the sender holds, stay within the budget, never go below 0,
// and a refused request must leave everything as it was.
TEST(RecordQueueAccountingTest, RandomSenderKeepsTheCountersTrue) {
    // A fixed seed makes every run repeatable, and the seed is printed with each failure.
    constexpr std::uint64_t seed = 0x0E0E0E;
    std::mt19937_64 random(seed);
    // Four limit sets: the session limits, small limits with a reserve, unbounded limits without
    // reserves, and a set whose reserves take all 3 record slots and every combined byte, so only
    // critical records can ever be admitted.
    const RecordQueueLimits limitSets[] = {
        sessionLimits(),
        RecordQueueLimits(4, 2, 1000, 600, 1200, 1, 100),
        RecordQueueLimits(largest, largest, largest, largest, largest, 0, 0),
        RecordQueueLimits(3, 3, largest, largest, largest, 3, largest),
    };
    for (int run = 0; run < 400; ++run) {
        const RecordQueueLimits& limits = limitSets[run % std::size(limitSets)];
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", run " << run);
        RecordQueueAccounting queue;
        std::deque<std::int64_t> pending;
        std::deque<std::int64_t> active;
        std::ostringstream history;
        // Sizes mix small values, values up to two thirds of the active limit, values within 2 of
        // the combined limit and values within 2 of the `int64_t` maximum, to hit both the limit
        // edges and overflow.
        const auto randomSize = [&]() -> std::int64_t {
            switch (random() % 4) {
                case 0:
                    return static_cast<std::int64_t>(random() % 64);
                case 1:
                    return static_cast<std::int64_t>(random() % (limits.maximumActiveBytes / 3 * 2 + 1));
                case 2:
                    return limits.maximumCombinedBytes - static_cast<std::int64_t>(random() % 3);
                default:
                    return largest - static_cast<std::int64_t>(random() % 3);
            }
        };
        for (int step = 0; step < 80; ++step) {
            const RecordQueueAccounting before = queue;
            bool applied = false;
            // Values 0–3 admit, 4–6 activate, 7–8 complete and 9 removes. When the chosen stage is
            // empty, control falls through to a stray request instead.
            const auto operation = random() % 10;
            if (operation < 4) {
                const std::int64_t size = randomSize();
                const bool critical = random() % 3 == 0;
                history << " admit(" << size << (critical ? ",critical)" : ")");
                // `canAdmitPending` must give the same answer that `admitPending` then acts on.
                const bool allowed = queue.canAdmitPending(size, critical, limits);
                applied = queue.admitPending(size, critical, limits);
                EXPECT_EQ(applied, allowed);
                if (applied) {
                    pending.push_back(size);
                    // An ordinary admission must leave both the reserved records and the reserved
                    // bytes unused.
                    if (!critical) {
                        EXPECT_LE(queue.pendingRecordCount,
                                  limits.maximumPendingRecordCount - limits.reservedCriticalRecordCount);
                        EXPECT_LE(*queue.combinedBytes(),
                                  limits.maximumCombinedBytes - limits.reservedCriticalBytes);
                    }
                }
            } else if (operation < 7 && !pending.empty()) {
                // Records are activated oldest first, and the model moves the same size from the
                // front of `pending` to `active`.
                history << " activate(" << pending.front() << ")";
                const bool allowed = queue.canActivate(pending.front(), limits);
                applied = queue.activate(pending.front(), limits);
                EXPECT_EQ(applied, allowed);
                if (applied) {
                    active.push_back(pending.front());
                    pending.pop_front();
                }
            } else if (operation < 9 && !active.empty()) {
                history << " complete(" << active.front() << ")";
                // The model holds exactly this active size, so completing it must always succeed.
                applied = queue.completeActive(active.front());
                EXPECT_TRUE(applied);
                active.pop_front();
            } else if (operation == 9 && !pending.empty()) {
                history << " remove(" << pending.back() << ")";
                // Dropping the newest pending record must also succeed, since its size is part of
                // the pending total.
                applied = queue.removePending(pending.back());
                EXPECT_TRUE(applied);
                pending.pop_back();
            } else {
                // A request that matches no record: more bytes than either stage holds, or a
                // negative size.
                const std::int64_t held = std::max(queue.pendingBytes, queue.activeBytes);
                // `held + 1` exceeds both stages' byte totals, so no record can match it. When
                // `held` is already the maximum, a negative size is used so the addition cannot
                // overflow.
                const std::int64_t size = random() % 2 == 0 || held == largest
                                              ? -1 - static_cast<std::int64_t>(random() % 5)
                                              : held + 1;
                history << " stray(" << size << ")";
                EXPECT_FALSE(queue.removePending(size));
                EXPECT_FALSE(queue.completeActive(size));
                EXPECT_FALSE(queue.activate(size, limits));
            }
            // The history is attached to every later failure, giving the full sequence of steps
            // that led to it.
            SCOPED_TRACE(history.str());
            if (!applied) {
                EXPECT_EQ(queue, before) << "a refused request changed the counters";
            }

            // The model's sums are what the counters must equal after every step, whether the
            // request was applied or refused.
            std::int64_t pendingSum = 0;
            std::int64_t activeSum = 0;
            for (const std::int64_t size : pending) {
                pendingSum += size;
            }
            for (const std::int64_t size : active) {
                activeSum += size;
            }
            EXPECT_EQ(queue.pendingRecordCount, static_cast<std::int64_t>(pending.size()));
            EXPECT_EQ(queue.activeRecordCount, static_cast<std::int64_t>(active.size()));
            EXPECT_EQ(queue.pendingBytes, pendingSum);
            EXPECT_EQ(queue.activeBytes, activeSum);
            EXPECT_GE(queue.pendingRecordCount, 0);
            EXPECT_GE(queue.activeRecordCount, 0);
            EXPECT_GE(queue.pendingBytes, 0);
            EXPECT_GE(queue.activeBytes, 0);
            EXPECT_LE(queue.pendingRecordCount, limits.maximumPendingRecordCount);
            EXPECT_LE(queue.activeRecordCount, limits.maximumActiveRecordCount);
            EXPECT_LE(queue.pendingBytes, limits.maximumPendingBytes);
            EXPECT_LE(queue.activeBytes, limits.maximumActiveBytes);
            // Asserted so the next line never dereferences an empty optional.
            ASSERT_TRUE(queue.combinedBytes().has_value()) << "combined bytes overflowed";
            EXPECT_LE(*queue.combinedBytes(), limits.maximumCombinedBytes);
            // Stops the whole test at the first failing run, so the reported seed, run and history
            // belong to the first divergence rather than a cascade.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

}  // namespace
}  // namespace olvista
