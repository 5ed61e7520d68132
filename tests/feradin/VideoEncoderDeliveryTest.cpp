/*
 * Tests how encoded frames reach the onFrame callback: in identifier order, through one delivery
 * task at a time. Each test starts the harness, captures frames and answers the fake session's
 * submissions, either with answer() or with a raw session().answer(). It then reads the recorded
 * deliveries and the encoder's snapshot. With holdFrames set, onFrame stays suspended, so a test
 * can observe the outstanding count, a failure, a stop or the encoder's destruction while a
 * hand-off is open; releaseHeldFrame() then lets the task go on.
 */
#include <gtest/gtest.h>

#include "VideoEncoderHarness.hpp"
#include "feradin/VideoEncoder.hpp"

namespace feradin {
namespace {

using testing::VideoEncoderHarness;
using namespace std::chrono_literals;

TEST(VideoEncoderDeliveryTest, StepsOverAFailedFrame) {
    VideoEncoderHarness h;
    h.start();
    // Set before frame 1 is answered, so frame 1's hand-off parks in onFrame. Frame 2's failure is
    // then recorded while the delivery task is still suspended.
    h.holdFrames = true;
    h.capture(1'000);
    h.answer(0, true);
    h.capture(2'000);
    h.capture(3'000);
    h.answer(2, false);
    h.session().answer(1, -4, std::nullopt);  // frame 2 fails
    h.drain();
    EXPECT_EQ(h.deliveries, (std::vector<std::string>{"config", "frame 1000 key"}));
    // The failure is only noted as an identifier; the task cannot step over it until frame 1's
    // hand-off returns.
    EXPECT_EQ(h.encoder->snapshot().failedFrameIdentifiers, (std::set<std::uint64_t>{2}));
    // Cleared before the release, so frame 3's hand-off, reached by the same task, does not park
    // again.
    h.holdFrames = false;
    h.releaseHeldFrame();
    EXPECT_EQ(h.deliveries, (std::vector<std::string>{"config", "frame 1000 key", "frame 3000 delta"}));
    const auto snapshot = h.encoder->snapshot();
    // Frames 1 to 3 are accounted for: 2 is skipped and leaves the failed set, and the ended task
    // holds no generation.
    EXPECT_EQ(snapshot.nextDeliveryIdentifier, 4u);
    EXPECT_TRUE(snapshot.failedFrameIdentifiers.empty());
    EXPECT_FALSE(snapshot.deliveryTaskGeneration);
}

TEST(VideoEncoderDeliveryTest, WaitsForTheFrameInFront) {
    VideoEncoderHarness h;
    h.start();
    h.capture(1'000);
    h.answer(0, true);
    h.capture(2'000);
    h.capture(3'000);
    h.answer(2, false);
    // Frame 3 was answered first. It waits behind frame 2 in the pending list, and no task starts,
    // since the next identifier to deliver is 2.
    EXPECT_EQ(h.encoder->snapshot().pendingDeliveryIdentifiers, (std::vector<std::uint64_t>{3}));
    EXPECT_FALSE(h.encoder->snapshot().deliveryTaskGeneration);
    // Answering frame 2 starts one task, which delivers 2 and then the pending 3.
    h.answer(1, false);
    EXPECT_EQ(h.deliveries.size(), 4u);
    EXPECT_EQ(h.deliveries[2], "frame 2000 delta");
    EXPECT_EQ(h.deliveries[3], "frame 3000 delta");
}

TEST(VideoEncoderDeliveryTest, OneHandOffAtATime) {
    VideoEncoderHarness h;
    h.holdFrames = true;
    h.start();
    h.capture(1'000);
    h.answer(0, true);
    h.capture(2'000);
    h.answer(1, false);
    EXPECT_EQ(h.deliveries, (std::vector<std::string>{"config", "frame 1000 key"}));
    // Frame 1 is parked in onFrame and frame 2 is answered but not yet handed over, so both count
    // as outstanding.
    EXPECT_EQ(h.encoder->snapshot().outstandingFrameCount, 2);
    // Frame 2's hand-off follows in the same task and parks again, because holdFrames is still
    // set.
    h.releaseHeldFrame();
    EXPECT_EQ(h.deliveries.back(), "frame 2000 delta");
    EXPECT_EQ(h.encoder->snapshot().outstandingFrameCount, 1);
    h.releaseHeldFrame();
    EXPECT_EQ(h.encoder->snapshot().outstandingFrameCount, 0);
    EXPECT_EQ(h.deliveries.size(), 3u);
}

TEST(VideoEncoderDeliveryTest, StopDuringAHandOff) {
    VideoEncoderHarness h;
    h.holdFrames = true;
    h.start();
    h.capture(1'000);
    h.answer(0, true);
    h.capture(2'000);
    h.answer(1, false);
    // Stops while frame 1's onFrame is still suspended. After the resume, the snapshot should show
    // nothing outstanding and no next identifier.
    h.encoder->stop();
    h.releaseHeldFrame();
    const auto snapshot = h.encoder->snapshot();
    EXPECT_EQ(snapshot.outstandingFrameCount, 0);
    EXPECT_FALSE(snapshot.nextDeliveryIdentifier);
    EXPECT_EQ(h.deliveries.size(), 2u);  // frame 2 never handed over
}

TEST(VideoEncoderDeliveryTest, EncoderGoneDuringAHandOff) {
    VideoEncoderHarness h;
    h.holdFrames = true;
    h.start();
    h.capture(1'000);
    h.answer(0, true);
    h.encoder->stop();
    // Reset while frame 1's onFrame coroutine is suspended, so the delivery task outlives the
    // encoder that started it.
    h.encoder.reset();
    h.releaseHeldFrame();  // the task finds no encoder and ends
    EXPECT_EQ(h.deliveries.size(), 2u);
}

TEST(VideoEncoderDeliveryTest, SlowHandOffWarnsOnceASecond) {
    const struct {
        std::chrono::nanoseconds handOff;
        std::size_t warnings;
    } cases[] = {{49'999'999ns, 0}, {50ms, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handOff.count());
        VideoEncoderHarness h;
        h.frameHandOffTime = c.handOff;
        h.start();
        h.capture(1'000);
        h.answer(0, true);
        h.capture(2'000);
        h.answer(1, false);
        // In the 50 ms case both hand-offs take 50 ms, yet the count stays 1 and names frame 1:
        // the clock has moved only 100 ms, inside the once-a-second limit.
        EXPECT_EQ(h.loggedCount("BRIVONENCODE/HOST Slow video delivery: frame "), c.warnings);
        if (c.warnings > 0) {
            EXPECT_TRUE(h.logged("BRIVONENCODE/HOST Slow video delivery: frame 1, 50000 us"));
        }
    }
}

TEST(VideoEncoderDeliveryTest, TwoItemsStartOneTask) {
    VideoEncoderHarness h;
    h.start();
    h.capture(1'000);
    // The configuration and frame 1 are stored by one answer; the keyframe request then finds the
    // task already set and starts none.
    h.session().answer(0, 0, fakes::fakeSample(1'000, true));
    // No drain followed the raw answer, so the task started for the two items has not run yet and
    // its generation is still set.
    EXPECT_TRUE(h.encoder->snapshot().deliveryTaskGeneration);
    h.encoder->requestKeyframe();
    h.drain();
    // The keyframe request added no second delivery; the one task delivered both items.
    EXPECT_EQ(h.deliveries, (std::vector<std::string>{"config", "frame 1000 key"}));
}

}  // namespace
}  // namespace feradin
