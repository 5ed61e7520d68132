// The host's video sender (configuration barrier, packetizer, codec, sender feedback) against the
// client's receiver (configuration barrier, codec, delivery) over a simulated network in virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <queue>
#include <random>

#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramPacketizer.hpp"
#include "olvista/quic-media/QUICVideoConfigurationReceiver.hpp"
#include "olvista/quic-media/QUICVideoConfigurationSender.hpp"
#include "olvista/quic-media/QUICVideoDatagramDelivery.hpp"
#include "olvista/quic-media/QUICVideoDatagramSenderFeedback.hpp"
#include "olvista/quic-media/QUICVideoPacketCodec.hpp"
#include "tests/olvista/quic-media/MediaTestSupport.hpp"

namespace olvista {
namespace {

// Nanoseconds per millisecond; all simulated times are nanoseconds.
constexpr std::uint64_t ms = 1'000'000;
// One tick about every 33.3 ms, i.e. 30 ticks per second.
constexpr std::uint64_t frameInterval = 33'333'333;
// Bound given to both the packetizer and the datagram encoder for every video datagram.
constexpr std::int64_t maximumDatagramSize = 1'200;

// A two-state burst-loss network: each datagram first moves between the good and burst states,
// then is dropped with that state's probability. The defaults give no loss, reordering or
// duplication and a fixed 20 ms delay, so {} is a clean network.
struct NetworkModel {
    double goodLoss = 0;    // loss probability in the good state
    double badLoss = 0;     // loss probability in a burst
    double enterBurst = 0;  // good -> bad per datagram
    double leaveBurst = 1;  // bad -> good per datagram
    double reorder = 0;     // probability of an extra delay
    double duplicate = 0;   // probability of a second copy
    // Applies to datagrams and, in sendControl, to control messages.
    std::uint64_t delay = 20 * ms;
    // Each datagram copy adds a uniform delay in [0, jitter].
    std::uint64_t jitter = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> receiverPauses;  // [start, end)
};

// The bytes of frame `sequence`: its number first, so a mix-up can never pass as intact.
VideoFramePayload expectedPayload(std::uint64_t sequence, bool keyframe) {
    // Keyframes are 30,000 to 36,000 bytes and other frames 1,500 to 8,500 bytes. For example,
    // non-keyframe 3 is 1500 + 3·700 = 3600 bytes.
    const std::size_t size = keyframe ? 30'000 + sequence % 7 * 1'000 : 1'500 + sequence % 11 * 700;
    std::vector<std::uint8_t> bytes = testing::patternBytes(size, static_cast<std::uint8_t>(sequence));
    // Writes the sequence big-endian into the first eight bytes; for sequence 258 (0x0102), byte 6
    // is 0x01 and byte 7 is 0x02.
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
    }
    return {.presentationTimestamp = sequence * frameInterval, .isKeyframe = keyframe, .encodedData = bytes};
}

// A discrete-event simulation: every network arrival, timer and control message is a scheduled
// action, and run executes them in time order while the observation members record what happened.
class VideoLoop {
public:
    // The seed fixes every loss, jitter, reorder and duplicate draw, so a run is reproducible.
    VideoLoop(NetworkModel model, std::uint32_t seed) : model_(std::move(model)), random_(seed) {}

    void run(std::uint64_t until) {
        // The configuration barrier: frames flow once the receiver applied and acknowledged epoch 1.
        const auto announced = hostBarrier_.propose(streamConfig(), generation);
        sendControl([this, announced] {
            clientBarrier_.receive(announced, generation);
            const auto epoch = clientBarrier_.completeApplication(announced.epoch(), 0, generation);
            sendControl([this, epoch] { hostBarrier_.receiveAcknowledgment(epoch, 0, generation); });
        });
        // Ticks at k·frameInterval for every k with a time below `until`.
        for (std::uint64_t tick = 0; tick < until; tick += frameInterval) {
            schedule(tick, [this, tick] { hostFrameTick(tick); });
        }
        // Timers keep re-arming while a receiver is silent; stop a little after the last frame.
        while (!events_.empty() && events_.top().at <= until + 1'000 * ms) {
            auto event = events_.top();
            events_.pop();
            now_ = event.at;
            event.action();
            // ASSERT inside an action only returns from that action, so the loop stops on a fatal
            // failure itself.
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }

    // Observations.
    std::vector<std::uint64_t> delivered;
    std::vector<std::uint64_t> clientRequestTimes;
    std::vector<std::uint64_t> hostKeyframeSendTimes;
    std::vector<std::uint64_t> refusalTimes;
    std::uint64_t lastDeliveryTime = 0;
    std::int64_t lostFrames = 0;

private:
    // std::priority_queue pops its largest element, so the comparison is inverted to pop the
    // earliest time first, then the lowest order.
    struct Event {
        std::uint64_t at;
        std::uint64_t order;
        std::function<void()> action;
        bool operator<(const Event& other) const {
            return at != other.at ? at > other.at : order > other.order;
        }
    };

    void schedule(std::uint64_t at, std::function<void()> action) {
        // The increasing order number makes same-time events run first in, first out.
        events_.push({at, nextOrder_++, std::move(action)});
    }

    // Work for a paused receiver waits until it resumes, in arrival order.
    void scheduleClient(std::uint64_t at, std::function<void()> action) {
        // Pauses are checked in list order, so a time moved to one pause's end is moved again by a
        // later-listed pause that contains it.
        for (const auto& [start, end] : model_.receiverPauses) {
            if (at >= start && at < end) {
                at = end;
            }
        }
        schedule(at, std::move(action));
    }

    std::uint64_t uniform(std::uint64_t upTo) {
        // Inclusive range. With zero it draws nothing, so a zero jitter leaves the random sequence
        // untouched.
        return upTo == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, upTo)(random_);
    }
    bool chance(double probability) {
        return std::uniform_real_distribution<double>(0, 1)(random_) < probability;
    }

