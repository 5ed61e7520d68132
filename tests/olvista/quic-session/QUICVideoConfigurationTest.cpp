/*
 * Checks QUICVideoConfiguration, which binds a surface identifier and a configuration epoch to a
 * control_message::StreamConfig and validates them together when constructed. A table test fixes
 * which problem is reported first: the epoch, then the codec against the surface, then the stream
 * configuration's own rules. A second test checks equality.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "olvista/messages/ControlMessageValidationError.hpp"
#include "olvista/quic-session/QUICControlError.hpp"
#include "olvista/quic-session/QUICVideoConfiguration.hpp"

namespace olvista {
namespace {

using control_message::StreamConfig;
using Codec = control_message::VideoCodec;
using Control = QUICControlError::Code;
using Validation = ControlMessageValidationError::Code;

// Builds a configuration meant to pass every check for the given codec. Only hevcWithAlpha gets
// format description data, which the pulled-window rows require.
StreamConfig configuration(Codec codec) {
    StreamConfig config;
    config.codec = codec;
    config.width = 1920;
    config.height = 1080;
    config.framesPerSecond = 60;
    config.parameterSets = {{0x67, 0x42}, {0x68, 0xCE}};
    config.displayIdentifier = "main";
    if (codec == Codec::hevcWithAlpha) {
        config.formatDescriptionData = std::vector<std::uint8_t>{1, 2, 3};
    }
    return config;
}

using Expected = std::variant<std::monostate, Control, Validation>;

// Epochs 1 through UINT64_MAX - 1 are accepted, and both 0 and UINT64_MAX are refused. In the case
// names, surface 0 is the display, which refuses hevcWithAlpha, and surface 3 is a pulled window,
// which demands it. An invalid epoch is reported ahead of a wrong codec.
TEST(QUICVideoConfigurationTest, ChecksEpochThenCodecThenTheWireRules) {
    struct Case {
        std::string name;
        std::uint32_t surface;
        std::uint64_t epoch;
        StreamConfig config;
        Expected expected;
    };
    // A valid alpha configuration except for the missing description, so the failure isolates that
    // rule.
    auto withoutDescription = configuration(Codec::hevcWithAlpha);
    withoutDescription.formatDescriptionData.reset();
    auto zeroWidth = configuration(Codec::h264);
    zeroWidth.width = 0;
    const Case cases[] = {
        {"display h264", 0, 1, configuration(Codec::h264), {}},
        {"display hevc, largest epoch", 0, UINT64_MAX - 1, configuration(Codec::hevc), {}},
        {"pulled window with alpha", 3, 9, configuration(Codec::hevcWithAlpha), {}},
        {"epoch 0", 0, 0, configuration(Codec::h264), Control::invalidConfigurationEpoch},
        {"epoch 2^64-1", 0, UINT64_MAX, configuration(Codec::h264), Control::invalidConfigurationEpoch},
        {"epoch before a wrong codec", 0, 0, configuration(Codec::hevcWithAlpha),
         Control::invalidConfigurationEpoch},
        {"display with alpha", 0, 1, configuration(Codec::hevcWithAlpha), Control::selectedCodecMismatch},
        {"pulled window without alpha", 3, 1, configuration(Codec::hevc), Control::selectedCodecMismatch},
        {"pulled window without description", 3, 1, withoutDescription,
         Validation::invalidStreamConfiguration},
        {"zero width", 0, 1, zeroWidth, Validation::invalidStreamConfiguration},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // On success, the accessors must return the inputs unchanged.
            const QUICVideoConfiguration value(c.surface, c.epoch, c.config);
            EXPECT_TRUE(std::holds_alternative<std::monostate>(c.expected));
            EXPECT_EQ(value.surfaceIdentifier(), c.surface);
            EXPECT_EQ(value.epoch(), c.epoch);
            EXPECT_EQ(value.configuration(), c.config);
        } catch (const QUICControlError& error) {
            // ASSERT ends the whole test on a wrong error type, so no later row runs after such a
            // mismatch.
            ASSERT_TRUE(std::holds_alternative<Control>(c.expected)) << error.what();
            EXPECT_EQ(error.code, std::get<Control>(c.expected)) << error.what();
        } catch (const ControlMessageValidationError& error) {
            ASSERT_TRUE(std::holds_alternative<Validation>(c.expected)) << error.what();
            EXPECT_EQ(error.code, std::get<Validation>(c.expected)) << error.what();
        }
    }
}

// Changes epoch, codec and surface one at a time. The surface pair uses hevcWithAlpha because
// surface 3 refuses the other codecs.
TEST(QUICVideoConfigurationTest, ComparesAllFields) {
    const QUICVideoConfiguration base(0, 4, configuration(Codec::h264));
    EXPECT_EQ(base, QUICVideoConfiguration(0, 4, configuration(Codec::h264)));
    EXPECT_NE(base, QUICVideoConfiguration(0, 5, configuration(Codec::h264)));
    EXPECT_NE(base, QUICVideoConfiguration(0, 4, configuration(Codec::hevc)));
    EXPECT_NE(QUICVideoConfiguration(3, 4, configuration(Codec::hevcWithAlpha)),
              QUICVideoConfiguration(4, 4, configuration(Codec::hevcWithAlpha)));
}

}  // namespace
}  // namespace olvista
