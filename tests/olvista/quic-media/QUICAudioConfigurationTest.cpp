/*
 * Tests the 22-byte audio configuration body: one hand-built example encodes to fixed bytes,
 * extreme epochs and a full trailing field survive a decode round trip, and each malformed body or
 * bad constructor argument raises a QUICControlError with a given code. body() writes the fields
 * in the order the example shows: an 8-byte big-endian epoch, a codec byte, a 4-byte big-endian
 * rate, a channel byte, then eight trailing bytes. Two cases also pin the order of checks: both
 * decode and the constructor judge the epoch before the format.
 */
#include <gtest/gtest.h>

#include "olvista/quic-media/QUICAudioConfiguration.hpp"
#include "olvista/quic-session/QUICControlError.hpp"
#include "tests/olvista/ExpectError.hpp"

namespace olvista {
namespace {

using Code = QUICControlError::Code;
using testing::expectCode;

// Fills the eight trailing bytes with 0x07 so each refusal case differs only in the leading field
// it changes; 8 + 1 + 4 + 1 + 8 = 22 bytes.
std::vector<std::uint8_t> body(std::uint64_t epoch, std::uint8_t codec, std::uint32_t rate,
                               std::uint8_t channels) {
    std::vector<std::uint8_t> bytes;
    for (int shift = 56; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(epoch >> shift));
    }
    bytes.push_back(codec);
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(rate >> shift));
    }
    bytes.push_back(channels);
    bytes.insert(bytes.end(), 8, 0x07);
    return bytes;
}

TEST(QUICAudioConfigurationTest, EncodesTheExampleAndRoundTrips) {
    const QUICAudioConfiguration example(1, SystemAudioCodec::linearPCMInt16, 48'000, 2, 0);
    // Epoch 1 in bytes 0 to 7, codec byte 1, 48,000 as 0x0000BB80 in bytes 9 to 12, two channels
    // in byte 13, then the fifth constructor argument (0) in the last eight bytes.
    const std::vector<std::uint8_t> expected = {0,    0,    0, 0, 0, 0, 0, 1, 1, 0, 0,
                                                0xBB, 0x80, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(example.encoded(), expected);
    // 2^64 − 2 is the largest epoch tried; all ones is refused in DecodeRefusals, and the
    // mixed-byte trailing value checks that all eight of its bytes round-trip.
    for (const std::uint64_t epoch : {1ull, 0xFFFF'FFFF'FFFF'FFFEull}) {
        const QUICAudioConfiguration configuration(epoch, SystemAudioCodec::linearPCMInt16, 48'000, 2,
                                                   0xFEDC'BA98'7654'3210ull);
        const auto bytes = configuration.encoded();
        EXPECT_EQ(bytes.size(), 22u);
        EXPECT_EQ(QUICAudioConfiguration::decode(bytes), configuration);
    }
}

TEST(QUICAudioConfigurationTest, DecodeRefusals) {
    auto shortBody = body(1, 1, 48'000, 2);
    shortBody.pop_back();
    auto longBody = body(1, 1, 48'000, 2);
    longBody.push_back(0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Code expected;
    };
    // The epoch-0 case also carries a refused rate yet reports the epoch code, so decode checks
    // the epoch first; 21 and 23 bytes show the length must be exactly 22.
    const Case cases[] = {
        {"21 bytes", shortBody, Code::invalidAudioConfiguration},
        {"23 bytes", longBody, Code::invalidAudioConfiguration},
        {"codec 0", body(1, 0, 48'000, 2), Code::invalidAudioConfiguration},
        {"codec 2", body(1, 2, 48'000, 2), Code::invalidAudioConfiguration},
        {"epoch 0 with a bad rate", body(0, 1, 44'100, 2), Code::invalidConfigurationEpoch},
        {"epoch all ones", body(~0ull, 1, 48'000, 2), Code::invalidConfigurationEpoch},
        {"rate 44,100", body(1, 1, 44'100, 2), Code::invalidAudioConfiguration},
        {"one channel", body(1, 1, 48'000, 1), Code::invalidAudioConfiguration},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        expectCode<QUICControlError>(testCase.expected,
                                     [&] { QUICAudioConfiguration::decode(testCase.bytes); });
    }
}

TEST(QUICAudioConfigurationTest, InitialiserChecksEpochBeforeFormat) {
    expectCode<QUICControlError>(Code::invalidConfigurationEpoch, [] {
        // Epoch 0 with one channel, which is itself refused, still reports the epoch code; six
        // channels with a valid epoch reports the format code.
        QUICAudioConfiguration(0, SystemAudioCodec::linearPCMInt16, 8'000, 1, 0);
    });
    expectCode<QUICControlError>(Code::invalidAudioConfiguration, [] {
        QUICAudioConfiguration(1, SystemAudioCodec::linearPCMInt16, 48'000, 6, 0);
    });
}

}  // namespace
}  // namespace olvista