    // Host side.
    void hostFrameTick(std::uint64_t now) {
        // Until the host barrier has the acknowledgment, the tick's frame is dropped without
        // consuming a sequence number.
        if (!hostBarrier_.acceptsFrame(1, 0, generation)) {
            return;  // the encoder's frame waits for the configuration
        }
        // Sequence 0 opens the epoch with a keyframe; afterwards a keyframe follows only when one
        // was wanted.
        const bool keyframe = nextSequence_ == 0 || keyframeWanted_;
        if (!feedback_.admitsFrame(keyframe, now)) {
            refusalTimes.push_back(now);
            // The refused frame is dropped, not retried. Arming the timer lets feedback expiry
            // report a recovery, and keyframeWanted_ stays set for later ticks.
            armHostTimer();
            return;
        }
        // Cleared only once a frame is admitted, so a refused keyframe is asked for again next
        // tick.
        keyframeWanted_ = false;
        const std::uint64_t sequence = nextSequence_++;
        if (keyframe) {
            hostKeyframeSendTimes.push_back(now);
        }
        const auto packet = QUICVideoPacketCodec::encode(expectedPayload(sequence, keyframe));
        QUICDatagramPacketizer packetizer({testing::videoMetadata(sequence, keyframe), packet},
                                          maximumDatagramSize, limits_);
        while (auto datagram = packetizer.next()) {
            send(QUICDatagramCodec::encode(*datagram, maximumDatagramSize, limits_), now);
        }
        // A true return, as when the outstanding limit drops the oldest frame, makes the next
        // frame a keyframe.
        if (feedback_.recordSent(sequence, keyframe, now)) {
            keyframeWanted_ = true;
        }
        armHostTimer();
    }

    void armHostTimer() {
        const auto deadline = feedback_.nextDeadlineNanoseconds();
        if (!deadline) {
            return;
        }
        // Bumping the counter makes every earlier-scheduled host timer a no-op, so only the latest
        // one acts.
        const auto generation = ++hostTimerGeneration_;
        // Clamped to now_ so a past deadline fires at once and the simulated clock never runs
        // backwards into expire.
        schedule(std::max(*deadline, now_), [this, generation] {
            if (generation != hostTimerGeneration_) {
                return;
            }
            if (feedback_.expire(now_)) {
                keyframeWanted_ = true;
            }
            armHostTimer();
        });
    }

    void send(std::vector<std::uint8_t> bytes, std::uint64_t now) {
        // The burst state changes once per datagram, before that datagram's loss draw.
        inBurst_ = inBurst_ ? !chance(model_.leaveBurst) : chance(model_.enterBurst);
        if (chance(inBurst_ ? model_.badLoss : model_.goodLoss)) {
            return;
        }
        const int copies = chance(model_.duplicate) ? 2 : 1;
        // Each copy draws its own delay, jitter and reordering, so duplicates can arrive in either
        // order.
        for (int copy = 0; copy < copies; ++copy) {
            std::uint64_t at = now + model_.delay + uniform(model_.jitter);
            if (chance(model_.reorder)) {
                // A reordered copy arrives 5 to 30 ms late.
                at += 5 * ms + uniform(25 * ms);
            }
            scheduleClient(at, [this, bytes] { clientReceive(bytes); });
        }
    }

