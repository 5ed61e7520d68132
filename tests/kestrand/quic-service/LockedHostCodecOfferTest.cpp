/*
 * Checks the order in which the locked host offers video codecs: HEVC comes first only when the
 * encoder layer reports hardware HEVC encoding, and H.264 comes first otherwise. Both codecs
 * appear for either input, and rawValues turns the list into its wire strings.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-service/LockedHostCodecOffer.hpp"
#include "platform/encoder/HardwareEncoders.hpp"

namespace kestrand {
namespace {

using VideoCodec = LockedHostCodecOffer::VideoCodec;

TEST(LockedHostCodecOfferTest, OffersBothAndHevcFirstOnlyWhereItIsEncodedInHardware) {
    EXPECT_EQ(LockedHostCodecOffer::videoCodecs(true), (std::vector{VideoCodec::hevc, VideoCodec::h264}));
    EXPECT_EQ(LockedHostCodecOffer::videoCodecs(false), (std::vector{VideoCodec::h264, VideoCodec::hevc}));
    // This machine's encoder layer runs both codecs in software.
    EXPECT_EQ(LockedHostCodecOffer::videoCodecs(),
              LockedHostCodecOffer::videoCodecs(platform::encodesInHardware(platform::EncoderCodec::hevc)));
    EXPECT_EQ(LockedHostCodecOffer::rawValues(LockedHostCodecOffer::videoCodecs(false)),
              (std::vector<std::string>{"h264", "hevc"}));
}

}  // namespace
}  // namespace kestrand
