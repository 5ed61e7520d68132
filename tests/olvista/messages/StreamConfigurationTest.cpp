/*
 * Tests the rules for stream configurations: the wire check run on a streamConfiguration control
 * message, the JSON coding of StreamConfig, codec and colour raw values, and how CaptureScale
 * clamps. Each wire case starts from one valid H.264 configuration and changes a field or two
 * through config(). expectWireCheck wraps the result in a control message and runs
 * validateForWire. The thrown error, or the lack of one, is then compared with the case's
 * ExpectedError. The table gives each limit a passing value at the edge and a failing value one
 * step past it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "olvista/messages/ControlMessage.hpp"
#include "olvista/messages/StreamConfiguration.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

using namespace olvista::testing;
using control_message::ColorMetadata;
using control_message::StreamConfig;
using control_message::VideoCodec;
using Code = ControlMessageValidationError::Code;
using Bytes = std::vector<std::uint8_t>;
using Transfer = ColorMetadata::TransferFunction;

// Baseline for every case: H.264 at 1920x1080, 60 fps, display "main". It has no point size,
// colour metadata, format description or parameter sets. The "SDR with H.264" case passes with
// only colour added, so a failing case can be pinned to its own change.
StreamConfig valid(VideoCodec codec = VideoCodec::h264) {
    return {
        .codec = codec, .width = 1920, .height = 1080, .framesPerSecond = 60, .displayIdentifier = "main"};
}

template <typename Change>
StreamConfig config(Change change, VideoCodec codec = VideoCodec::h264) {
    // The codec is set before the change runs, so a lambda can still override it.
    auto value = valid(codec);
    change(value);
    return value;
}

// Only the transfer function is set, to PQ, and that alone makes it HDR. H.264 refuses it, HEVC
// allows it, and alpha video refuses it even when alpha is allowed.
const ColorMetadata hdr{.transferFunction = Transfer::smpteST2084PQ};
// BT.2020 primaries and matrix at full range, with the transfer function left at its default. The
// CodecsAndColour test confirms this still counts as SDR, so wide gamut alone does not make a
// stream HDR.
const ColorMetadata sdr{.primaries = ColorMetadata::Primaries::ituR2020,
                        .yCbCrMatrix = ColorMetadata::YCbCrMatrix::ituR2020,
                        .videoRange = ColorMetadata::VideoRange::full};

// The flag goes straight to validateForWire. A true value is what lets hevcWithAlpha past its
// first refusal, as the "alpha on the main stream" case shows.
void expectWireCheck(const StreamConfig& configuration, bool allowsHEVCWithAlpha,
                     const ExpectedError& expected) {
    expectError(expected, [&] {
        ControlMessage::make<ControlMessageKind::streamConfiguration>(configuration)
            .validateForWire(allowsHEVCWithAlpha);
    });
}

TEST(StreamConfigurationWireCheck, RulesInOrder) {
    struct Case {
        const char* name;
        StreamConfig value;
        bool allowsAlpha;
        ExpectedError expected;
    };
    const Case cases[] = {
        {"largest size and rate", config([](auto& c) {
             // 32768 is the largest width and height accepted; "too tall" shows that 32769 fails.
             c.width = c.height = 32768;
             // 240 is the highest rate; the 241 case fails.
             c.framesPerSecond = 240;
         }),
         false, passes},
        {"zero width", config([](auto& c) { c.width = 0; }), false, Code::invalidStreamConfiguration},
        {"too tall", config([](auto& c) { c.height = 32769; }), false, Code::invalidStreamConfiguration},
        {"241 frames per second", config([](auto& c) { c.framesPerSecond = 241; }), false,
         Code::invalidStreamConfiguration},
        {"empty display identifier", config([](auto& c) { c.displayIdentifier = ""; }), false,
         wire(ProtocolWireValidationError::Code::peerIdentifierEmpty)},
        {"nine parameter sets", config([](auto& c) { c.parameterSets.assign(9, Bytes{}); }), false,
         Code::tooManyStreamParameterSets},
        {"eight sets of 8,192 bytes", config([](auto& c) { c.parameterSets.assign(8, Bytes(8192)); }), false,
         passes},
        {"one byte more", config([](auto& c) {
             // Eight sets of 8,192 bytes total 8 * 8192 = 65,536 bytes, which the previous case
             // shows is allowed.
             c.parameterSets.assign(8, Bytes(8192));
             // One extra byte brings the total to 65,537, one past the limit, so the failure is
             // streamParameterSetsTooLarge rather than a count error.
             c.parameterSets.back().push_back(0);
         }),
         false, Code::streamParameterSetsTooLarge},
        {"point width without height", config([](auto& c) { c.displayPointWidth = 1512.0; }), false,
         Code::invalidStreamConfiguration},
        {"zero point size", config([](auto& c) { c.displayPointWidth = c.displayPointHeight = 0.0; }), false,
         Code::invalidStreamConfiguration},
        {"largest point size", config([](auto& c) { c.displayPointWidth = c.displayPointHeight = 32768.0; }),
         false, passes},
        {"NaN point height", config([](auto& c) {
             c.displayPointWidth = 1;
             // NaN compares false against every bound. This pins that a NaN height is still
             // refused, even when the width is valid.
             c.displayPointHeight = std::numeric_limits<double>::quiet_NaN();
         }),
         false, Code::invalidStreamConfiguration},
        {"HDR with HEVC", config([](auto& c) { c.colorMetadata = hdr; }, VideoCodec::hevc), false, passes},
        {"HDR with H.264", config([](auto& c) { c.colorMetadata = hdr; }), false,
         Code::invalidStreamConfiguration},
        {"SDR with H.264", config([](auto& c) { c.colorMetadata = sdr; }), false, passes},
        {"H.264 with a format description", config([](auto& c) { c.formatDescriptionData = Bytes{1}; }),
         false, Code::invalidStreamConfiguration},
        {"HEVC with an empty format description",
         config([](auto& c) { c.formatDescriptionData = Bytes{}; }, VideoCodec::hevc), false,
         Code::invalidStreamConfiguration},
        // Alpha video: refused on the main stream before anything else, then its own rules.
        {"alpha on the main stream", config([](auto& c) { c.width = 0; }, VideoCodec::hevcWithAlpha), false,
         Code::invalidStreamConfiguration},
        {"alpha without a format description", valid(VideoCodec::hevcWithAlpha), true,
         Code::invalidStreamConfiguration},
        {"alpha with an empty format description",
         config([](auto& c) { c.formatDescriptionData = Bytes{}; }, VideoCodec::hevcWithAlpha), true,
         Code::invalidStreamConfiguration},
        {"alpha with one byte of format description",
         config([](auto& c) { c.formatDescriptionData = Bytes{1}; }, VideoCodec::hevcWithAlpha), true,
         passes},
        {"alpha with SDR metadata",
         config(
             [](auto& c) {
                 // A one-byte format description is the least alpha accepts. With SDR colour it
                 // passes, which shows the HDR refusal in the next case comes from colour alone.
                 c.formatDescriptionData = Bytes{1};
                 c.colorMetadata = sdr;
             },
             VideoCodec::hevcWithAlpha),
         true, passes},
        {"alpha with HDR metadata",
         config(
             [](auto& c) {
                 c.formatDescriptionData = Bytes{1};
                 c.colorMetadata = hdr;
             },
             VideoCodec::hevcWithAlpha),
         true, Code::invalidStreamConfiguration},
        {"alpha format description too large",
         config([](auto& c) { c.formatDescriptionData = Bytes(65537); }, VideoCodec::hevcWithAlpha), true,
         Code::streamParameterSetsTooLarge},
        {"alpha description and sets together too large",
         config(
             [](auto& c) {
                 // The description and the parameter sets share one byte limit: 65,000 + 536 + 1 =
                 // 65,537, one past 65,536.
                 c.formatDescriptionData = Bytes(65000);
                 c.parameterSets = {Bytes(536), Bytes(1)};
             },
             VideoCodec::hevcWithAlpha),
         true, Code::streamParameterSetsTooLarge},
        {"alpha description and sets at the limit",
         config(
             [](auto& c) {
                 // 65,000 + 536 = 65,536 exactly, the largest combined size accepted.
                 c.formatDescriptionData = Bytes(65000);
                 c.parameterSets = {Bytes(536)};
             },
             VideoCodec::hevcWithAlpha),
         true, passes},
    };
    for (const auto& testCase : cases) {
        // All cases run in one loop, so the trace names the case behind any failure.
        SCOPED_TRACE(testCase.name);
        expectWireCheck(testCase.value, testCase.allowsAlpha, testCase.expected);
    }
}

TEST(StreamConfiguration, JsonForm) {
    // Width 0 decodes without complaint. Parameter sets are base64 strings: "AQI=" gives bytes {1,
    // 2} and "" gives an empty set. Fields left out of the text decode as nullopt.
    const auto minimal = decodeJson<StreamConfig>(std::string_view(
        R"({"codec":"hevc","width":0,"height":1,"framesPerSecond":1,"parameterSets":["AQI=",""],"displayIdentifier":"d"})"));
    EXPECT_EQ(minimal.colorMetadata, std::nullopt);
    EXPECT_EQ(minimal.formatDescriptionData, std::nullopt);
    EXPECT_EQ(minimal.parameterSets, (std::vector<Bytes>{{1, 2}, {}}));
    // Values are not checked while coding: a zero width still round-trips.
    EXPECT_EQ(decodeJson<StreamConfig>(encodeJson(minimal)), minimal);

    // displayIdentifier is left out here, and it is required.
    expectError(DecodingError::Code::keyNotFound, [] {
        decodeJson<StreamConfig>(std::string_view(
            R"({"codec":"hevc","width":1,"height":1,"framesPerSecond":1,"parameterSets":[]})"));
    });
    // Codec raw values are case sensitive: "HEVC" is not a known codec, so it fails as corrupted
    // data rather than as a missing key.
    expectError(DecodingError::Code::dataCorrupted, [] {
        decodeJson<StreamConfig>(std::string_view(
            R"({"codec":"HEVC","width":1,"height":1,"framesPerSecond":1,"parameterSets":[],"displayIdentifier":"d"})"));
    });

    // A width with no height gives no displayPointSize(). The encoder still writes the width and
    // leaves out the absent height, so a single field survives coding rather than being dropped.
    const auto withWidthOnly = config([](auto& c) { c.displayPointWidth = 1512.0; });
    EXPECT_EQ(withWidthOnly.displayPointSize(), std::nullopt);
    const auto text = encodeJson(withWidthOnly);
    EXPECT_NE(text.find("displayPointWidth"), std::string::npos);
    EXPECT_EQ(text.find("displayPointHeight"), std::string::npos);
    // Nine sets are refused on the wire but code and decode unchanged, so the set count is
    // enforced only by the wire check.
    const auto nine = config([](auto& c) { c.parameterSets.assign(9, Bytes{7}); });
    EXPECT_EQ(decodeJson<StreamConfig>(encodeJson(nine)), nine);
}

TEST(StreamConfiguration, CodecsAndColour) {
    // Raw names match exactly: "HEVC" is rejected and "hevcWithAlpha" is accepted. The audio codec
    // maps to and from "pcm-s16le" both ways.
    EXPECT_EQ(fromRawValue<VideoCodec>("HEVC"), std::nullopt);
    EXPECT_EQ(fromRawValue<VideoCodec>("hevcWithAlpha"), VideoCodec::hevcWithAlpha);
    EXPECT_EQ(fromRawValue<SystemAudioCodec>("pcm-s16le"), SystemAudioCodec::linearPCMInt16);
    EXPECT_EQ(rawValue(SystemAudioCodec::linearPCMInt16), "pcm-s16le");

    // PQ makes this metadata HDR, and HLG on the next line does too.
    EXPECT_TRUE((ColorMetadata{.primaries = ColorMetadata::Primaries::p3D65,
                               .transferFunction = Transfer::smpteST2084PQ,
                               .yCbCrMatrix = ColorMetadata::YCbCrMatrix::ituR2020,
                               .videoRange = ColorMetadata::VideoRange::full}
                     .isHighDynamicRange()));
    EXPECT_TRUE(ColorMetadata{.transferFunction = Transfer::ituR2100HLG}.isHighDynamicRange());
    EXPECT_FALSE(sdr.isHighDynamicRange());
    EXPECT_FALSE(ColorMetadata::displayP3SDR.isHighDynamicRange());
    // Keys appear in alphabetical order in the encoded text, and all four fields of displayP3SDR
    // are written.
    EXPECT_EQ(
        encodeJson(ColorMetadata::displayP3SDR),
        R"({"primaries":"p3D65","transferFunction":"sRGB","videoRange":"video","yCbCrMatrix":"ituR709_2"})");
}

// CaptureScale clamps to the range 25 to 100. 10 becomes 25, 250 becomes 100, and 60 stays 60.
TEST(CaptureScale, ClampsAndCodesAsABareNumber) {
    using control_message::CaptureScale;
    EXPECT_EQ(CaptureScale(10).percent(), 25);
    EXPECT_EQ(CaptureScale(250).percent(), 100);
    EXPECT_EQ(CaptureScale(60).percent(), 60);
    // Decoding clamps the same way, even for the int64 minimum.
    EXPECT_EQ(decodeJson<CaptureScale>(std::string_view("0")).percent(), 25);
    EXPECT_EQ(decodeJson<CaptureScale>(std::string_view("-9223372036854775808")).percent(), 25);
    EXPECT_EQ(encodeJson(CaptureScale(75)), "75");
    // A fraction, a quoted number, one past the int64 maximum, and an object all throw instead of
    // clamping.
    for (const char* text : {"50.5", "\"50\"", "9223372036854775808", "{}"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeJson<CaptureScale>(std::string_view(text)), DecodingError);
    }
}

}  // namespace
}  // namespace olvista
