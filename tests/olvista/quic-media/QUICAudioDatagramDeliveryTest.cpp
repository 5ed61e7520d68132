/*
 * Drives QUICAudioDatagramDelivery with packetized 48 kHz stereo PCM packets and simulated clock
 * readings, checking when audio is released, concealed, trimmed or skipped and how the adaptive
 * playout delay moves. Datagrams go in through accept(datagram, now) and releases fire through
 * expire(now), with nextDeadlineNanoseconds() telling when the next one falls due; both calls
 * return outputs whose sequence numbers run on across samples, concealment and declared silence.
 * All times are nanoseconds, and with origin 0 a position p plays at floor(p·10^9 / 48,000), so
 * one 960-frame packet spans 20 ms. expire refuses a clock that moves backwards.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "olvista/quic-media/QUICAudioDatagramDelivery.hpp"
#include "olvista/quic-media/QUICAudioPacketCodec.hpp"
#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "tests/olvista/ExpectError.hpp"
#include "tests/olvista/quic-media/MediaTestSupport.hpp"

namespace olvista {
namespace {

using Kind = QUICAudioDatagramOutput::Kind;
using Reason = QUICAudioDatagramReanchorReason;
using testing::expectCode;
// Nanoseconds per millisecond.
constexpr std::uint64_t ms = 1'000'000;

QUICAudioConfiguration configuration() {
    return {1, SystemAudioCodec::linearPCMInt16, 48'000, 2, 0};
}

// The last argument, 9,600 frames (200 ms at 48 kHz), bounds the backlog: a packet starting 9,601
// frames past the next position triggers a trim, and the initialiser refuses 0 or 48,001 here.
QUICAudioDatagramDelivery delivery(std::optional<std::uint64_t> initial = std::nullopt) {
    return QUICAudioDatagramDelivery(testing::sessionA(), configuration(), testing::audioLimits(),
                                     QUICAudioDatagramDelivery::defaultPlayoutDelayNanoseconds,
                                     QUICAudioDatagramDelivery::defaultMaximumPlayoutDelayNanoseconds,
                                     initial, 9'600);
}

// Datagrams carrying audio packet `sequence` at `position` (PCM bytes carry the position).
std::vector<QUICMediaDatagram> audio(std::uint64_t sequence, std::uint64_t position,
                                     std::uint32_t count = 960, bool silent = false) {
    const auto span = QUICAudioTimelineSpan::make(configuration(), sequence, position, count, silent);
    // Four bytes per frame (two 16-bit channels); the pattern is seeded with the low byte of the
    // position so released audio can be matched to its packet, and a silent packet carries no PCM.
    const QUICAudioPacket packet(
        span, silent ? std::vector<std::uint8_t>{}
                     : testing::patternBytes(std::size_t{count} * 4, static_cast<std::uint8_t>(position)));
    const QUICMediaMetadata metadata{.kind = QUICMediaKind::audio,
                                     .sessionIdentifier = testing::sessionA(),
                                     .surfaceIdentifier = 0,
                                     .configurationEpoch = 1,
                                     .frameSequenceNumber = sequence,
                                     .presentationTimestamp = span.presentationTimestamp,
                                     .isKeyframe = false};
    // Splits the encoded packet into datagrams of at most 1,200 bytes; a sounding 960-frame packet
    // is 28 + 3,840 bytes and, with at most 1,132 payload bytes each, takes four datagrams.
    return QUICDatagramCodec::packetize({metadata, QUICAudioPacketCodec::encode(packet, configuration(), 1)},
                                        1'200, testing::audioLimits());
}

// Collects the outputs of every accept call, so releases that fall due while the packet's
// datagrams arrive are returned too.
std::vector<QUICAudioDatagramOutput> send(QUICAudioDatagramDelivery& subject, std::uint64_t sequence,
                                          std::uint64_t position, std::uint64_t now,
                                          std::uint32_t count = 960, bool silent = false) {
    std::vector<QUICAudioDatagramOutput> outputs;
    for (const auto& datagram : audio(sequence, position, count, silent)) {
        for (auto& output : subject.accept(datagram, now).outputs) {
            outputs.push_back(std::move(output));
        }
    }
    return outputs;
}

// Example: p = 1 gives t = floor(10^9 / 48,000) = 20,833, and (20,833 × 48,000 + 999,999,999) /
// 10^9 = 1; p = 960 gives exactly 20 ms and back 960.
std::uint64_t positionOf(const QUICAudioDatagramOutput& output) {
    // Invert floor(p * 10^9 / 48,000) for origin 0.
    return (output.frame.presentationTimestamp * 48'000 + 999'999'999) / 1'000'000'000;
}

// Packet 0 (960 frames) at t = 0, released at 40 ms: A = 0, Ta = 40 ms, next position 960.
QUICAudioDatagramDelivery anchored() {
    auto subject = delivery();
    send(subject, 0, 0, 0);
    subject.expire(40 * ms);
    return subject;
}

TEST(QUICAudioDatagramDeliveryTest, FirstPacketWaitsForThePlayoutDelayThenPlaysWhole) {
    auto subject = delivery();
    // Nothing plays on arrival: the first release waits the default 40 ms playout delay after the
    // arrival at 0.
    EXPECT_TRUE(send(subject, 0, 0, 0).empty());
    EXPECT_EQ(subject.nextDeadlineNanoseconds(), 40 * ms);
    EXPECT_TRUE(subject.expire(40 * ms - 1).outputs.empty());
    const auto outputs = subject.expire(40 * ms).outputs;
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].kind, Kind::samples);
    EXPECT_EQ(outputs[0].frame.frameCount, 960u);
    // 3,840 bytes = 960 frames × 4, seeded with position 0.
    EXPECT_EQ(outputs[0].frame.encodedData, testing::patternBytes(3'840, 0));
    EXPECT_EQ(outputs[0].frame.presentationTimestamp, 0u);
    EXPECT_FALSE(outputs[0].resetsPlayback);
    EXPECT_EQ(subject.anchorCount(), 1u);
    EXPECT_EQ(subject.timelineRevision(), 1u);
    // Once released, none of the packet's bytes stay retained.
    EXPECT_EQ(subject.retainedByteCount(), 0);
}

TEST(QUICAudioDatagramDeliveryTest, ALostPacketIsConcealedWhenDue) {
    auto subject = anchored();
    // Packet 1 (positions 960 to 1,919) never arrives; position 960 is due at 40 ms + 20 ms = 60
    // ms.
    EXPECT_TRUE(send(subject, 2, 1'920, 50 * ms).empty());
    EXPECT_EQ(subject.nextDeadlineNanoseconds(), 60 * ms);
    const auto concealed = subject.expire(60 * ms).outputs;
    ASSERT_EQ(concealed.size(), 1u);
    EXPECT_EQ(concealed[0].kind, Kind::concealment);
    EXPECT_EQ(positionOf(concealed[0]), 960u);
    EXPECT_EQ(concealed[0].frame.frameCount, 960u);
    // Concealment is zero bytes for exactly the 960 missing frames, ending where packet 2 starts.
    EXPECT_EQ(concealed[0].frame.encodedData, std::vector<std::uint8_t>(3'840, 0));
    EXPECT_EQ(subject.nextDeadlineNanoseconds(), 80 * ms);
    const auto played = subject.expire(80 * ms).outputs;
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].kind, Kind::samples);
    EXPECT_EQ(positionOf(played[0]), 1'920u);
    EXPECT_EQ(played[0].frame.sequenceNumber, 2u);  // output numbers run on: 0, 1 (concealment), 2
}

TEST(QUICAudioDatagramDeliveryTest, ADeepBacklogIsTrimmedToThePlayoutDelay) {
    auto subject = anchored();
    const auto revision = subject.timelineRevision();
    // Packet 3 starts at 10,561, 9,601 frames past the next position 960; the trim leaves 1,920
    // frames (40 ms) before it, dropping 10,561 − 1,920 − 960 = 7,681 frames and advancing the
    // timeline revision.
    send(subject, 3, 960 + 9'601, 45 * ms);
    EXPECT_EQ(subject.sampleHorizonTrimCount(), 1u);
    EXPECT_EQ(subject.sampleHorizonTrimmedSampleCount(), 7'681u);
    EXPECT_EQ(subject.timelineRevision(), revision + 1);
    // The next position (960 + 7,681) plays when 960 would have: at 60 ms.
    EXPECT_EQ(subject.nextDeadlineNanoseconds(), 60 * ms);
    const auto outputs = subject.expire(60 * ms).outputs;
    ASSERT_FALSE(outputs.empty());
    EXPECT_EQ(outputs[0].kind, Kind::concealment);
    // No packet covers 8,641 to 10,561, so the first output at 60 ms is concealment.
    EXPECT_EQ(positionOf(outputs[0]), 8'641u);
}

// The trim passes packets that are still held: each is consumed (and its datagrams refused later)
// without reading it after it was let go (the sanitizer build reports such a read).
TEST(QUICAudioDatagramDeliveryTest, ATrimOverHeldPacketsConsumesThem) {
    auto subject = anchored();
    send(subject, 1, 960, 41 * ms);
    ASSERT_EQ(subject.retainedFrameCount(), 1);
    // Packet 4 starts at 11,521; the trim moves the next position from 960 to 11,521 − 1,920 =
    // 9,601, passing over held packet 1 and dropping 8,641 frames.
    send(subject, 4, 1'920 + 9'601, 42 * ms);
    EXPECT_EQ(subject.sampleHorizonTrimCount(), 1u);
    EXPECT_EQ(subject.sampleHorizonTrimmedSampleCount(), 8'641u);
    // The one retained frame is now packet 4; packet 1 was consumed by the trim.
    EXPECT_EQ(subject.retainedFrameCount(), 1);
    // Packet 1 is behind the timeline now: its datagrams leave nothing behind.
    send(subject, 1, 960, 43 * ms);
    EXPECT_EQ(subject.retainedFrameCount(), 1);
    EXPECT_EQ(subject.retainedFragmentCount(), 0);
}

TEST(QUICAudioDatagramDeliveryTest, LatePacketsReanchorOnceThenAreSkippedByTheDueLine) {
    auto subject = anchored();
    // Due at 60 ms but arriving at 300 ms: at this lateness the timeline is reanchored instead,
    // and packet 1 plays after the new 60 ms delay, at 360 ms.
    EXPECT_TRUE(send(subject, 1, 960, 300 * ms).empty());
    EXPECT_EQ(subject.reanchorCount(), 1u);
    EXPECT_EQ(subject.lastReanchorReason(), Reason::packetsLate);
    EXPECT_EQ(rawValue(Reason::packetsLate), "packetsLate");
    EXPECT_EQ(subject.adaptivePlayoutDelayNanoseconds(), 60 * ms);
    EXPECT_EQ(subject.nextDeadlineNanoseconds(), 360 * ms);
    const auto first = subject.expire(360 * ms).outputs;
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].resetsPlayback);
    const auto second = send(subject, 2, 1'920, 370 * ms);
    // Packet 2 follows packet 1 on the new timeline, so it is due 20 ms after 360 ms and does not
    // reset playback.
    const auto released = subject.expire(380 * ms).outputs;
    ASSERT_EQ(released.size(), 1u);
    EXPECT_FALSE(released[0].resetsPlayback);
    // Within the 2 s cool-down a late packet is skipped instead, and the delay grows (to the cap).
    EXPECT_TRUE(send(subject, 3, 2'880, 700 * ms).empty());
    EXPECT_EQ(subject.reanchorCount(), 1u);
    EXPECT_EQ(subject.lateSkippedSampleCount(), 960u);
    EXPECT_EQ(subject.adaptivePlayoutDelayNanoseconds(), 120 * ms);
}

TEST(QUICAudioDatagramDeliveryTest, LatenessGrowsTheDelayInTenMillisecondSteps) {
    struct Case {
        std::uint64_t arrival;  // packet 1 (positions 960 ... 1,919, due at 60 ms) arrives then
        std::uint64_t expectedDelay;
    };
    // The due line is now - 40 ms; lateness is how far it passed the first unplayed position.
    const Case cases[] = {{110 * ms, 50 * ms}, {110 * ms + 1, 60 * ms}, {200 * ms, 120 * ms}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.arrival);
        auto subject = anchored();
        const auto outputs = send(subject, 1, 960, testCase.arrival);
        EXPECT_EQ(subject.adaptivePlayoutDelayNanoseconds(), testCase.expectedDelay);
        // Every case skips the late samples rather than reanchoring.
        EXPECT_GT(subject.lateSkippedSampleCount(), 0u);
    }
}

// After growth to 60 ms and ten quiet seconds whose smallest arrival slack was at least 10 ms, a
// declared silence lets the delay fall back by 10 ms (480 frames of the silence are skipped).
TEST(QUICAudioDatagramDeliveryTest, DelayShrinksDuringSilenceAfterAComfortableWindow) {
    // 10 ms of slack meets the threshold and allows the shrink; 9 ms falls short, so the delay
    // stays.
    for (const std::uint64_t smallestSlack : {10 * ms, 9 * ms}) {
        SCOPED_TRACE(smallestSlack);
        auto subject = anchored();
        send(subject, 1, 960, 110 * ms + 1);  // lateness 10 ms + 1 ns: grows to 60 ms, Ta = 60 ms
        ASSERT_EQ(subject.adaptivePlayoutDelayNanoseconds(), 60 * ms);
        std::vector<QUICAudioDatagramOutput> outputs;
        // Fires every deadline up to time in order, keeping releases in step with the simulated
        // arrivals.
        const auto runUntil = [&](std::uint64_t time) {
            while (const auto deadline = subject.nextDeadlineNanoseconds()) {
                if (*deadline > time) {
                    break;
                }
                for (auto& output : subject.expire(*deadline).outputs) {
                    outputs.push_back(std::move(output));
                }
            }
        };
        constexpr std::uint64_t silence = 520;
        // Packets 4 to 520 span 517 × 20 ms, longer than the ten-second window; only the last is
        // silent.
        for (std::uint64_t k = 4; k <= silence; ++k) {  // 2 and 3 would be due before 110 ms
            const std::uint64_t due = 60 * ms + k * 20 * ms;
            // Packet 300, inside the window, sets the smallest slack; every other packet arrives
            // 15 ms before it is due.
            const std::uint64_t slack = k == 300 ? smallestSlack : 15 * ms;
            runUntil(due - slack);
            for (auto& output : send(subject, k, k * 960, due - slack, 960, k == silence)) {
                outputs.push_back(std::move(output));
            }
        }
        // Runs one packet length past the silent packet's due time so that it is released.
        runUntil(60 * ms + silence * 20 * ms + 20 * ms);
        ASSERT_FALSE(outputs.empty());
        const auto& last = outputs.back();
        EXPECT_EQ(last.kind, Kind::declaredSilence);
        if (smallestSlack >= 10 * ms) {
            EXPECT_EQ(subject.adaptivePlayoutDelayNanoseconds(), 50 * ms);
            // 480 frames = 10 ms at 48 kHz: the shrink takes that much out of the silence instead
            // of playing it.
            EXPECT_EQ(last.frame.frameCount, 480u);
        } else {
            EXPECT_EQ(subject.adaptivePlayoutDelayNanoseconds(), 60 * ms);
            EXPECT_EQ(last.frame.frameCount, 960u);
        }
    }
}

TEST(QUICAudioDatagramDeliveryTest, InitialDelayIsClampedIntoRange) {
    // 200 ms is held to the default maximum of 120 ms; no value gives the default 40 ms; 50 ms
    // lies within range and is kept.
    EXPECT_EQ(delivery(200 * ms).adaptivePlayoutDelayNanoseconds(), 120 * ms);
    EXPECT_EQ(delivery().adaptivePlayoutDelayNanoseconds(), 40 * ms);
    EXPECT_EQ(delivery(50 * ms).adaptivePlayoutDelayNanoseconds(), 50 * ms);
}

TEST(QUICAudioDatagramDeliveryTest, InitialiserRefusesInconsistentLimits) {
    const auto make = [](std::uint64_t playout, std::uint64_t maximum, std::uint32_t concealment,
                         QUICDatagramLimits limits) {
        QUICAudioDatagramDelivery(testing::sessionA(), configuration(), limits, playout, maximum,
                                  std::nullopt, concealment);
    };
    const auto audio = testing::audioLimits();
    // A 32,796-byte frame limit fits the largest audio packet, 28 + 8,192 × 4 bytes, but the 30 ms
    // lifetime is shorter than the 40 ms playout delay.
    const auto shortLived = QUICDatagramLimits(32'796, 262'144, 32, 512, 2'048, 256, 30 * ms);
    // A 27-byte frame limit is below the 28-byte audio packet header, so no packet could fit.
    const auto tinyFrames = QUICDatagramLimits(27, 262'144, 32, 512, 2'048, 256, 40 * ms);
    using Code = QUICDatagramError::Code;
    // A maximum delay of 250 ms is refused while 200 ms is accepted at the end.
    expectCode<QUICDatagramError>(Code::invalidLimits, [&] { make(40 * ms, 250 * ms, 9'600, audio); });
    expectCode<QUICDatagramError>(Code::invalidLimits, [&] { make(40 * ms, 120 * ms, 9'600, shortLived); });
    expectCode<QUICDatagramError>(Code::invalidLimits, [&] { make(40 * ms, 120 * ms, 9'600, tinyFrames); });
    // Also refused: zero delay, a delay above its maximum, and backlog limits of 0 or 48,001
    // frames.
    expectCode<QUICDatagramError>(Code::invalidLimits, [&] { make(0, 120 * ms, 9'600, audio); });
    expectCode<QUICDatagramError>(Code::invalidLimits, [&] { make(50 * ms, 40 * ms, 9'600, audio); });
    expectCode<QUICDatagramError>(Code::invalidLimits, [&] { make(40 * ms, 120 * ms, 0, audio); });
    expectCode<QUICDatagramError>(Code::invalidLimits, [&] { make(40 * ms, 120 * ms, 48'001, audio); });
    EXPECT_NO_THROW(make(40 * ms, 200 * ms, 9'600, audio));
}

TEST(QUICAudioDatagramDeliveryTest, DatagramsOfReleasedPacketsAreIgnoredButThePassRuns) {
    auto subject = anchored();
    send(subject, 1, 960, 45 * ms);
    // Packet 0 was already released, so its datagrams add nothing, but the same call still
    // releases packet 1, due at 60 ms.
    const auto outputs = send(subject, 0, 0, 60 * ms);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(positionOf(outputs[0]), 960u);
}

TEST(QUICAudioDatagramDeliveryTest, ArrivalSlackIsTakenOnce) {
    auto subject = anchored();
    send(subject, 1, 960, 45 * ms);  // due at 60 ms: 15 ms early
    const auto slack = subject.takeArrivalSlack();
    ASSERT_TRUE(slack.has_value());
    // Packet 1 arrives at 45 ms and is due at 60 ms.
    EXPECT_EQ(slack->nanoseconds, 15 * ms);
    EXPECT_EQ(slack->timelineRevision, 1u);
    // Taking the slack clears it; with no arrival in between there is nothing more to take.
    EXPECT_FALSE(subject.takeArrivalSlack().has_value());
}

TEST(QUICAudioDatagramDeliveryTest, RefusalsAndImplausiblePackets) {
    using Code = QUICDatagramError::Code;
    auto subject = anchored();
    auto video = audio(1, 960)[0];
    video.metadata.kind = QUICMediaKind::video;
    expectCode<QUICDatagramError>(Code::wrongMediaKind, [&] { subject.accept(video, 50 * ms); });
    auto otherEpoch = audio(1, 960)[0];
    otherEpoch.metadata.configurationEpoch = 2;
    expectCode<QUICDatagramError>(Code::wrongConfigurationEpoch,
                                  [&] { subject.accept(otherEpoch, 50 * ms); });
    auto last = audio(1, 960)[0];
    last.metadata.frameSequenceNumber = std::numeric_limits<std::uint64_t>::max();
    // A sequence number of all ones is refused as a header error.
    expectCode<QUICDatagramError>(Code::invalidHeader, [&] { subject.accept(last, 50 * ms); });
    // Packet 1 cannot start before packet 0 ended; packet 2 cannot leave more room than one packet fills.
    expectCode<QUICAudioTimelineError>(QUICAudioTimelineError::Code::unexpectedSamplePosition,
                                       [&] { send(subject, 1, 900, 50 * ms); });
    // 960 + 8,193 leaves a gap one frame wider than the 8,192 frames one packet may carry.
    expectCode<QUICAudioTimelineError>(QUICAudioTimelineError::Code::unexpectedSamplePosition,
                                       [&] { send(subject, 2, 960 + 8'193, 50 * ms); });
    // None of the refused datagrams left a frame retained.
    EXPECT_EQ(subject.retainedFrameCount(), 0);
    // anchored() already moved the clock to 40 ms, so 10 ms is backwards.
    expectCode<QUICDatagramError>(Code::clockMovedBackwards, [&] { subject.expire(10 * ms); });
}

// Plays a stream of 20 ms packets over a jittery, lossy, reordering network for a long time:
// outputs run in sequence, never overlap or move back between resets, are never released before
// their audio could have arrived, and the budgets always hold.
TEST(QUICAudioDatagramDeliveryTest, LongSimulationKeepsOutputsOrderedTimelyAndWithinBudget) {
    for (const std::uint32_t seed : {21u, 22u, 23u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto subject = delivery();
        const auto limits = testing::audioLimits();
        // Keyed by arrival time; a multimap keeps datagrams that arrive in the same nanosecond and
        // iterates all of them in time order.
        std::multimap<std::uint64_t, QUICMediaDatagram> network;
        constexpr std::uint64_t minimumDelay = 10 * ms;
        for (std::uint64_t sequence = 0; sequence < 3'000; ++sequence) {
            const std::uint64_t sentAt = sequence * 20 * ms;
            const bool silent = sequence % 200 >= 150;  // stretches of declared silence
            for (const auto& datagram : audio(sequence, sequence * 960, 960, silent)) {
                // About 3% of datagrams are dropped.
                if (random() % 100 < 3) {
                    continue;
                }
                // Base delay 10 to 35 ms; 5% get 30 to 90 ms more, so datagrams reorder.
                std::uint64_t delay = minimumDelay + random() % (25 * ms);
                if (random() % 100 < 5) {
                    delay += 30 * ms + random() % (60 * ms);
                }
                if (sequence >= 1'000 && sequence < 1'010) {
                    delay += 400 * ms;  // a burst of very late audio
                }
                network.emplace(sentAt + delay, datagram);
            }
        }
        std::uint64_t outputSequence = 0;
        std::optional<std::uint64_t> lastEnd;
        std::size_t sampleOutputs = 0;
        std::size_t concealmentOutputs = 0;
        std::uint64_t now = 0;
        // Each output must carry the next output sequence number and start no earlier than the
        // previous end unless it resets playback.
        const auto check = [&](const QUICAudioDatagramDeliveryResult& result) {
            for (const auto& output : result.outputs) {
                ASSERT_EQ(output.frame.sequenceNumber, outputSequence++);
                const auto position = positionOf(output);
                if (output.resetsPlayback) {
                    lastEnd.reset();
                }
                if (lastEnd) {
                    ASSERT_GE(position, *lastEnd);
                }
                lastEnd = position + output.frame.frameCount;
                // With origin 0 a position's timestamp equals its send time, so now ≥ timestamp +
                // 10 ms means no output leaves before its audio could have arrived.
                ASSERT_GE(now, output.frame.presentationTimestamp + minimumDelay);
                ASSERT_EQ(output.frame.encodedData.size(), 4u * output.frame.frameCount);
                sampleOutputs += output.kind == Kind::samples ? 1 : 0;
                concealmentOutputs += output.kind == Kind::concealment ? 1 : 0;
            }
            ASSERT_LE(subject.retainedByteCount(), limits.maximumRetainedByteCount());
            ASSERT_LE(subject.retainedFrameCount(), limits.maximumActiveFrameCount());
            ASSERT_LE(subject.retainedFragmentCount(), limits.maximumRetainedFragmentCount());
            ASSERT_LE(subject.adaptivePlayoutDelayNanoseconds(), 120 * ms);
        };
        for (const auto& [at, datagram] : network) {
            while (true) {
                const auto deadline = subject.nextDeadlineNanoseconds();
                if (!deadline || *deadline > at) {
                    break;
                }
                // A deadline may lie behind the last arrival time; taking the maximum keeps the
                // clock from moving backwards.
                now = std::max(now, *deadline);
                check(subject.expire(now));
                // An ASSERT inside the lambda only returns from the lambda, so this stops the run
                // at the first failure.
                ASSERT_FALSE(HasFailure());
            }
            now = at;
            check(subject.accept(datagram, now));
            ASSERT_FALSE(HasFailure());
        }
        // More than half of the 3,000 packets must play as real samples, and the losses must cause
        // some concealment.
        EXPECT_GT(sampleOutputs, 1'500u);
        EXPECT_GT(concealmentOutputs, 0u);
    }
}

}  // namespace
}  // namespace olvista
