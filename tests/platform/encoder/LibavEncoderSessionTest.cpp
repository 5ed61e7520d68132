/*
 * Encodes small synthetic frames through LibavEncoderSession for both H.264 and HEVC. Each session
 * is configured for real time without reordering before prepare. Each encode reports through a
 * callback that fills a promise, so a test blocks up to 10 seconds per frame, and every frame must
 * come back before the next is sent. The tests check timestamps, IDR on forced frames, parameter
 * sets kept out of band and decodable output, as well as refused properties, sizes and invalidated
 * sessions.
 */
#include <gtest/gtest.h>

#include <future>

#include "fakes/TestVideoDecoder.hpp"
#include "platform/encoder/HardwareEncoders.hpp"
#include "platform/encoder/LibavEncoderSession.hpp"
#include "platform/encoder/NalUnits.hpp"

// Read only by sanitizer builds: libx265 keeps a few buffers of every encoder until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace platform {
namespace {

constexpr int width = 160;
constexpr int height = 96;

struct Result {
    EncoderStatus status = 0;
    std::optional<EncodedSample> sample;
};

// A frame with a moving bright square, so that consecutive frames differ.
VideoFramePtr pattern(int step) {
    // The square is 32 by 32 pixels at x from 4·step and rows 16 to 47. Every other luma pixel
    // lies in a ramp from 40 to 71, so the square stands out at 200.
    return makeOwnedVideoFrame(
        width, height, [step](std::uint8_t* luma, int lumaStride, std::uint8_t* chroma, int) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const bool inside = x >= step * 4 && x < step * 4 + 32 && y >= 16 && y < 48;
                    luma[y * lumaStride + x] = inside ? 200 : static_cast<std::uint8_t>(40 + (x + y) % 32);
                }
            }
            chroma[0] = 100;  // a chroma value the decoder must keep in the right plane
        });
}

Result encodeOne(EncoderSession& session, VideoFramePtr frame, std::int64_t pts, bool force) {
    std::promise<Result> promise;
    auto future = promise.get_future();
    // The callback sets the promise through a reference, so encodeOne has to wait on the future
    // below before it returns.
    const auto status = session.encode(std::move(frame), pts, 16'666'667, force,
                                       [&promise](EncoderStatus s, std::optional<EncodedSample> sample) {
                                           promise.set_value({s, std::move(sample)});
                                       });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
}

std::unique_ptr<LibavEncoderSession> openSession(EncoderCodec codec) {
    EncoderStatus status = -1;
    auto session = LibavEncoderSession::create(codec, width, height, status);
    EXPECT_EQ(status, 0);
    if (!session) {
        return nullptr;
    }
    // These four settings are ones the session accepts. Turning real time off or reordering on is
    // refused, as RefusesPropertiesThatWouldHoldFrames shows.
    EXPECT_EQ(session->setProperty(EncoderProperty::realTime, true), 0);
    EXPECT_EQ(session->setProperty(EncoderProperty::averageBitRate, std::int64_t{2'000'000}), 0);
    EXPECT_EQ(session->setProperty(EncoderProperty::expectedFrameRate, std::int64_t{30}), 0);
    EXPECT_EQ(session->setProperty(EncoderProperty::allowFrameReordering, false), 0);
    EXPECT_EQ(session->prepare(), 0);
    return session;
}

class LibavEncoderSessionTest : public ::testing::TestWithParam<EncoderCodec> {};

