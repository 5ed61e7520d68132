/*
 * Tests how start() picks and sets up an encoder session. It rejects unsupported codecs, walks the
 * codec candidates, prefers hardware and falls back to software. When the platform cannot tell
 * hardware from software, it probes latency. It sets session properties in a fixed order. The fake
 * factory's configure and declares hooks decide, per session, whether it can be made, whether it
 * is hardware and what each property setting returns. The last test checks that stop() invalidates
 * the session, resets the encoder's state and ignores late answers.
 */
#include <gtest/gtest.h>

#include "VideoEncoderHarness.hpp"
#include "feradin/VideoEncoder.hpp"

namespace feradin {
namespace {

using testing::VideoEncoderHarness;
using Codec = VideoEncoder::Codec;
using platform::EncoderProperty;

TEST(VideoEncoderTest, UnsupportedCodecFailsBeforeAnySession) {
    VideoEncoderHarness h;
    h.settings.codec = Codec::hevcWithAlpha;
    h.make();
    try {
        h.encoder->start();
        FAIL() << "started";
    } catch (const VideoEncoderError& error) {
        EXPECT_EQ(error, VideoEncoderError::unsupportedCodec(Codec::hevcWithAlpha));
    }
    // The codec is refused before the factory is asked for any session and before anything is
    // logged.
    EXPECT_TRUE(h.factory->sessions.empty());
    EXPECT_TRUE(h.log.empty());
}

TEST(VideoEncoderTest, CandidateOrder) {
    using Candidates = std::vector<std::pair<Codec, bool>>;
    // The requested codec leads each half, and both true-flagged entries come before both
    // false-flagged ones.
    EXPECT_EQ(
        VideoEncoder::candidates(Codec::hevc),
        (Candidates{{Codec::hevc, true}, {Codec::h264, true}, {Codec::hevc, false}, {Codec::h264, false}}));
    EXPECT_EQ(
        VideoEncoder::candidates(Codec::h264),
        (Candidates{{Codec::h264, true}, {Codec::hevc, true}, {Codec::h264, false}, {Codec::hevc, false}}));
}

TEST(VideoEncoderTest, SwitchesCodecForHardware) {
    VideoEncoderHarness h;
    h.settings.codec = Codec::hevc;
    // HEVC only in software, H.264 in hardware.
    h.factory->configure = [](fakes::FakeEncoderSessionState& state) {
        state.hardware = state.codec == platform::EncoderCodec::h264;
        return 0;
    };
    h.start();
    EXPECT_EQ(h.encoder->snapshot().codec, Codec::h264);
    ASSERT_EQ(h.factory->sessions.size(), 2u);
    EXPECT_TRUE(h.factory->sessions[0]->invalidated);  // the software fallback
    EXPECT_FALSE(h.factory->sessions[1]->invalidated);
    EXPECT_TRUE(h.logged("Video encoder codec changed from hevc to h264 for hardware acceleration"));
    EXPECT_FALSE(h.logged("BRIVONENCODE/HOST Video encoder is not hardware accelerated"));
    // The profile follows the selected codec.
    EXPECT_EQ(std::get<platform::EncoderProfile>(*h.session().property(EncoderProperty::profileLevel)),
              platform::EncoderProfile::h264High);
}

TEST(VideoEncoderTest, FallsBackToTheFirstSoftwareCandidate) {
    VideoEncoderHarness h;
    int created = 0;
    h.factory->configure = [&](fakes::FakeEncoderSessionState& state) {
        state.hardware = false;
        return ++created == 1 ? -5 : 0;  // the first candidate cannot be made
    };
    h.start();
    // A refused creation adds no entry, so sessions[0] is the second candidate, hevc with the true
    // flag. All sessions are software, so that first one stays as the fallback and the two later
    // ones are invalidated.
    ASSERT_EQ(h.factory->sessions.size(), 3u);
    EXPECT_EQ(h.factory->sessions[0]->codec, platform::EncoderCodec::hevc);
    EXPECT_TRUE(h.factory->sessions[0]->lowLatency);
    EXPECT_FALSE(h.factory->sessions[0]->invalidated);
    EXPECT_TRUE(h.factory->sessions[1]->invalidated);
    EXPECT_TRUE(h.factory->sessions[2]->invalidated);
    EXPECT_EQ(h.encoder->snapshot().codec, Codec::hevc);
    EXPECT_TRUE(h.logged(
        "BRIVONENCODE/HOST Video encoder is not hardware accelerated; expect elevated encode latency"));
}

// Candidates the platform declares software before any session is made: only the first that can
// be made is, as the fallback, and it is opened once, with its properties; nothing is probed.
TEST(VideoEncoderTest, DeclaredSoftwareCandidatesAreNotOpenedOnlyToBeDropped) {
    struct Case {
        const char* name;
        Codec requested;
        int refusedFirst;  // how many of the first candidates cannot be made
        platform::EncoderCodec expected;
        bool expectedLowLatency;
        std::size_t attempts;  // creations asked of the factory
    };
    const Case cases[] = {
        {"hevc", Codec::hevc, 0, platform::EncoderCodec::hevc, true, 1},
        {"h264", Codec::h264, 0, platform::EncoderCodec::h264, true, 1},
        {"first cannot be made", Codec::h264, 1, platform::EncoderCodec::hevc, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoEncoderHarness h;
        h.settings.codec = c.requested;
        std::size_t attempts = 0;
        // Every candidate is declared software up front, so no probing is needed to judge any of
        // them.
        h.factory->declares = [](platform::EncoderCodec, bool) { return std::optional<bool>(false); };
        h.factory->configure = [&](fakes::FakeEncoderSessionState& state) {
            state.hardware = false;
            // The first refusedFirst attempts fail. In the third case, h264 with the true flag is
            // refused and hevc, made next, becomes the fallback, which gives 2 attempts.
            return static_cast<int>(++attempts) <= c.refusedFirst ? -5 : 0;
        };
        h.start();
        EXPECT_EQ(attempts, c.attempts);
        ASSERT_EQ(h.factory->sessions.size(), 1u);
        const auto& session = *h.factory->sessions[0];
        EXPECT_EQ(session.codec, c.expected);
        EXPECT_EQ(session.lowLatency, c.expectedLowLatency);
        EXPECT_EQ(session.prepareCount, 1);
        EXPECT_FALSE(session.invalidated);
        EXPECT_TRUE(session.submissions.empty());  // no probe frames
        EXPECT_TRUE(h.logged(
            "BRIVONENCODE/HOST Video encoder is not hardware accelerated; expect elevated encode latency"));
        h.encoder->stop();
    }
}

// A hardware candidate after a declared-software fallback is still found and preferred.
TEST(VideoEncoderTest, AHardwareCandidateAfterADeclaredSoftwareOneIsSelected) {
    VideoEncoderHarness h;
    h.settings.codec = Codec::hevc;
    // HEVC, requested first, is declared software and kept unopened as the fallback. H.264 is
    // declared hardware and is chosen, which invalidates the fallback.
    h.factory->declares = [](platform::EncoderCodec codec, bool) {
        return std::optional<bool>(codec == platform::EncoderCodec::h264);
    };
    h.factory->configure = [](fakes::FakeEncoderSessionState& state) {
        state.hardware = state.codec == platform::EncoderCodec::h264;
        return 0;
    };
    h.start();
    ASSERT_EQ(h.factory->sessions.size(), 2u);
    EXPECT_EQ(h.factory->sessions[0]->prepareCount, 0);  // the fallback, never opened
    EXPECT_TRUE(h.factory->sessions[0]->invalidated);
    EXPECT_EQ(h.encoder->snapshot().codec, Codec::h264);
}

TEST(VideoEncoderTest, NoSessionAtAll) {
    VideoEncoderHarness h;
    // Every creation returns -1, so start() throws sessionCreateFailed carrying that status and
    // leaves no session.
    h.factory->configure = [](fakes::FakeEncoderSessionState&) { return -1; };
    h.make();
    try {
        h.encoder->start();
        FAIL() << "started";
    } catch (const VideoEncoderError& error) {
        EXPECT_EQ(error, VideoEncoderError::withStatus(VideoEncoderError::Code::sessionCreateFailed, -1));
    }
    EXPECT_FALSE(h.encoder->snapshot().hasSession);
}

TEST(VideoEncoderTest, LatencyProbeDecidesWhenThePlatformCannotTell) {
    const struct {
        const char* name;
        std::chrono::microseconds latency;
        bool answers;
        bool answersWithError;
        bool hardware;
    } cases[] = {
        {"fast", std::chrono::microseconds(29'999), true, false, true},
        {"slow", std::chrono::microseconds(30'000), true, false, false},
        {"silent", std::chrono::microseconds(0), false, false, false},
        {"failing", std::chrono::microseconds(0), true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoEncoderHarness h;
        h.factory->configure = [&](fakes::FakeEncoderSessionState& state) {
            state.hardware = std::nullopt;
            state.onEncode = [&](fakes::FakeEncoderSessionState::Submission& submission) {
                h.clock.advance(c.latency);
                if (c.answers) {
                    submission.handler(c.answersWithError ? -3 : 0, std::nullopt);
                }
            };
            return 0;
        };
        h.start();
        const auto& first = *h.factory->sessions[0];
        // A probe that is answered cleanly submits four frames; silence or an error stops after
        // the first.
        EXPECT_EQ(first.submissions.size(), c.answers && !c.answersWithError ? 4u : 1u);
        // The probe picture: stripes of luma and a bright rectangle from row 100 (absent at this size).
        EXPECT_EQ(first.submissions[0].frame->luma[8 * first.submissions[0].frame->lumaStride], 17);
        // Four frames 10/600 s apart.
        for (std::size_t i = 1; i < first.submissions.size(); ++i) {
            EXPECT_EQ(first.submissions[i].presentationTimestampNanoseconds,
                      static_cast<std::int64_t>(i) * 10 * 1'000'000'000 / 600);
        }
        // A hardware verdict keeps the first session; a software one goes on to make the other
        // three candidates.
        EXPECT_EQ(h.factory->sessions.size(), c.hardware ? 1u : 4u);
        EXPECT_TRUE(h.logged(std::string("Video encoder probe (h264, low latency true): median ") +
                             (c.answers && !c.answersWithError ? std::to_string(c.latency.count()) : "-1") +
                             " us -> " + (c.hardware ? "hardware" : "software")));
        h.encoder->stop();
    }
}

TEST(VideoEncoderTest, ProbePictureRectangle) {
    // At 600x500, background rows have luma 16 + (row / 8) % 200, and a rectangle of 235 spans x
    // 64 to 463 and y 100 to 399. The checks sit on both sides of each edge, e.g. row 99 gives 16
    // + 99 / 8 = 28.
    const auto picture = VideoEncoder::probePicture(600, 500);
    const auto at = [&](int x, int y) { return picture->luma[y * picture->lumaStride + x]; };
    EXPECT_EQ(at(0, 0), 16);
    EXPECT_EQ(at(0, 99), 16 + 12);
    EXPECT_EQ(at(64, 100), 235);
    EXPECT_EQ(at(463, 399), 235);
    EXPECT_EQ(at(464, 399), 16 + (399 / 8) % 200);
    EXPECT_EQ(at(64, 400), 16 + 50);
    EXPECT_EQ(at(63, 200), 16 + 25);
    EXPECT_EQ(picture->chroma[0], 128);
}

TEST(VideoEncoderTest, SessionPropertiesInOrder) {
    const struct {
        kestrand::VideoPerformancePreset preset;
        std::int64_t bitrate;
        std::vector<std::int64_t> limits;
        bool powerEfficient;
        bool speedSet;
    } cases[] = {
        {kestrand::VideoPerformancePreset::balanced, 40'000'000, {5'000'000, 1}, false, false},
        {kestrand::VideoPerformancePreset::responsive, 7, {1, 1}, false, true},
        {kestrand::VideoPerformancePreset::efficient, 20'000'000, {2'500'000, 1}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.preset));
        VideoEncoderHarness h;
        h.settings.performancePreset = c.preset;
        h.settings.quality.bitrate = c.bitrate;
        h.settings.quality.framesPerSecond = 30;
        h.start();
        auto& s = h.session();
        std::vector<EncoderProperty> keys;
        // Properties are read back in the order they were set.
        for (const auto& [key, value] : s.properties) {
            keys.push_back(key);
        }
        std::vector<EncoderProperty> expected{EncoderProperty::realTime,
                                              EncoderProperty::profileLevel,
                                              EncoderProperty::colorPrimaries,
                                              EncoderProperty::transferFunction,
                                              EncoderProperty::yCbCrMatrix,
                                              EncoderProperty::averageBitRate,
                                              EncoderProperty::dataRateLimits,
                                              EncoderProperty::expectedFrameRate,
                                              EncoderProperty::maxKeyFrameIntervalDuration,
                                              EncoderProperty::maxFrameDelayCount,
                                              EncoderProperty::maximizePowerEfficiency};
        // Among these cases, only the responsive preset sets the speed preference, placed just
        // before allowFrameReordering.
        if (c.speedSet) {
            expected.push_back(EncoderProperty::prioritizeEncodingSpeedOverQuality);
        }
        expected.push_back(EncoderProperty::allowFrameReordering);
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(std::get<std::vector<std::int64_t>>(*s.property(EncoderProperty::dataRateLimits)),
                  c.limits);
        EXPECT_EQ(std::get<bool>(*s.property(EncoderProperty::maximizePowerEfficiency)), c.powerEfficient);
        EXPECT_EQ(std::get<std::int64_t>(*s.property(EncoderProperty::expectedFrameRate)), 30);
        // With framesPerSecond 30, the expected frame rate and the key-frame interval duration
        // both read 30.
        EXPECT_EQ(std::get<std::int64_t>(*s.property(EncoderProperty::maxKeyFrameIntervalDuration)), 30);
        EXPECT_EQ(std::get<platform::EncoderColorPrimaries>(*s.property(EncoderProperty::colorPrimaries)),
                  platform::EncoderColorPrimaries::p3D65);
        EXPECT_EQ(std::get<platform::EncoderTransferFunction>(*s.property(EncoderProperty::transferFunction)),
                  platform::EncoderTransferFunction::sRGB);
        EXPECT_EQ(std::get<platform::EncoderYCbCrMatrix>(*s.property(EncoderProperty::yCbCrMatrix)),
                  platform::EncoderYCbCrMatrix::bt709);
        // After start, the session has been prepared twice, the generation is 1, the first frame
        // will be forced and delivery waits for a keyframe.
        EXPECT_EQ(s.prepareCount, 2);
        const auto snapshot = h.encoder->snapshot();
        EXPECT_TRUE(snapshot.pendingForceKeyframe);
        EXPECT_TRUE(snapshot.requiresKeyframeForDelivery);
        EXPECT_EQ(snapshot.generation, 1u);
    }
}

TEST(VideoEncoderTest, PropertyFailures) {
    // A tolerated property may fail; a required one fails the start and drops the session.
    VideoEncoderHarness tolerant;
    tolerant.settings.performancePreset = kestrand::VideoPerformancePreset::responsive;
    tolerant.factory->configure = [](fakes::FakeEncoderSessionState& state) {
        state.propertyStatus[EncoderProperty::prioritizeEncodingSpeedOverQuality] = -12;
        state.propertyStatus[EncoderProperty::dataRateLimits] = -12;
        return 0;
    };
    tolerant.start();
    EXPECT_TRUE(tolerant.encoder->snapshot().hasSession);
    // Both tolerated failures leave the session in place; the speed preference failure is logged.
    EXPECT_TRUE(
        tolerant.logged("Encoder speed preference unavailable: -12; motion prioritization remains active"));

    VideoEncoderHarness strict;
    strict.factory->configure = [](fakes::FakeEncoderSessionState& state) {
        state.propertyStatus[EncoderProperty::averageBitRate] = -7;
        return 0;
    };
    strict.make();
    try {
        strict.encoder->start();
        FAIL() << "started";
    } catch (const VideoEncoderError& error) {
        EXPECT_EQ(error, VideoEncoderError::withStatus(VideoEncoderError::Code::propertyFailed, -7));
    }
    // A failed required property invalidates the session and leaves the encoder without one, so a
    // later capture submits nothing.
    EXPECT_TRUE(strict.session().invalidated);
    EXPECT_FALSE(strict.encoder->snapshot().hasSession);
    strict.capture(100);
    EXPECT_EQ(strict.session().submissionCount(), 0u);
}

TEST(VideoEncoderTest, StopWithFramesInFlight) {
    VideoEncoderHarness h;
    h.start();
    h.capture(1'000);
    h.answer(0, true);
    h.capture(2'000);
    h.capture(3'000);
    ASSERT_EQ(h.session().submissionCount(), 3u);
    // Frames 2 and 3 are still unanswered, and the log counts them as in flight.
    h.encoder->stop();
    EXPECT_TRUE(h.session().invalidated);
    EXPECT_TRUE(h.logged("Video encoder stopped with 2 in-flight frames"));
    const auto snapshot = h.encoder->snapshot();
    EXPECT_FALSE(snapshot.hasSession);
    // The generation goes from 1 after start to 2, and all per-session bookkeeping is cleared.
    EXPECT_EQ(snapshot.generation, 2u);
    EXPECT_FALSE(snapshot.pendingForceKeyframe);
    EXPECT_TRUE(snapshot.activeFrameIdentifiers.empty());
    EXPECT_EQ(snapshot.outstandingFrameCount, 0);
    EXPECT_FALSE(snapshot.mailboxGeneration);
    // Late output of the old session is ignored.
    const auto delivered = h.deliveries.size();
    // Answers from the old session after the stop are neither delivered nor reported as errors.
    h.answer(1, false);
    h.session().answer(2, -1, std::nullopt);
    h.drain();
    EXPECT_EQ(h.deliveries.size(), delivered);
    EXPECT_TRUE(h.errors.empty());
    // Frames after the stop are dropped.
    h.capture(4'000);
    EXPECT_EQ(h.session().submissionCount(), 3u);
}

}  // namespace
}  // namespace feradin