    // Control messages are reliable and ordered.
    void sendControl(std::function<void()> action) {
        // controlClock_ never decreases, so each control message lands no earlier than the
        // previous one. It uses schedule, not scheduleClient, so receiver pauses do not hold
        // control messages back.
        controlClock_ = std::max(controlClock_, now_ + model_.delay);
        schedule(controlClock_, std::move(action));
    }

    // Client side.
    void clientReceive(const std::vector<std::uint8_t>& bytes) {
        // A frame datagram can only arrive after the acknowledgment was sent at 20 ms, so the
        // client barrier must already accept frames.
        ASSERT_TRUE(clientBarrier_.acceptsFrame(1, 0, generation));
        handle(delivery_.accept(QUICDatagramCodec::decode(bytes, limits_), now_));
    }

    void handle(const QUICVideoDatagramDeliveryResult& result) {
        // Either count of loss or expired frames means the next non-keyframe may not be delivered
        // until a keyframe arrives.
        if (result.lostFrameCount > 0 || !result.expiredFrames.empty()) {
            lostFrames += result.lostFrameCount;
            lossSinceKeyframe_ = true;
        }
        for (const auto& frame : result.frames) {
            const auto sequence = frame.metadata.frameSequenceNumber;
            const auto payload = QUICVideoPacketCodec::decode(frame.encodedData.span());
            // The sequence number embedded in the payload makes a frame delivered under the wrong
            // number fail here.
            ASSERT_EQ(payload, expectedPayload(sequence, frame.metadata.isKeyframe)) << sequence;
            ASSERT_EQ(payload.isKeyframe, frame.metadata.isKeyframe);
            if (!delivered.empty()) {
                ASSERT_GT(sequence, delivered.back());
            }
            if (frame.metadata.isKeyframe) {
                lossSinceKeyframe_ = false;
                requestsSinceKeyframe_ = 0;
            } else {
                ASSERT_FALSE(lossSinceKeyframe_) << "non-keyframe " << sequence << " delivered after a loss";
                ASSERT_FALSE(delivered.empty());
                // A non-keyframe must directly follow the previous delivery, so no gap is ever
                // skipped.
                ASSERT_EQ(sequence, delivered.back() + 1);
            }
            delivered.push_back(sequence);
            lastDeliveryTime = now_;
        }
        if (!result.frames.empty()) {
            const auto receipt = *result.lastDeliveredFrameSequenceNumber;
            // The receipt travels as a reliable control message and reaches the host sender
            // feedback a network delay later.
            sendControl([this, receipt] { feedback_.receiveReceipt(0, 1, receipt, now_); });
        }
        if (result.requestsKeyframe) {
            // Requests of one episode are paced at 0.5 s, 1 s, then 2 s.
            if (requestsSinceKeyframe_ > 0) {
                // The minimum spacing grows with requests in this episode: after the first, 500
                // ms; after the second, 1 s; from the third on, 2 s.
                const std::uint64_t interval = 500 * ms << std::min(requestsSinceKeyframe_ - 1, 2);
                ASSERT_GE(now_ - clientRequestTimes.back(), interval);
            }
            ++requestsSinceKeyframe_;
            clientRequestTimes.push_back(now_);
            // The request reaches the host as a reliable control message and makes the next
            // admitted frame a keyframe.
            sendControl([this] { keyframeWanted_ = true; });
        }
        armClientTimer();
    }

    void armClientTimer() {
        const auto deadline = delivery_.nextDeadlineNanoseconds();
        if (!deadline) {
            return;
        }
        const auto generation = ++clientTimerGeneration_;
        // Scheduled through scheduleClient, so a paused receiver's timer also waits for the pause
        // to end; a newer arm supersedes it.
        scheduleClient(std::max(*deadline, now_), [this, generation] {
            if (generation == clientTimerGeneration_) {
                handle(delivery_.expire(now_));
            }
        });
    }

    // One generation value passed to both barriers and to every barrier call.
    static constexpr std::uint64_t generation = 3;
    static control_message::StreamConfig streamConfig() {
        control_message::StreamConfig config;
        config.codec = control_message::StreamConfig::Codec::h264;
        config.width = 1280;
        config.height = 720;
        config.framesPerSecond = 30;
        config.parameterSets = {{0x67, 0x42}, {0x68, 0xCE}};
        config.displayIdentifier = "main";
        return config;
    }

    NetworkModel model_;
    std::mt19937 random_;
    QUICVideoConfigurationSender hostBarrier_{generation, 0, nullptr,
                                              control_message::StreamConfig::Codec::h264};
    QUICVideoConfigurationReceiver clientBarrier_{generation, 0, nullptr,
                                                  control_message::StreamConfig::Codec::h264};
    QUICDatagramLimits limits_ = testing::videoLimits();
    std::priority_queue<Event> events_;
    std::uint64_t nextOrder_ = 0;
    std::uint64_t now_ = 0;
    bool inBurst_ = false;
    std::uint64_t controlClock_ = 0;