TEST_P(LibavEncoderSessionTest, EncodesEveryFrameBeforeTheNextAndForcesIdr) {
    auto session = openSession(GetParam());
    ASSERT_TRUE(session);
    // Known to be software, so the agent never times test frames to guess.
    EXPECT_EQ(session->isHardware(), std::optional<bool>(false));
    const auto sets = session->currentParameterSets();
    // HEVC configuration holds VPS, SPS and PPS, while H.264 holds only SPS and PPS.
    ASSERT_EQ(sets.size(), GetParam() == EncoderCodec::hevc ? 3u : 2u);

    fakes::TestVideoDecoder decoder(GetParam() == EncoderCodec::hevc, sets);
    for (int i = 0; i < 6; ++i) {
        // Frames 0 and 4 are forced, and every other frame must come back marked notSync.
        const bool force = i == 0 || i == 4;
        // Timestamps start at one second and step by 33'333'333 ns, about 30 frames per second,
        // and each sample must echo its own unchanged.
        const auto result = encodeOne(*session, pattern(i), 1'000'000'000 + i * 33'333'333, force);
        ASSERT_EQ(result.status, 0);
        ASSERT_TRUE(result.sample) << "frame " << i << " was held back";
        EXPECT_EQ(result.sample->presentationTimestampNanoseconds, 1'000'000'000 + i * 33'333'333);
        EXPECT_EQ(result.sample->notSync, !force) << "frame " << i;
        ASSERT_TRUE(result.sample->formatDescription);
        EXPECT_EQ(result.sample->formatDescription->parameterSets, sets);
        // No in-band parameter sets or delimiters.
        auto annexB = fakes::TestVideoDecoder::annexB(result.sample->data);
        ASSERT_TRUE(annexB);
        for (const auto unit : splitAnnexB(*annexB)) {
            EXPECT_FALSE(isOutOfBandNalUnit(GetParam(), nalUnitType(GetParam(), unit)));
            if (force) {
                // A forced frame is an IDR picture.
                const int type = nalUnitType(GetParam(), unit);
                // Only coded-slice units carry the picture type: HEVC types below 32 and H.264
                // types 1 to 5. Among them an IDR is 19 or 20 in HEVC and 5 in H.264.
                const bool vcl = GetParam() == EncoderCodec::hevc ? type < 32 : (type >= 1 && type <= 5);
                if (vcl) {
                    EXPECT_TRUE(GetParam() == EncoderCodec::hevc ? (type == 19 || type == 20) : type == 5)
                        << type;
                }
            }
        }
        const auto picture = decoder.decode(result.sample->data);
        ASSERT_TRUE(picture) << "frame " << i;
        EXPECT_EQ(picture->width, width);
        // At frame i the square spans x from 4i to 4i+31 and rows 16 to 47, so (4i+16, 32) lies
        // inside it. A tolerance of 12 allows for lossy coding of 200.
        EXPECT_NEAR(picture->lumaAt(i * 4 + 16, 32), 200, 12);
    }
}

TEST_P(LibavEncoderSessionTest, RefusesPropertiesThatWouldHoldFrames) {
    EncoderStatus status = -1;
    auto session = LibavEncoderSession::create(GetParam(), width, height, status);
    ASSERT_TRUE(session);
    // No prepare is called here. Each refused value would let frames be held, or has the wrong
    // type, such as a bool bit rate, while a delay count of 0 is accepted.
    EXPECT_NE(session->setProperty(EncoderProperty::allowFrameReordering, true), 0);
    EXPECT_NE(session->setProperty(EncoderProperty::maxFrameDelayCount, std::int64_t{2}), 0);
    EXPECT_NE(session->setProperty(EncoderProperty::realTime, false), 0);
    EXPECT_NE(session->setProperty(EncoderProperty::averageBitRate, true), 0);
    EXPECT_EQ(session->setProperty(EncoderProperty::maxFrameDelayCount, std::int64_t{0}), 0);
    EXPECT_EQ(session->setProperty(EncoderProperty::dataRateLimits, std::vector<std::int64_t>{250'000, 1}),
              0);
    // A first value of 0 is refused where 250'000 with the same second value is taken.
    EXPECT_NE(session->setProperty(EncoderProperty::dataRateLimits, std::vector<std::int64_t>{0, 1}), 0);
}

// The factory answers without a session what a session answers, and what the host service is told
// without asking libavcodec at all.
TEST_P(LibavEncoderSessionTest, SaysWhetherItIsHardwareBeforeASessionIsMade) {
    LibavEncoderSessionFactory factory;
    // The answer must not depend on the second argument and must match encodesInHardware and what
    // a created session reports.
    const auto declared = factory.isHardware(GetParam(), true);
    ASSERT_TRUE(declared.has_value());
    EXPECT_EQ(factory.isHardware(GetParam(), false), declared);
    EXPECT_EQ(*declared, encodesInHardware(GetParam()));
    EncoderStatus status = -1;
    const auto session = LibavEncoderSession::create(GetParam(), width, height, status);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->isHardware(), declared);
}

TEST_P(LibavEncoderSessionTest, InvalidatedSessionTakesNoFrames) {
    auto session = openSession(GetParam());
    ASSERT_TRUE(session);
    // Once invalidated, both encode and a second prepare must return nonzero.
    session->invalidate();
    EXPECT_NE(session->encode(pattern(0), 0, std::nullopt, false,
                              [](EncoderStatus, std::optional<EncodedSample>) {}),
              0);
    EXPECT_NE(session->prepare(), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LibavEncoderSessionTest,
                         ::testing::Values(EncoderCodec::h264, EncoderCodec::hevc),
                         [](const auto& info) { return info.param == EncoderCodec::hevc ? "hevc" : "h264"; });

TEST(LibavEncoderSessionSizeTest, RefusesOddAndTinySizes) {
    // Each dimension gets an odd case, and 0 by 0 is empty. Status starts at 0, so the nonzero
    // check proves create sets it.
    for (const auto& [w, h] : {std::pair{15, 16}, std::pair{16, 15}, std::pair{161, 96}, std::pair{0, 0}}) {
        EncoderStatus status = 0;
        EXPECT_FALSE(LibavEncoderSession::create(EncoderCodec::h264, w, h, status));
        EXPECT_NE(status, 0);
    }
}

}  // namespace
}  // namespace platform
