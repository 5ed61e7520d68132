/*
 * Tests what the encoder does with each answer from the fake session. It builds the configuration
 * from the first keyframe and gates delivery until a keyframe arrives. It reports errors for
 * failed or empty output, delivers out-of-order answers in order and rate-limits slow-encode
 * warnings. Each test drives the harness with capture() and answer(), then checks the recorded
 * deliveries, configs and errors and the encoder's snapshot. The last test calls the static sample
 * helpers directly, without an encoder.
 */
#include <gtest/gtest.h>

#include "VideoEncoderHarness.hpp"
#include "feradin/VideoEncoder.hpp"

namespace feradin {
namespace {

using testing::VideoEncoderHarness;
using namespace std::chrono_literals;
using Code = VideoEncoderError::Code;

TEST(VideoEncoderOutputTest, FirstKeyframeCarriesTheConfigurationAndOpensTheGate) {
    VideoEncoderHarness h;
    h.start();
    h.capture(1'000);
    h.answer(0, true);
    ASSERT_EQ(h.configs.size(), 1u);
    const auto& config = h.configs[0];
    EXPECT_EQ(config.codec, VideoEncoder::Codec::h264);
    EXPECT_EQ(config.width, 64);
    EXPECT_EQ(config.height, 48);
    EXPECT_EQ(config.framesPerSecond, 60);
    EXPECT_EQ(config.parameterSets, (std::vector<std::vector<std::uint8_t>>{{0x67, 0x64}, {0x68, 0xEE}}));
    EXPECT_EQ(config.colorMetadata, olvista::control_message::ColorMetadata::displayP3SDR);
    EXPECT_FALSE(config.formatDescriptionData);
    EXPECT_EQ(h.deliveries, (std::vector<std::string>{"config", "frame 1000 key"}));
    const auto snapshot = h.encoder->snapshot();
    // After the first keyframe, the gate is open from identifier 1, the next frame to deliver is 2
    // and no task is left running.
    EXPECT_EQ(snapshot.minimumDeliverableFrameIdentifier, 1u);
    EXPECT_FALSE(snapshot.requiresKeyframeForDelivery);
    EXPECT_TRUE(snapshot.hasDeliveredConfig);
    EXPECT_EQ(snapshot.nextDeliveryIdentifier, 2u);
    EXPECT_EQ(snapshot.outstandingFrameCount, 0);
    EXPECT_FALSE(snapshot.deliveryTaskGeneration);
}

TEST(VideoEncoderOutputTest, DeltaBeforeTheFirstKeyframeIsDropped) {
    VideoEncoderHarness h;
    h.start();
    h.capture(1'000);
    h.capture(2'000);
    h.answer(1, false);  // out of order, and not a keyframe
    auto snapshot = h.encoder->snapshot();
    EXPECT_TRUE(h.deliveries.empty());
    // Frame 2 arrives while the gate still needs a keyframe, so it is marked failed rather than
    // delivered.
    EXPECT_EQ(snapshot.failedFrameIdentifiers, (std::set<std::uint64_t>{2}));
    // Only frame 1 is still awaited.
    EXPECT_EQ(snapshot.outstandingFrameCount, 1);
    EXPECT_FALSE(snapshot.pendingForceKeyframe);  // frame 1 is a forced keyframe in flight
    // Frame 1's keyframe opens the gate; delivery then steps over failed frame 2, so the next
    // identifier is 3 and no error is reported.
    h.answer(0, true);
    EXPECT_EQ(h.deliveries, (std::vector<std::string>{"config", "frame 1000 key"}));
    snapshot = h.encoder->snapshot();
    EXPECT_EQ(snapshot.nextDeliveryIdentifier, 3u);
    EXPECT_TRUE(snapshot.failedFrameIdentifiers.empty());
    EXPECT_TRUE(h.errors.empty());
}

TEST(VideoEncoderOutputTest, FailuresAndTheGate) {
    const struct {
        const char* name;
        platform::EncoderStatus status;
        bool withSample;
        bool withParameterSets;
        std::vector<std::uint8_t> data;
        Code error;
        // An error status reports encodeFailed but keeps the stream going. A missing sample or
        // empty data reports missingEncodedData and breaks the stream, forcing a keyframe next.
        bool breaksStream;
    } cases[] = {
        {"error status", -5, false, true, {1}, Code::encodeFailed, false},
        {"dropped by the encoder", 0, false, true, {1}, Code::missingEncodedData, true},
        {"no encoded bytes", 0, true, true, {}, Code::missingEncodedData, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoEncoderHarness h;
        h.start();
        h.capture(1'000);
        h.answer(0, true);
        h.capture(2'000);
        std::optional<platform::EncodedSample> sample;
        if (c.withSample) {
            sample = fakes::fakeSample(2'000, false, c.data);
        }
        h.session().answer(1, c.status, sample);
        h.drain();
        ASSERT_EQ(h.errors.size(), 1u);
        EXPECT_EQ(h.errors[0].code, c.error);
        const auto snapshot = h.encoder->snapshot();
        EXPECT_EQ(snapshot.requiresKeyframeForDelivery, c.breaksStream);
        EXPECT_EQ(snapshot.pendingForceKeyframe, c.breaksStream);
        // Frame 2 is consumed in every case, so delivery moves on to 3 and nothing is outstanding.
        EXPECT_EQ(snapshot.nextDeliveryIdentifier, 3u);
        EXPECT_EQ(snapshot.outstandingFrameCount, 0);
        // After a break, the next frame is forced and only a keyframe reopens the stream.
        h.capture(3'000);
        EXPECT_EQ(h.session().submissions[2].forceKeyframe, c.breaksStream);
        // The answer matches the forcing: a keyframe after a break, a delta otherwise.
        h.answer(2, c.breaksStream);
        EXPECT_EQ(h.deliveries.back(), c.breaksStream ? "frame 3000 key" : "frame 3000 delta");
    }
}

TEST(VideoEncoderOutputTest, KeyframeWithoutParameterSetsReleasesTheClaim) {
    VideoEncoderHarness h;
    h.start();
    h.capture(1'000);
    auto bare = fakes::fakeSample(1'000, true);
    // The format description stays, but its parameter sets are empty.
    bare.formatDescription->parameterSets = {{}, {}};
    h.session().answer(0, 0, bare);
    h.drain();
    ASSERT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(h.errors[0].code, Code::missingFormatDescription);
    auto snapshot = h.encoder->snapshot();
    // Frame 1's claim on the configuration is dropped, so a later keyframe can still build it, and
    // a keyframe is forced again.
    EXPECT_FALSE(snapshot.configClaimFrameIdentifier);
    EXPECT_FALSE(snapshot.hasEmittedConfig);
    EXPECT_TRUE(snapshot.pendingForceKeyframe);
    // Without any format description.
    h.capture(2'000);
    auto none = fakes::fakeSample(2'000, true);
    none.formatDescription.reset();
    h.session().answer(1, 0, none);
    h.drain();
    EXPECT_EQ(h.errors.size(), 2u);
    // The next keyframe builds the configuration.
    h.capture(3'000);
    h.answer(2, true);
    // Neither failed keyframe was delivered, so the configuration comes with frame 3.
    EXPECT_EQ(h.deliveries, (std::vector<std::string>{"config", "frame 3000 key"}));
}

TEST(VideoEncoderOutputTest, ForcedFrameThatIsNotAKeyframe) {
    VideoEncoderHarness h;
    h.start();
    h.capture(1'000);
    // The first frame is forced but comes back as a delta, so nothing is delivered and the gate
    // stays closed.
    h.answer(0, false);
    auto snapshot = h.encoder->snapshot();
    EXPECT_TRUE(snapshot.pendingForceKeyframe);
    EXPECT_TRUE(snapshot.requiresKeyframeForDelivery);
    EXPECT_EQ(snapshot.failedFrameIdentifiers.size(), 0u);  // skipped already by the delivery
    EXPECT_TRUE(h.deliveries.empty());
    h.capture(2'000);
    EXPECT_TRUE(h.session().submissions[1].forceKeyframe);
}

TEST(VideoEncoderOutputTest, OnlyOneConfiguration) {
    VideoEncoderHarness h;
    h.start();
    h.capture(1'000);
    h.capture(2'000);
    h.answer(0, true);
    h.answer(1, true);
    // Frame 2 is also a keyframe, but only one configuration is sent, with frame 1.
    EXPECT_EQ(h.deliveries, (std::vector<std::string>{"config", "frame 1000 key", "frame 2000 key"}));
}

TEST(VideoEncoderOutputTest, OutOfOrderAnswersAreDeliveredInOrder) {
    VideoEncoderHarness h;
    h.start();
    h.capture(1'000);
    h.answer(0, true);
    h.capture(2'000);
    h.capture(3'000);
    // Index 2 is the frame captured at 3000, answered before the one at 2000.
    h.answer(1 + 1, false);
    // It waits behind frame 2 and is not delivered yet.
    EXPECT_EQ(h.deliveries.size(), 2u);
    h.answer(1, false);
    EXPECT_EQ(h.deliveries,
              (std::vector<std::string>{"config", "frame 1000 key", "frame 2000 delta", "frame 3000 delta"}));
}

// Encode time runs on the manual clock from submission to answer. 19 ms logs nothing and 25 ms
// logs one warning. A second 25 ms within the same second is suppressed, and after a further 1 s
// the next slow frame warns again.
TEST(VideoEncoderOutputTest, SlowEncodeWarnsAtMostOnceASecond) {
    VideoEncoderHarness h;
    h.start();
    const auto slow = "BRIVONENCODE/HOST Slow video encode: frame ";
    h.capture(1'000);
    h.advance(19ms);
    h.answer(0, true);
    EXPECT_EQ(h.loggedCount(slow), 0u);
    h.capture(2'000);
    h.advance(25ms);
    h.answer(1, false);
    EXPECT_EQ(h.loggedCount(slow), 1u);
    // Submit time reads 0 because the clock advances only between capture and answer.
    EXPECT_TRUE(h.logged(
        "BRIVONENCODE/HOST Slow video encode: frame 2, 25000 us (submit 0 us, encoder 25000 us), 6 bytes"));
    h.capture(3'000);
    h.advance(25ms);
    h.answer(2, false);
    // Frame 3 was just as slow, but it came within a second of the last warning.
    EXPECT_EQ(h.loggedCount(slow), 1u);
    h.advance(1s);
    h.capture(4'000);
    h.advance(25ms);
    h.answer(3, false);
    EXPECT_EQ(h.loggedCount(slow), 2u);
}

TEST(VideoEncoderOutputTest, SampleHelpers) {
    platform::EncodedSample sample;
    // A default sample counts as a keyframe; only notSync set to true makes it a delta.
    EXPECT_TRUE(VideoEncoder::isKeyframe(sample));
    sample.notSync = true;
    EXPECT_FALSE(VideoEncoder::isKeyframe(sample));
    sample.notSync = false;
    EXPECT_TRUE(VideoEncoder::isKeyframe(sample));

    // encodedFrame gives nothing without data or with a missing or negative timestamp. Otherwise
    // it copies the data, the timestamp and the keyframe flag.
    EXPECT_FALSE(VideoEncoder::encodedFrame(sample, true));  // no bytes
    sample.data = {1, 2};
    EXPECT_FALSE(VideoEncoder::encodedFrame(sample, true));  // no time
    sample.presentationTimestampNanoseconds = -1;
    EXPECT_FALSE(VideoEncoder::encodedFrame(sample, true));
    sample.presentationTimestampNanoseconds = 7;
    EXPECT_EQ(VideoEncoder::encodedFrame(sample, false), (VideoEncoder::EncodedFrame{{1, 2}, 7, false}));

    // A full-range flag of true yields full range; an absent flag yields video range.
    const auto full = VideoEncoder::colorMetadata({{}, true}, VideoColorFormat::standard());
    EXPECT_EQ(full.videoRange, olvista::control_message::ColorMetadata::VideoRange::full);
    EXPECT_EQ(VideoEncoder::colorMetadata({{}, std::nullopt}, VideoColorFormat::standard()).videoRange,
              olvista::control_message::ColorMetadata::VideoRange::video);
}

}  // namespace
}  // namespace feradin
