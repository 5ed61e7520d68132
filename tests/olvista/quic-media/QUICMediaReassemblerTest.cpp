/*
 * Exercises QUICMediaReassembler, which takes the datagrams QUICDatagramCodec::packetize cuts from
 * a video frame and rebuilds the frame one accept call at a time, using a caller-supplied clock in
 * nanoseconds. The tests pin down how each datagram is classified as accepted, duplicate, stale or
 * completed. They also cover how a sliding window of frame sequence numbers and the active-frame
 * and byte budgets evict older frames, how a conflicting copy gives a frame up, how lifetimes
 * expire frames, and how activate resets state for a new configuration epoch. The clock passed to
 * accept and expire must never go backwards, so calls in each test keep time in order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-media/QUICMediaReassembler.hpp"
#include "tests/olvista/ExpectError.hpp"
#include "tests/olvista/quic-media/MediaTestSupport.hpp"

namespace olvista {
namespace {

using Code = QUICDatagramError::Code;
using Disposition = QUICMediaReassemblyResult::Disposition;
using testing::expectCode;
using testing::patternBytes;
using testing::videoMetadata;

// Only the active-frame budget, the retained-byte budget, the sequence window and the frame
// lifetime vary between tests; the other constructor arguments stay fixed. The window test's
// numbers derive from the default window of 256.
QUICDatagramLimits limits(std::int64_t active = 8, std::int64_t retainedBytes = 100'000,
                          std::int64_t window = 256, std::uint64_t lifetime = 1'000) {
    return QUICDatagramLimits(10'000, retainedBytes, active, 100, 1'000, window, lifetime);
}

// Every reassembler here is bound to testing::sessionA(), surface 0, video and configuration epoch
// 1; IdentityChecksComeFirstInOrder changes these one at a time, and activate(1, 0) is refused as
// not advancing.
QUICMediaReassembler reassembler(const QUICDatagramLimits& datagramLimits = limits()) {
    return QUICMediaReassembler(testing::sessionA(), 0, QUICMediaKind::video, 1, 0, datagramLimits);
}

// The fragments of frame `sequence`: `size` bytes cut at `stride` bytes per datagram.
std::vector<QUICMediaDatagram> fragments(std::uint64_t sequence, std::size_t size, std::int64_t stride = 10,
                                         bool keyframe = false) {
    // The datagram size is 68 plus stride, so each datagram carries `stride` payload bytes: at the
    // default stride, 30 bytes make fragments 0 to 2 and 120 bytes make 12. The pattern is seeded
    // with the sequence number, so frames differ byte for byte.
    return QUICDatagramCodec::packetize(
        {videoMetadata(sequence, keyframe), patternBytes(size, static_cast<std::uint8_t>(sequence))},
        68 + stride, limits());
}

TEST(QUICMediaReassemblerTest, SingleFragmentCompletesAndASecondCopyIsStale) {
    auto subject = reassembler();
    const auto datagram = fragments(4, 5).front();
    // A 5-byte frame at stride 10 is a single fragment, so the first accept completes it and
    // reports its arrival time 10 as the frame's start.
    const auto first = subject.accept(datagram, 10);
    EXPECT_EQ(first.disposition, Disposition::completed);
    ASSERT_TRUE(first.frame.has_value());
    EXPECT_EQ(first.frame->encodedData, patternBytes(5, 4));
    EXPECT_EQ(first.frameStartedAtNanoseconds, 10u);
    // The completed frame is retired and holds no bytes, so a replayed copy is classified stale
    // rather than duplicate.
    EXPECT_EQ(subject.accept(datagram, 11).disposition, Disposition::stale);
    EXPECT_TRUE(subject.isRetired(4));
    EXPECT_EQ(subject.retainedByteCount(), 0);
}

TEST(QUICMediaReassemblerTest, WindowMovesAndGivesUpFramesLeftBehind) {
    auto subject = reassembler();
    subject.accept(fragments(3, 20).front(), 0);
    // `subject` and `early` both open frames 3 and 200; `early` then jumps straight to 1000, while
    // `subject` first advances through 744.
    auto early = reassembler();
    early.accept(fragments(3, 20).front(), 0);
    early.accept(fragments(200, 20).front(), 0);
    const auto earlyResult = early.accept(fragments(1000, 20).front(), 0);
    // With a window of 256, the lowest accepted number is 1000 - 256 + 1 = 745, so the still-open
    // frames 3 and 200 are given up together.
    EXPECT_EQ(early.minimumFrameSequenceNumber(), 745u);
    EXPECT_EQ(earlyResult.discardedFrameSequenceNumbers, (std::vector<std::uint64_t>{3, 200}));
    // Frames given up by a window move are not counted as retired.
    EXPECT_EQ(early.retiredFrameCount(), 0);
    subject.accept(fragments(200, 20).front(), 0);
    // 200 is below 256, so the window has not moved yet.
    EXPECT_EQ(subject.minimumFrameSequenceNumber(), 0u);
    subject.accept(fragments(744, 5).front(), 0);  // completes at once
    // 744 - 256 + 1 = 489.
    EXPECT_EQ(subject.minimumFrameSequenceNumber(), 489u);
    subject.accept(fragments(700, 20).front(), 0);
    const auto result = subject.accept(fragments(1000, 20).front(), 0);
    EXPECT_EQ(subject.minimumFrameSequenceNumber(), 745u);
    // Only 700 is reported, because 3 and 200 are no longer open once the window has reached 489.
    EXPECT_EQ(result.discardedFrameSequenceNumbers, (std::vector<std::uint64_t>{700}));
    // 744 completed and now lies below 745, so it is stale. 745 is the lowest number in the window
    // and opens a new frame, leaving 745 and 1000 active.
    EXPECT_EQ(subject.accept(fragments(744, 20).front(), 0).disposition, Disposition::stale);
    EXPECT_EQ(subject.accept(fragments(745, 20).front(), 0).disposition, Disposition::accepted);
    EXPECT_EQ(subject.activeFrameCount(), 2);
}

TEST(QUICMediaReassemblerTest, ActiveFrameBudgetEvictsTheLowestFrame) {
    // With an active budget of 2, opening frame 7 pushes out the lowest open frame, 5, after which
    // 5's later fragments are stale.
    auto subject = reassembler(limits(2));
    subject.accept(fragments(5, 20).front(), 0);
    subject.accept(fragments(6, 20).front(), 0);
    const auto result = subject.accept(fragments(7, 20).front(), 0);
    EXPECT_EQ(result.discardedFrameSequenceNumbers, (std::vector<std::uint64_t>{5}));
    EXPECT_EQ(subject.accept(fragments(5, 20)[1], 0).disposition, Disposition::stale);
}

TEST(QUICMediaReassemblerTest, ByteBudgetEvictsLowestFramesUntilTheNewOneFits) {
    // A frame reserves its full encoded size when its first fragment arrives. Frames 1 to 3
    // reserve 9,000 of 10,000 bytes and frame 4 needs 6,000, so 1 is evicted (12,000 is still too
    // much), then 2 (9,000 fits). The 90 fragments are the 30 + 60 of frames 3 and 4 at stride
    // 100, though only one of each arrived.
    auto subject = reassembler(limits(8, 10'000));
    subject.accept(fragments(1, 3'000, 100).front(), 0);
    subject.accept(fragments(2, 3'000, 100).front(), 0);
    subject.accept(fragments(3, 3'000, 100).front(), 0);
    const auto result = subject.accept(fragments(4, 6'000, 100).front(), 0);
    EXPECT_EQ(result.discardedFrameSequenceNumbers, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(subject.retainedByteCount(), 9'000);
    EXPECT_EQ(subject.retainedFragmentCount(), 90);
}

TEST(QUICMediaReassemblerTest, ConflictsGiveTheFrameUp) {
    struct Case {
        const char* name;
        std::function<void(QUICMediaDatagram&)> change;
    };
    // Each case alters one field of a copy of fragment 0, so it no longer matches what frame 9
    // already holds.
    const Case cases[] = {
        {"same index, other bytes", [](auto& d) { d.encodedData = patternBytes(d.encodedData.size(), 99); }},
        {"other timestamp", [](auto& d) { d.metadata.presentationTimestamp += 1; }},
        {"other keyframe flag", [](auto& d) { d.metadata.isKeyframe = true; }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto subject = reassembler();
        const auto parts = fragments(9, 30);
        subject.accept(parts[0], 0);
        auto conflicting = parts[0];
        testCase.change(conflicting);
        try {
            subject.accept(conflicting, 0);
            FAIL() << "no conflict";
        } catch (const QUICDatagramError& error) {
            // The error compares equal only when it names the same frame number.
            EXPECT_EQ(error, QUICDatagramError::conflictingFragment(9));
            EXPECT_NE(error, QUICDatagramError::conflictingFragment(8));
        }
        // After a conflict, the frame's budget is released and the frame is retired, so its other
        // fragments are stale.
        EXPECT_EQ(subject.activeFrameCount(), 0);
        EXPECT_EQ(subject.retainedByteCount(), 0);
        EXPECT_EQ(subject.retainedFragmentCount(), 0);
        EXPECT_EQ(subject.accept(parts[1], 0).disposition, Disposition::stale);
    }
    // Another total size is a conflict too (a valid layout of its own).
    auto subject = reassembler();
    subject.accept(fragments(9, 30)[0], 0);
    // Frame 9 cut to 25 bytes still has a fragment 1, but its total size disagrees with the
    // 30-byte frame already open.
    expectCode<QUICDatagramError>(Code::conflictingFragment, [&] { subject.accept(fragments(9, 25)[1], 0); });
}

TEST(QUICMediaReassemblerTest, DuplicateWithSameBytesChangesNothing) {
    auto subject = reassembler();
    const auto parts = fragments(2, 30);
    // Fragment 1 of a three-fragment frame is sent twice; the second copy is reported as duplicate
    // and counted once, as one fragment of 10 bytes.
    subject.accept(parts[1], 0);
    const auto duplicate = subject.accept(parts[1], 0);
    EXPECT_EQ(duplicate.disposition, Disposition::duplicate);
    EXPECT_FALSE(duplicate.fragmentWasReordered);
    EXPECT_EQ(subject.receivedFragmentCount(), 1);
    EXPECT_EQ(subject.receivedByteCount(), 10);
}

TEST(QUICMediaReassemblerTest, LifetimeExpiryIsExactAndClockMustNotGoBack) {
    // Frame 1 starts at 500 with a lifetime of 1,000, so its deadline is 1,500; expiry takes it
    // exactly at 1,500 and not at 1,499.
    auto subject = reassembler(limits(8, 100'000, 256, 1'000));
    subject.accept(fragments(1, 30).front(), 500);
    EXPECT_EQ(subject.nextExpirationNanoseconds(), 1'500u);
    EXPECT_TRUE(subject.expire(1'499).empty());
    EXPECT_EQ(subject.expire(1'500), (std::vector<std::uint64_t>{1}));
    EXPECT_FALSE(subject.nextExpirationNanoseconds().has_value());
    // Once expire has seen 1,500, an earlier time fails with clockMovedBackwards and repeating the
    // same time is allowed. An accept at 1,000 is refused before it opens any frame.
    expectCode<QUICDatagramError>(Code::clockMovedBackwards, [&] { subject.expire(1'499); });
    EXPECT_NO_THROW(subject.expire(1'500));
    expectCode<QUICDatagramError>(Code::clockMovedBackwards,
                                  [&] { subject.accept(fragments(2, 30).front(), 1'000); });
    EXPECT_EQ(subject.activeFrameCount(), 0);
}

TEST(QUICMediaReassemblerTest, DeadlinesNearTheEndOfTime) {
    auto subject = reassembler(limits(8, 100'000, 256, 1'000));
    // late + 1,000 is one past the largest uint64. Starting at late - 1 gives a deadline exactly
    // at the maximum, while starting at late would overflow and is refused with deadlineOverflow,
    // leaving frame 1 neither open nor retired.
    const std::uint64_t late = std::numeric_limits<std::uint64_t>::max() - 999;
    subject.accept(fragments(2, 30).front(), late - 1);
    EXPECT_EQ(subject.nextExpirationNanoseconds(), std::numeric_limits<std::uint64_t>::max());
    expectCode<QUICDatagramError>(Code::deadlineOverflow,
                                  [&] { subject.accept(fragments(1, 30).front(), late); });
    EXPECT_EQ(subject.activeFrameCount(), 1);
    EXPECT_FALSE(subject.isRetired(1));
}

TEST(QUICMediaReassemblerTest, ReorderedFragmentsAreFlaggedAndCompleteTheFrame) {
    auto subject = reassembler();
    const auto parts = fragments(3, 40);
    // A fragment counts as reordered when a higher index of the same frame arrived before it.
    // Index 2 comes first, 0 and 1 follow it, and 3 is above everything seen so far; the fourth
    // fragment completes the 40-byte frame.
    const std::pair<int, bool> order[] = {{2, false}, {0, true}, {1, true}, {3, false}};
    for (const auto& [index, reordered] : order) {
        const auto result = subject.accept(parts[static_cast<std::size_t>(index)], 0);
        EXPECT_EQ(result.fragmentWasReordered, reordered) << index;
    }
    EXPECT_TRUE(subject.isRetired(3));
}

TEST(QUICMediaReassemblerTest, ExpiryReportsMissingRanges) {
    auto subject = reassembler();
    // 120 bytes at stride 10 give 12 fragments. With 3, 4 and 8 received, expiring at 1,000 (start
    // 0 plus lifetime 1,000) reports the gaps as inclusive ranges.
    const auto parts = fragments(6, 120);
    for (const int index : {3, 4, 8}) {
        subject.accept(parts[static_cast<std::size_t>(index)], 0);
    }
    const auto reports = subject.expireAssemblies(1'000);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].fragmentCount, 12);
    EXPECT_EQ(reports[0].receivedFragmentCount, 3);
    EXPECT_EQ(reports[0].receivedByteCount, 30);
    EXPECT_EQ(reports[0].totalByteCount, 120);
    EXPECT_EQ(reports[0].missingFragmentDescription(), "0-2,5-7,9-11");
    // A range whose ends are equal prints as a single index.
    QUICMediaAssemblyProgress single;
    single.missingFragmentRanges = {{0, 2}, {5, 5}, {9, 11}};
    EXPECT_EQ(single.missingFragmentDescription(), "0-2,5,9-11");
}

TEST(QUICMediaReassemblerTest, ActivateAndDiscard) {
    auto subject = reassembler();
    // Frame 4 stays open with one of its three fragments, while the 5-byte frame 5 completes at
    // once.
    subject.accept(fragments(4, 30).front(), 0);
    subject.accept(fragments(5, 5).front(), 0);
    // discard retires a frame that is open, but records nothing for a number it never saw.
    subject.discard({4, 77});
    EXPECT_TRUE(subject.isRetired(4));
    EXPECT_FALSE(subject.isRetired(77));
    expectCode<QUICDatagramError>(Code::configurationEpochDidNotAdvance, [&] { subject.activate(1, 0); });
    subject.accept(fragments(6, 30).front(), 0);
    // activate(2, 3) drops the open frame 6 and every retirement record. Numbers below 3 then read
    // as retired, while the completed frame 5 no longer does.
    subject.activate(2, 3);
    EXPECT_EQ(subject.activeFrameCount(), 0);
    EXPECT_EQ(subject.retiredFrameCount(), 0);
    EXPECT_EQ(subject.retainedByteCount(), 0);
    EXPECT_TRUE(subject.isRetired(2));
    EXPECT_FALSE(subject.isRetired(5));
    // The old epoch's fragments no longer belong here.
    expectCode<QUICDatagramError>(Code::wrongConfigurationEpoch,
                                  [&] { subject.accept(fragments(8, 30).front(), 0); });
}

TEST(QUICMediaReassemblerTest, IdentityChecksComeFirstInOrder) {
    // Each altered copy also breaks the field checked next, so the expected code shows the order:
    // session before surface, surface before media kind, kind before configuration epoch. A first
    // fragment whose offset is 1 fails the layout check.
    auto subject = reassembler();
    auto datagram = fragments(1, 30).front();
    auto otherSession = datagram;
    otherSession.metadata.sessionIdentifier.bytes[0] ^= 1;
    otherSession.metadata.surfaceIdentifier = 3;
    auto otherSurface = datagram;
    otherSurface.metadata.surfaceIdentifier = 3;
    otherSurface.metadata.kind = QUICMediaKind::audio;
    auto otherKind = datagram;
    otherKind.metadata.kind = QUICMediaKind::audio;
    otherKind.metadata.configurationEpoch = 2;
    auto badLayout = datagram;
    badLayout.fragmentOffset = 1;
    expectCode<QUICDatagramError>(Code::wrongSession, [&] { subject.accept(otherSession, 0); });
    expectCode<QUICDatagramError>(Code::wrongSurface, [&] { subject.accept(otherSurface, 0); });
    expectCode<QUICDatagramError>(Code::wrongMediaKind, [&] { subject.accept(otherKind, 0); });
    expectCode<QUICDatagramError>(Code::invalidFragmentLayout, [&] { subject.accept(badLayout, 0); });
}

// Seeded loss, duplication and reordering: budgets hold after every step, completed frames are
// byte-identical to what was sent, and late copies of finished frames are stale.
TEST(QUICMediaReassemblerTest, SimulationKeepsBudgetsAndRebuildsFramesExactly) {
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // Set against the limits() helper's argument order, these are 40,000 retained bytes, 8
        // active frames, a window of 16 and a lifetime of 5,000.
        const auto simLimits = QUICDatagramLimits(10'000, 40'000, 8, 100, 400, 16, 5'000);
        QUICMediaReassembler subject(testing::sessionA(), 0, QUICMediaKind::video, 1, 0, simLimits);
        std::map<std::uint64_t, std::vector<std::uint8_t>> sent;
        std::vector<QUICMediaDatagram> inFlight;
        std::uint64_t now = 0;
        std::set<std::uint64_t> completed;
        for (std::uint64_t sequence = 0; sequence < 400; ++sequence) {
            // Frames of 1 to 6,000 bytes at 100 payload bytes per datagram have 1 to 60 fragments
            // each.
            const auto size = std::uniform_int_distribution<std::size_t>(1, 6'000)(random);
            auto bytes = patternBytes(size, static_cast<std::uint8_t>(random()));
            sent[sequence] = bytes;
            for (auto& datagram :
                 QUICDatagramCodec::packetize({videoMetadata(sequence), bytes}, 68 + 100, simLimits)) {
                // Rolls 0 to 1 drop a datagram (2%), rolls 2 to 11 send it twice (10%), and the
                // rest send it once.
                const auto roll = random() % 100;
                if (roll < 2) {
                    continue;  // lost
                }
                inFlight.push_back(datagram);
                if (roll < 12) {
                    inFlight.push_back(datagram);  // duplicated
                }
            }
            // Deliver a random part of what is in flight, in random order.
            std::shuffle(inFlight.begin(), inFlight.end(), random);
            // Delivering half plus one per step leaves a backlog, so older fragments arrive among
            // newer frames, some after the window or a budget has already given their frame up.
            const auto deliver = inFlight.size() / 2 + 1;
            for (std::size_t i = 0; i < deliver && !inFlight.empty(); ++i) {
                const auto datagram = inFlight.back();
                inFlight.pop_back();
                // Time advances by 0 to 49 per delivery and never decreases, as accept requires.
                now += random() % 50;
                const auto result = subject.accept(datagram, now);
                const auto number = datagram.metadata.frameSequenceNumber;
                if (completed.contains(number)) {
                    ASSERT_EQ(result.disposition, Disposition::stale);
                }
                if (result.disposition == Disposition::completed) {
                    ASSERT_EQ(result.frame->encodedData.toVector(), sent[number]);
                    ASSERT_EQ(result.frame->metadata, videoMetadata(number));
                    completed.insert(number);
                }
                ASSERT_LE(subject.retainedByteCount(), simLimits.maximumRetainedByteCount());
                ASSERT_LE(subject.retainedFragmentCount(), simLimits.maximumRetainedFragmentCount());
                ASSERT_LE(subject.activeFrameCount(), simLimits.maximumActiveFrameCount());
                // Received bytes can never exceed retained bytes, because each open frame reserves
                // its full size up front.
                ASSERT_LE(subject.receivedByteCount(), subject.retainedByteCount());
                ASSERT_LE(subject.retiredFrameCount(), simLimits.sequenceWindowSize());
            }
        }
        // At least 100 of the 400 frames must complete despite loss, duplication and eviction.
        EXPECT_GT(completed.size(), 100u);
    }
}

}  // namespace
}  // namespace olvista
