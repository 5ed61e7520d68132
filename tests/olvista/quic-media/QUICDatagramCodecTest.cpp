/*
 * Tests the datagram limits, the fragment layout rule, the packetizer and the 68-byte datagram
 * header codec. A frame is split into fragments of equal stride S = ceil(total / count), each
 * non-empty, and validate() is compared against an independent copy of that rule over every small
 * case; packetizer output must pass validate() and rebuild the frame byte for byte. encode() and
 * decode() are checked for round trips, an exact header layout and one refusal per broken field,
 * each reported as a QUICDatagramError code.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-media/QUICDatagramPacketizer.hpp"
#include "tests/olvista/quic-media/MediaTestSupport.hpp"

namespace olvista {
namespace {

using Code = QUICDatagramError::Code;
using testing::audioLimits;
using testing::patternBytes;
using testing::videoLimits;

// Passes only if the action throws a QUICDatagramError with the expected code; other exception
// types propagate out of the test.
void expectCode(Code expected, const std::function<void()>& action) {
    try {
        action();
        FAIL() << "no error thrown";
    } catch (const QUICDatagramError& error) {
        EXPECT_EQ(error.code, expected) << error.what();
    }
}

// Arguments follow the order the limit cases name: frame bytes, retained bytes, active frames,
// fragments per frame, retained fragments, window, lifetime; here 1,000-byte frames and by default
// 65,535 fragments per frame.
QUICDatagramLimits smallLimits(std::int64_t maximumFragments = 65'535) {
    return QUICDatagramLimits(1'000, 1'000, 8, maximumFragments, 65'535, 256, 1'000);
}

QUICMediaDatagram fragment(std::uint32_t total, std::uint16_t count, std::uint16_t index,
                           std::uint32_t offset, std::size_t length) {
    return {.metadata = testing::videoMetadata(1),
            .totalByteCount = total,
            .fragmentOffset = offset,
            .fragmentIndex = index,
            .fragmentCount = count,
            .encodedData = patternBytes(length)};
}

// The layout rule written out independently: stride S, every fragment non-empty.
bool layoutAllowed(std::int64_t total, std::int64_t count, std::int64_t index, std::int64_t offset,
                   std::int64_t length) {
    if (count < 1 || count > total || index >= count) {
        return false;
    }
    // Example: total 10 in 4 fragments gives stride 3, so offsets 0, 3, 6, 9 with lengths 3, 3, 3,
    // 1.
    const std::int64_t stride = (total + count - 1) / count;
    // Total 5 in 4 fragments gives stride 2, and the last fragment would start at 6 ≥ 5, leaving
    // it empty.
    if ((count - 1) * stride >= total) {
        return false;
    }
    return offset == index * stride && length == std::min(stride, total - offset);
}

TEST(QUICDatagramCodecTest, LimitsAcceptTheHostRowsAndRefuseEachBrokenBound) {
    EXPECT_NO_THROW(videoLimits());
    EXPECT_NO_THROW(audioLimits());
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // Each case breaks one bound and keeps the others valid: "active 257" raises the window to 300
    // and "fragments 65,536" raises the retained fragments, so only the named bound fails.
    const Case cases[] = {
        {"frame 0", [] { QUICDatagramLimits(0, 10, 1, 1, 1, 1, 1); }},
        {"frame above 64 MiB", [] { QUICDatagramLimits(67'108'865, 268'435'456, 1, 1, 1, 1, 1); }},
        {"retained below frame", [] { QUICDatagramLimits(100, 99, 1, 1, 1, 1, 1); }},
        {"retained above 256 MiB", [] { QUICDatagramLimits(100, 268'435'457, 1, 1, 1, 1, 1); }},
        {"active 0", [] { QUICDatagramLimits(100, 100, 0, 1, 1, 1, 1); }},
        {"active 257", [] { QUICDatagramLimits(100, 100, 257, 1, 1, 300, 1); }},
        {"fragments 0", [] { QUICDatagramLimits(100, 100, 1, 0, 1, 1, 1); }},
        {"fragments 65,536", [] { QUICDatagramLimits(100, 100, 1, 65'536, 65'536, 1, 1); }},
        {"retained fragments below per frame", [] { QUICDatagramLimits(100, 100, 1, 10, 9, 1, 1); }},
        {"retained fragments above 262,144", [] { QUICDatagramLimits(100, 100, 1, 10, 262'145, 1, 1); }},
        {"window below active", [] { QUICDatagramLimits(100, 100, 8, 1, 1, 7, 1); }},
        {"window above 65,536", [] { QUICDatagramLimits(100, 100, 8, 1, 1, 65'537, 1); }},
        {"lifetime 0", [] { QUICDatagramLimits(100, 100, 1, 1, 1, 1, 0); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        expectCode(Code::invalidLimits, testCase.make);
    }
}

TEST(QUICDatagramCodecTest, ValidateMatchesTheLayoutRuleExhaustivelyForSmallTotals) {
    const auto limits = smallLimits();
    // Counts run one past the largest total, indexes one past the last, offsets and lengths one
    // past the total, so out-of-range values are tried too; any refusal must be
    // invalidFragmentLayout.
    for (std::int64_t total = 1; total <= 12; ++total) {
        for (std::int64_t count = 1; count <= 13; ++count) {
            for (std::int64_t index = 0; index <= count; ++index) {
                for (std::int64_t offset = 0; offset <= total + 1; ++offset) {
                    for (std::int64_t length = 1; length <= total + 1; ++length) {
                        const auto datagram =
                            fragment(static_cast<std::uint32_t>(total), static_cast<std::uint16_t>(count),
                                     static_cast<std::uint16_t>(index), static_cast<std::uint32_t>(offset),
                                     static_cast<std::size_t>(length));
                        bool accepted = true;
                        try {
                            QUICDatagramCodec::validate(datagram, limits);
                        } catch (const QUICDatagramError& error) {
                            ASSERT_EQ(error.code, Code::invalidFragmentLayout);
                            accepted = false;
                        }
                        ASSERT_EQ(accepted, layoutAllowed(total, count, index, offset, length))
                            << "total " << total << " count " << count << " index " << index << " offset "
                            << offset << " length " << length;
                    }
                }
            }
        }
    }
}

TEST(QUICDatagramCodecTest, PacketizerOutputAlwaysPassesValidateAndRebuildsTheFrame) {
    const auto limits = smallLimits();
    for (std::int64_t total = 1; total <= 200; ++total) {
        // Sizes 69 to 109 leave 1 to 41 payload bytes after the 68-byte header.
        for (std::int64_t maximum = 69; maximum <= 69 + 40; ++maximum) {
            const auto bytes = patternBytes(static_cast<std::size_t>(total));
            QUICDatagramPacketizer packetizer({testing::videoMetadata(3), bytes}, maximum, limits);
            std::vector<std::uint8_t> rebuilt;
            std::int64_t produced = 0;
            for (const auto& datagram : packetizer) {
                ASSERT_NO_THROW(QUICDatagramCodec::validate(datagram, limits));
                ASSERT_EQ(datagram.fragmentIndex, produced);
                ASSERT_LE(static_cast<std::int64_t>(datagram.encodedData.size()), maximum - 68);
                rebuilt.insert(rebuilt.end(), datagram.encodedData.begin(), datagram.encodedData.end());
                ++produced;
            }
            // Fragment count is ceil(total / (maximum − 68)); for 10 bytes at 71 that is ceil(10 /
            // 3) = 4.
            ASSERT_EQ(produced, (total + (maximum - 68) - 1) / (maximum - 68));
            ASSERT_EQ(rebuilt, bytes);
            // After one full pass the packetizer has nothing left.
            EXPECT_FALSE(packetizer.next().has_value());
        }
    }
}

TEST(QUICDatagramCodecTest, PacketizerEdgeVectors) {
    const auto limits = smallLimits();
    // 69 bytes leave room for one payload byte, so 10 bytes make ten fragments.
    const auto oneByteFragments =
        QUICDatagramCodec::packetize({testing::videoMetadata(1), patternBytes(10)}, 69, limits);
    ASSERT_EQ(oneByteFragments.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(oneByteFragments[i].fragmentOffset, i);
        EXPECT_EQ(oneByteFragments[i].encodedData.size(), 1u);
    }
    // Ten fragments exceed a per-frame limit of 9 and are refused when the packetizer is built.
    expectCode(Code::tooManyFragments, [] {
        QUICDatagramPacketizer({testing::videoMetadata(1), patternBytes(10)}, 69, smallLimits(9));
    });

    const auto uneven =
        QUICDatagramCodec::packetize({testing::videoMetadata(1), patternBytes(10)}, 71, limits);
    ASSERT_EQ(uneven.size(), 4u);
    const std::uint32_t offsets[] = {0, 3, 6, 9};
    const std::size_t lengths[] = {3, 3, 3, 1};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(uneven[i].fragmentOffset, offsets[i]);
        EXPECT_EQ(uneven[i].encodedData.size(), lengths[i]);
        EXPECT_EQ(uneven[i].fragmentCount, 4);
        EXPECT_EQ(uneven[i].totalByteCount, 10u);
    }
}

TEST(QUICDatagramCodecTest, PacketizerRefusals) {
    const auto limits = smallLimits();
    auto audio = testing::videoMetadata(1);
    audio.kind = QUICMediaKind::audio;
    auto audioOnSurface = audio;
    audioOnSurface.surfaceIdentifier = 7;
    auto audioKeyframe = audio;
    audioKeyframe.isKeyframe = true;
    struct Case {
        const char* name;
        QUICMediaMetadata metadata;
        std::size_t bytes;
        std::int64_t maximum;
        Code expected;
    };
    // 68 bytes leave no payload room and 65,536 is too large; the frame must be 1 to 1,000 bytes
    // under smallLimits(); audio is refused on surface 7 or with the keyframe flag, while the
    // unmodified audio copy is accepted below.
    const Case cases[] = {
        {"size 68", testing::videoMetadata(1), 10, 68, Code::datagramTooSmall},
        {"size 65,536", testing::videoMetadata(1), 10, 65'536, Code::datagramTooLarge},
        {"empty frame", testing::videoMetadata(1), 0, 1'200, Code::invalidFrameSize},
        {"frame above limit", testing::videoMetadata(1), 1'001, 1'200, Code::invalidFrameSize},
        {"audio on surface 7", audioOnSurface, 10, 1'200, Code::invalidSurface},
        {"audio keyframe", audioKeyframe, 10, 1'200, Code::invalidFlags},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        expectCode(testCase.expected, [&] {
            QUICDatagramPacketizer({testCase.metadata, patternBytes(testCase.bytes)}, testCase.maximum,
                                   limits);
        });
    }
    EXPECT_NO_THROW(QUICDatagramPacketizer({audio, patternBytes(10)}, 1'200, limits));
}

TEST(QUICDatagramCodecTest, EncodeThenDecodeGivesAnEqualDatagram) {
    const auto limits = videoLimits();
    for (const bool keyframe : {false, true}) {
        // A near-maximum sequence, a mixed-byte epoch and an all-ones timestamp check every byte
        // of the 64-bit fields; 5,000 bytes take several 1,200-byte datagrams.
        auto metadata =
            testing::videoMetadata(0xFFFF'FFFF'FFFF'FFFEull, keyframe, 0x0102'0304'0506'0708ull, 9);
        metadata.presentationTimestamp = std::numeric_limits<std::uint64_t>::max();
        for (const auto& datagram :
             QUICDatagramCodec::packetize({metadata, patternBytes(5'000)}, 1'200, limits)) {
            const auto bytes = QUICDatagramCodec::encode(datagram, 1'200, limits);
            EXPECT_EQ(bytes.size(), 68 + datagram.encodedData.size());
            EXPECT_EQ(QUICDatagramCodec::decode(bytes, limits), datagram);
        }
    }
}

TEST(QUICDatagramCodecTest, EncodeWritesTheHeaderLayout) {
    const auto limits = videoLimits();
    // These arguments become sequence 2, the keyframe flag, epoch 3 and surface 5, as the expected
    // bytes show.
    auto metadata = testing::videoMetadata(2, true, 3, 5);
    metadata.presentationTimestamp = 4;
    const auto datagram = QUICDatagramCodec::packetize({metadata, {0xAA, 0xBB}}, 1'200, limits).front();
    const auto bytes = QUICDatagramCodec::encode(datagram, 1'200, limits);
    // Hand-assembled from the header table: signature, kind, flags, reserved, header length,
    // session, epoch, sequence, timestamp, total, offset, index, count, payload length, surface.
    std::vector<std::uint8_t> expected = {'B', 'Q', 'D', '1', 1, 1, 0, 68};
    const auto session = testing::sessionA();
    expected.insert(expected.end(), session.bytes.begin(), session.bytes.end());
    const std::vector<std::uint8_t> rest = {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0,    0,   0, 2,
                                            0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2, 0,    0,   0, 0,
                                            0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 5, 0xAA, 0xBB};
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(bytes, expected);
}

TEST(QUICDatagramCodecTest, EncodeRefusesSizesThePayloadDoesNotFit) {
    const auto limits = videoLimits();
    const auto datagram =
        QUICDatagramCodec::packetize({testing::videoMetadata(1), patternBytes(100)}, 1'200, limits).front();
    expectCode(Code::datagramTooSmall, [&] { QUICDatagramCodec::encode(datagram, 68, limits); });
    expectCode(Code::datagramTooLarge, [&] { QUICDatagramCodec::encode(datagram, 65'536, limits); });
    // 167 bytes cannot hold 68 + 100 and is refused as datagramTooLarge; 168 fits exactly.
    expectCode(Code::datagramTooLarge, [&] { QUICDatagramCodec::encode(datagram, 167, limits); });
    EXPECT_EQ(QUICDatagramCodec::encode(datagram, 168, limits).size(), 168u);
}

TEST(QUICDatagramCodecTest, DecodeRefusals) {
    const auto limits = videoLimits();
    const auto valid = QUICDatagramCodec::encode(
        QUICDatagramCodec::packetize({testing::videoMetadata(1), patternBytes(10)}, 1'200, limits).front(),
        1'200, limits);
    // An audio datagram, for the flag and surface checks that only apply to audio.
    auto audio = QUICDatagramCodec::encode(
        QUICDatagramCodec::packetize(
            {{.kind = QUICMediaKind::audio, .sessionIdentifier = testing::sessionA()}, patternBytes(10)},
            1'200, audioLimits())
            .front(),
        1'200, audioLimits());
    const auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Code expected;
    };
    auto tooLarge = valid;
    tooLarge.resize(65'536);
    // One byte past the payload makes it disagree with the payload length field.
    auto lengthOff = valid;
    lengthOff.push_back(0);
    // Patched bytes follow the header offsets: 51 is the low byte of total, 55 of offset, 59 of
    // count, 67 of surface; a zero count is reported as tooManyFragments.
    const Case cases[] = {
        {"68 bytes", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 68), Code::datagramTooSmall},
        {"65,536 bytes", tooLarge, Code::datagramTooLarge},
        {"signature", with(valid, 3, '2'), Code::invalidHeader},
        {"reserved byte", with(valid, 6, 1), Code::invalidHeader},
        {"header length 64", with(valid, 7, 64), Code::invalidHeader},
        {"payload length field", lengthOff, Code::invalidHeader},
        {"kind 0", with(valid, 4, 0), Code::unknownMediaKind},
        {"kind 3", with(valid, 4, 3), Code::unknownMediaKind},
        {"video flags 2", with(valid, 5, 2), Code::invalidFlags},
        {"audio flags 1", with(audio, 5, 1), Code::invalidFlags},
        {"audio surface 7", with(audio, 67, 7), Code::invalidSurface},
        {"total 0", with(valid, 51, 0), Code::invalidFrameSize},
        {"count 0", with(valid, 59, 0), Code::tooManyFragments},
        {"offset 1", with(valid, 55, 1), Code::invalidFragmentLayout},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        expectCode(testCase.expected, [&] { QUICDatagramCodec::decode(testCase.bytes, limits); });
    }
}

TEST(QUICDatagramCodecTest, ValidateEdgeVectors) {
    const auto limits = smallLimits();
    // Total 10 in 4 fragments: the last starts at 9 and holds 1 byte, so offset 8 or length 2 is
    // refused.
    EXPECT_NO_THROW(QUICDatagramCodec::validate(fragment(10, 4, 3, 9, 1), limits));
    expectCode(Code::invalidFragmentLayout,
               [&] { QUICDatagramCodec::validate(fragment(10, 4, 3, 8, 1), limits); });
    expectCode(Code::invalidFragmentLayout,
               [&] { QUICDatagramCodec::validate(fragment(10, 4, 3, 9, 2), limits); });
    // Total 5 in 4 fragments would leave the last one empty.
    expectCode(Code::invalidFragmentLayout,
               [&] { QUICDatagramCodec::validate(fragment(5, 4, 0, 0, 2), limits); });
    // The largest offsets a 32-bit field can name stay exact in 64-bit arithmetic.
    const auto big = QUICDatagramLimits(67'108'864, 67'108'864, 8, 65'535, 65'535, 256, 1);
    // Index 1 of 2 must start at 33,554,432, not 0xFFFFFFFF.
    expectCode(Code::invalidFragmentLayout,
               [&] { QUICDatagramCodec::validate(fragment(67'108'864, 2, 1, 0xFFFF'FFFFu, 1), big); });
    // Stride ceil(67,108,864 / 1,000) = 67,109 keeps the layout valid, but 68 + 67,109 bytes
    // exceed the datagram size limit.
    expectCode(Code::datagramTooLarge,
               [&] { QUICDatagramCodec::validate(fragment(67'108'864, 1'000, 0, 0, 67'109), big); });
}

}  // namespace
}  // namespace olvista