    // From the feedback tests' argument order: up to 64 outstanding frames and a 500 ms frame
    // lifetime, with the default stall threshold.
    QUICVideoDatagramSenderFeedback feedback_{
        0, 1, 64, 500 * ms, QUICVideoDatagramSenderFeedback::defaultStallThresholdNanoseconds};
    std::uint64_t nextSequence_ = 0;
    bool keyframeWanted_ = false;
    std::uint64_t hostTimerGeneration_ = 0;

    QUICVideoDatagramDelivery delivery_{testing::sessionA(),
                                        0,
                                        1,
                                        0,
                                        testing::videoLimits(),
                                        QUICVideoDatagramDelivery::defaultKeyframeRequestRetryNanoseconds};
    // Set on any loss and cleared by a delivered keyframe; handle checks no non-keyframe is
    // delivered while it is set.
    bool lossSinceKeyframe_ = false;
    // Requests since the last delivered keyframe, used to choose the pacing interval checked in
    // handle.
    int requestsSinceKeyframe_ = 0;
    std::uint64_t clientTimerGeneration_ = 0;
};

TEST(QUICVideoDatagramLoopTest, CleanNetworkDeliversEveryFrameInOrder) {
    VideoLoop loop({}, 1);
    loop.run(2'000 * ms);
    ASSERT_FALSE(HasFailure());
    // 61 ticks, for k = 0 to 60, stay below 2 s; the ticks at 0 and 33.3 ms come before the
    // acknowledgment at 40 ms.
    EXPECT_EQ(loop.delivered.size(), 59u);  // the first two ticks wait for the acknowledgment
    EXPECT_TRUE(loop.clientRequestTimes.empty());
    // Only the opening keyframe, sequence 0, is sent on a clean network.
    EXPECT_EQ(loop.hostKeyframeSendTimes.size(), 1u);
}

// The receiver pauses long enough for the sender to declare a stall, then catches up fully. The
// refused frame must lead to a keyframe within one frame interval, and video must resume.
TEST(QUICVideoDatagramLoopTest, RecoversWhenAStalledReceiverCatchesUpFully) {
    NetworkModel model;
    // Datagrams and client timers due within 1000 to 1430 ms all run at 1430 ms.
    model.receiverPauses = {{1'000 * ms, 1'430 * ms}};
    VideoLoop loop(model, 1);
    loop.run(3'000 * ms);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(loop.refusalTimes.empty());
    const auto firstRefusal = loop.refusalTimes.front();
    const auto keyframeAfter =
        std::ranges::find_if(loop.hostKeyframeSendTimes, [&](std::uint64_t at) { return at > firstRefusal; });
    ASSERT_NE(keyframeAfter, loop.hostKeyframeSendTimes.end());
    // The one nanosecond of slack covers the tick spacing of 33,333,333 ns.
    EXPECT_LE(*keyframeAfter - firstRefusal, frameInterval + 1);
    // Frames must still be delivered in the last 100 ms of the 3 s run, so delivery resumed after
    // the stall.
    EXPECT_GE(loop.lastDeliveryTime, 2'900 * ms);
}

TEST(QUICVideoDatagramLoopTest, ImpairedNetworkKeepsOrderIntegrityAndPacing) {
    for (const std::uint32_t seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(seed);
        // Rare single losses and occasional bursts, in which 60% of datagrams are lost and about
        // 15% of datagrams end the burst, combined with reordering, duplication, jitter and two
        // receiver pauses of 450 ms and 1.2 s.
        NetworkModel model{.goodLoss = 0.002,
                           .badLoss = 0.6,
                           .enterBurst = 0.002,
                           .leaveBurst = 0.15,
                           .reorder = 0.05,
                           .duplicate = 0.02,
                           .delay = 15 * ms,
                           .jitter = 10 * ms,
                           .receiverPauses = {{7'000 * ms, 7'450 * ms}, {15'000 * ms, 16'200 * ms}}};
        VideoLoop loop(model, seed);
        loop.run(30'000 * ms);
        ASSERT_FALSE(HasFailure());
        EXPECT_GT(loop.delivered.size(), 300u);
        EXPECT_GT(loop.lostFrames, 0);
        EXPECT_FALSE(loop.clientRequestTimes.empty());
        // Delivery must still be going in the last second of the 30 s run.
        EXPECT_GE(loop.lastDeliveryTime, 29'000 * ms);
    }
}

}  // namespace
}  // namespace olvista
