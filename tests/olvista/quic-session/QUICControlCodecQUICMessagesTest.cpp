/*
 * Tests the QUIC-only control messages in QUICControlCodec. It checks the kind byte each one is
 * written with, which side may send it, which negotiated features it needs, and the order in which
 * epochs, frame numbers, direction, body length and features are checked. Helpers wrap transfer
 * requests and offers around one fixed operation UUID. fixedBody assembles raw bodies from
 * big-endian fields on top of rawControlMessage, so decode can be driven with values the encoder
 * would never write. Every error is compared by running the call through runControl and passing
 * the outcome to expectControlError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "QUICControlCodecTestSupport.hpp"
#include "olvista/quic-session/QUICControlCodec.hpp"

// The messages that exist only on QUIC: who may send them, what they need, and their epochs.
namespace olvista {
namespace {

using namespace olvista::testing;
using namespace olvista::transfer_records;
using Code = QUICControlError::Code;
using O = QUICStreamOpener;
using M = QUICControlMessage;
using control_message::StreamConfig;
using VideoCodec = control_message::VideoCodec;

// One operation identifier shared by every request, offer, authorization and cancellation here.
const UUID kOperation = *UUID::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
// Epochs and frame numbers of kMaxU64 - 1 are accepted below, while kMaxU64 itself is refused.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Swaps the sender, to test each message from the side that must not send it.
O other(O side) {
    return side == O::client ? O::host : O::client;
}

QUICTransferRequest request(QUICTransferRequest::Content content) {
    return QUICTransferRequest(kOperation, std::move(content));
}

// total defaults to 10; the drag offer below passes 0.
QUICTransferOffer offer(O opener, QUICTransferOffer::Content content, std::uint64_t total = 10) {
    return QUICTransferOffer(kOperation, opener, std::move(content), total);
}

// One message with the side that sends it in the round-trip test.
struct SenderCase {
    std::string name;
    QUICControlMessage message;
    O sender;
    // True when both sides may send the message, so the opposite side must round-trip too instead
    // of failing.
    bool eitherSide;
    // Expected value of byte 4 of the encoded bytes, which holds the message kind.
    std::uint8_t kind;
};

// All requests share kind 5 and all offers kind 6, whatever their content, so the content is told
// apart inside the body. Offers carry their opener and must be sent by it, hence eitherSide is
// false for them.
std::vector<SenderCase> senderCases() {
    return {
        {"main display configuration",
         {QUICVideoConfiguration(0, 5, streamConfiguration(VideoCodec::hevc))},
         O::host,
         false,
         3},
        {"pulled window configuration",
         {QUICVideoConfiguration(3, kMaxU64 - 1, streamConfiguration(VideoCodec::hevcWithAlpha))},
         O::host,
         false,
         3},
        {"video configuration acknowledgment",
         {M::VideoConfigurationAcknowledgment{5, 3}},
         O::client,
         false,
         4},
        {"clipboard request",
         {request(ClipboardRequest{"clip-1", ClipboardRequest::Direction::toClient})},
         O::client,
         false,
         5},
        {"screenshot request",
         {request(ScreenshotCaptureRequest{"shot", ScreenshotDisplay{}, ScreenshotImageFormat::png, true})},
         O::client,
         false,
         5},
        {"drag request from the client",
         {request(DragTransferRequest{"drag-7", 3, false, 2})},
         O::client,
         true,
         5},
        {"drag request from the host",
         {request(DragTransferRequest{"drag-7", 3, false, 0})},
         O::host,
         true,
         5},
        {"shared clipboard fetch",
         {request(SharedClipboardFetch{"r1", "o1", 15, "public.png"})},
         O::host,
         true,
         5},
        {"clipboard offer opened by the client",
         {offer(O::client, QUICTransferOffer::Clipboard{"clip-1"})},
         O::client,
         false,
         6},
        {"clipboard offer opened by the host",
         {offer(O::host, QUICTransferOffer::Clipboard{"clip-1"})},
         O::host,
         false,
         6},
        {"drag offer", {offer(O::client, QUICTransferOffer::Drag{"drag-7", 3}, 0)}, O::client, false, 6},
        {"screenshot offer",
         {offer(O::host, QUICTransferOffer::Screenshot{"shot", ScreenshotImageFormat::heic})},
         O::host,
         false,
         6},
        {"shared clipboard offer",
         {offer(O::host, QUICTransferOffer::SharedClipboard{"r1"})},
         O::host,
         false,
         6},
        {"transfer authorization", {M::TransferAuthorization{kOperation}}, O::host, true, 7},
        {"transfer cancellation", {M::TransferCancellation{kOperation}}, O::client, true, 8},
        {"audio configuration",
         {QUICAudioConfiguration(7, SystemAudioCodec::linearPCMInt16, 48'000, 2, 1'000)},
         O::host,
         false,
         9},
        {"audio configuration acknowledgment",
         {M::AudioConfigurationAcknowledgment{7}},
         O::client,
         false,
         10},
        {"video frame receipt", {QUICVideoFrameReceipt(3, 5, kMaxU64 - 1)}, O::client, false, 11},
        {"video keyframe request", {QUICVideoKeyframeRequest(0, 1)}, O::client, false, 12},
    };
}

// Each message is encoded from its sender, its kind byte is checked, and it is decoded back equal.
// From the other side it must either round-trip too, or fail with invalidDirection on both encode
// and decode.
TEST(QUICControlCodecQUICMessagesTest, RoundTripFromTheirSenderAndOnlyFromIt) {
    const QUICControlCodec codec = everythingCodec();
    for (const auto& c : senderCases()) {
        SCOPED_TRACE(c.name);
        const ControlBytes bytes = codec.encode(c.message, c.sender);
        EXPECT_EQ(bytes[4], c.kind);
        EXPECT_EQ(codec.decode(bytes, c.sender), c.message);

        const O wrong = other(c.sender);
        if (c.eitherSide) {
            EXPECT_EQ(codec.decode(codec.encode(c.message, wrong), wrong), c.message);
            continue;
        }
        expectControlError(runControl([&] { return codec.encode(c.message, wrong); }),
                           QUICControlError(Code::invalidDirection));
        // Decodes the bytes written by the rightful sender, so only the claimed direction differs
        // from the passing decode above.
        expectControlError(runControl([&] { return codec.decode(bytes, wrong); }),
                           QUICControlError(Code::invalidDirection));
    }
}

// A value that passes every check with all features selected fails with exactly the named
// feature once that feature is left out.
TEST(QUICControlCodecQUICMessagesTest, EachMessageNeedsItsFeatures) {
    // The expected error names feature, the single feature removed from an otherwise complete set.
    struct Case {
        std::string name;
        QUICControlMessage message;
        O sender;
        std::string feature;
    };
    const Case cases[] = {
        {"pulled window configuration",
         {QUICVideoConfiguration(3, 5, streamConfiguration(VideoCodec::hevcWithAlpha))},
         O::host,
         "pulled-windows"},
        {"pulled window acknowledgment",
         {M::VideoConfigurationAcknowledgment{5, 3}},
         O::client,
         "pulled-windows"},
        {"clipboard request",
         {request(ClipboardRequest{"c", ClipboardRequest::Direction::toHost})},
         O::client,
         "clipboard-transfer"},
        {"screenshot request",
         {request(ScreenshotCaptureRequest{"s", ScreenshotDisplay{}, ScreenshotImageFormat::png, false})},
         O::client,
         "screenshot-capture"},
        {"drag request", {request(DragTransferRequest{"d", 1, false, 0})}, O::host, "drag-and-drop"},
        {"resumed drag request",
         {request(DragTransferRequest{"d", 1, false, 1})},
         O::host,
         "drag-transfer-resume"},
        {"shared clipboard fetch",
         {request(SharedClipboardFetch{"r", "o", 0, "t"})},
         O::client,
         "shared-clipboard"},
        {"clipboard offer",
         {offer(O::host, QUICTransferOffer::Clipboard{"c"})},
         O::host,
         "clipboard-transfer"},
        {"drag offer", {offer(O::host, QUICTransferOffer::Drag{"d", 1})}, O::host, "drag-and-drop"},
        {"screenshot offer",
         {offer(O::host, QUICTransferOffer::Screenshot{"s"})},
         O::host,
         "screenshot-capture"},
        {"shared clipboard offer",
         {offer(O::client, QUICTransferOffer::SharedClipboard{"r"})},
         O::client,
         "shared-clipboard"},
        {"pulled window frame receipt", {QUICVideoFrameReceipt(3, 5, 1)}, O::client, "pulled-windows"},
        {"frame receipt", {QUICVideoFrameReceipt(0, 5, 1)}, O::client, "quic-video-datagrams"},
        {"keyframe request", {QUICVideoKeyframeRequest(0, 5)}, O::client, "quic-video-datagrams"},
    };
    const QUICControlCodec everything = everythingCodec();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Collects every feature except the one under test and those listing it as a direct
        // requirement, so the reduced set stays consistent.
        std::vector<std::string> features;
        for (const std::string& feature : ProtocolFeature::all()) {
            const auto needs = ProtocolFeature::requiredFeatures(feature);
            const bool dependsOnMissing = std::find(needs.begin(), needs.end(), c.feature) != needs.end();
            if (feature != c.feature && !dependsOnMissing) {
                features.push_back(feature);
            }
        }
        // For this feature, the two pulled-window features are removed as well, beyond the
        // dependants found above.
        if (c.feature == "quic-video-datagrams") {
            std::erase(features, "pulled-windows");
            std::erase(features, "pulled-window-visibility");
        }
        quictest::HostHelloFields fields;
        fields.features = features;
        // The reduced codec is built from a host hello that carries only those features.
        const QUICControlCodec without{fields.make()};
        // Bytes from the full codec let decode reach the feature rule on a body that is otherwise
        // valid.
        const ControlBytes bytes = everything.encode(c.message, c.sender);
        const QUICControlError expected = QUICControlError::featureNotNegotiated(c.feature);
        expectControlError(runControl([&] { return without.encode(c.message, c.sender); }), expected);
        expectControlError(runControl([&] { return without.decode(bytes, c.sender); }), expected);
    }
}

// A main-display configuration must use the selected codec. The pulled-window configuration on
// display 3 passes with h264 selected while using hevcWithAlpha, so that check does not reject it.
// PQ and HLG transfer functions need hdr-video; sRGB metadata does not.
TEST(QUICControlCodecQUICMessagesTest, VideoConfigurationRules) {
    struct Case {
        std::string name;
        std::vector<std::string> features;
        VideoCodec selected;
        QUICVideoConfiguration configuration;
        std::optional<QUICControlError> expected;
    };
    // Builds an hevc configuration for display 0, epoch 5, with color metadata set to the given
    // transfer function.
    auto hdr = [](control_message::ColorMetadata::TransferFunction function) {
        StreamConfig config = streamConfiguration(VideoCodec::hevc);
        config.colorMetadata = control_message::ColorMetadata{};
        config.colorMetadata->transferFunction = function;
        return QUICVideoConfiguration(0, 5, config);
    };
    using TF = control_message::ColorMetadata::TransferFunction;
    const QUICVideoConfiguration h264(0, 5, streamConfiguration(VideoCodec::h264));
    const QUICVideoConfiguration pulled(3, 5, streamConfiguration(VideoCodec::hevcWithAlpha));
    const Case cases[] = {
        {"selected codec", {}, VideoCodec::h264, h264, std::nullopt},
        {"another codec than selected",
         {},
         VideoCodec::hevc,
         h264,
         QUICControlError(Code::selectedCodecMismatch)},
        {"pulled window without the feature",
         {},
         VideoCodec::hevc,
         pulled,
         QUICControlError::featureNotNegotiated("pulled-windows")},
        {"pulled window", {"pulled-windows"}, VideoCodec::h264, pulled, std::nullopt},
        {"PQ needs hdr video",
         {},
         VideoCodec::hevc,
         hdr(TF::smpteST2084PQ),
         QUICControlError::featureNotNegotiated("hdr-video")},
        {"HLG needs hdr video",
         {},
         VideoCodec::hevc,
         hdr(TF::ituR2100HLG),
         QUICControlError::featureNotNegotiated("hdr-video")},
        {"PQ with hdr video", {"hdr-video"}, VideoCodec::hevc, hdr(TF::smpteST2084PQ), std::nullopt},
        {"sRGB metadata", {}, VideoCodec::hevc, hdr(TF::sRGB), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's codec has only its listed features and its selected video codec.
        const QUICControlCodec codec = controlCodec(c.features, c.selected);
        const QUICControlMessage message{c.configuration};
        if (!c.expected) {
            EXPECT_EQ(codec.decode(codec.encode(message, O::host), O::host), message);
            continue;
        }
        expectControlError(runControl([&] { return codec.encode(message, O::host); }), *c.expected);
        // The bytes for decode are written by a codec with every feature, selecting the
        // configuration's codec, or hevc when it uses hevcWithAlpha. Decode then meets the same
        // rule that encode failed.
        const VideoCodec codecUsed = c.configuration.configuration().codec;
        const ControlBytes bytes =
            controlCodec(ProtocolFeature::all(),
                         codecUsed == VideoCodec::hevcWithAlpha ? VideoCodec::hevc : codecUsed)
                .encode(message, O::host);
        expectControlError(runControl([&] { return codec.decode(bytes, O::host); }), *c.expected);
    }
    // hevcWithAlpha on display 0 is refused by the constructor itself, so no codec can be asked to
    // encode it.
    EXPECT_THROW(QUICVideoConfiguration(0, 5, streamConfiguration(VideoCodec::hevcWithAlpha)),
                 QUICControlError);
}

TEST(QUICControlCodecQUICMessagesTest, VideoConfigurationFromTheClientIsRefusedBeforeItsBodyIsRead) {
    const QUICControlCodec codec = everythingCodec();
    // 13 body bytes of zeros: epoch 0 and unreadable JSON, neither of which is looked at.
    expectControlError(runControl([&] { return codec.decode(rawControlMessage(3, 13), O::client); }),
                       QUICControlError(Code::invalidDirection));
    // Twelve zero bytes fail as invalidMessage even from the client. Thirteen pass that check and
    // fail on direction, so the body length is checked before the sender.
    expectControlError(runControl([&] { return codec.decode(rawControlMessage(3, 12), O::client); }),
                       QUICControlError(Code::invalidMessage));
    // From the host the epoch comes before the JSON.
    expectControlError(runControl([&] { return codec.decode(rawControlMessage(3, 13), O::host); }),
                       QUICControlError(Code::invalidConfigurationEpoch));
}

// Appends each wide value as 8 bytes, then each narrow value as 4 bytes, most significant byte
// first. For example, 0x0102 as a wide value adds six zero bytes, then 01 and 02.
ControlBytes fixedBody(std::uint8_t kind, std::vector<std::uint64_t> wide,
                       std::vector<std::uint32_t> narrow) {
    ControlBytes bytes = rawControlMessage(kind, 0);
    for (std::uint64_t value : wide) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    for (std::uint32_t value : narrow) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    return bytes;
}

// For receipts and keyframe requests, a bad epoch or frame number is reported even from the wrong
// sender. Only a valid receipt from the host reaches invalidDirection.
TEST(QUICControlCodecQUICMessagesTest, EpochsAndFrameNumbersAreReadBeforeTheSender) {
    struct Case {
        std::string name;
        ControlBytes bytes;
        O sender;
        QUICControlError expected;
    };
    // Epoch 0 and kMaxU64 are both refused, and so is frame number kMaxU64. The video
    // acknowledgment differs from receipts: from the host it fails on direction despite epoch 0,
    // so its sender is checked before its epoch.
    const Case cases[] = {
        {"receipt epoch 0 from the host", fixedBody(11, {0, 1}, {0}), O::host,
         QUICControlError(Code::invalidConfigurationEpoch)},
        {"receipt epoch max from the client", fixedBody(11, {kMaxU64, 1}, {0}), O::client,
         QUICControlError(Code::invalidConfigurationEpoch)},
        {"receipt last frame number", fixedBody(11, {1, kMaxU64}, {0}), O::host,
         QUICControlError(Code::invalidFrameSequenceNumber)},
        {"valid receipt from the host", fixedBody(11, {1, 1}, {0}), O::host,
         QUICControlError(Code::invalidDirection)},
        {"keyframe request epoch 0", fixedBody(12, {0}, {0}), O::host,
         QUICControlError(Code::invalidConfigurationEpoch)},
        {"video acknowledgment from the host", fixedBody(4, {0}, {0}), O::host,
         QUICControlError(Code::invalidDirection)},
        {"video acknowledgment epoch 0", fixedBody(4, {0}, {0}), O::client,
         QUICControlError(Code::invalidConfigurationEpoch)},
        {"audio acknowledgment epoch max", fixedBody(10, {kMaxU64}, {}), O::client,
         QUICControlError(Code::invalidConfigurationEpoch)},
        {"audio acknowledgment from the host", fixedBody(10, {3}, {}), O::host,
         QUICControlError(Code::invalidDirection)},
    };
    // The full codec is used so no feature rule comes before the checks under test.
    const QUICControlCodec codec = everythingCodec();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectControlError(runControl([&] { return codec.decode(c.bytes, c.sender); }), c.expected);
    }
}

// When encoding an empty operation identifier, the feature check comes first: invalidMessage with
// a transfer feature, transferFeatureNotNegotiated without one. Decoding a zero-filled body gives
// invalidMessage with either codec, so decode reads the identifier before checking features.
TEST(QUICControlCodecQUICMessagesTest, TransferOperationsNeedATransferFeatureAndAnIdentifier) {
    const QUICControlCodec clipboard = controlCodec({"clipboard-transfer"});
    const QUICControlCodec none = controlCodec({});
    for (const QUICControlMessage& zero :
         {QUICControlMessage{M::TransferAuthorization{}}, QUICControlMessage{M::TransferCancellation{}}}) {
        expectControlError(runControl([&] { return clipboard.encode(zero, O::client); }),
                           QUICControlError(Code::invalidMessage));
        expectControlError(runControl([&] { return none.encode(zero, O::client); }),
                           QUICControlError(Code::transferFeatureNotNegotiated));
    }
    for (const std::uint8_t kind : {std::uint8_t{7}, std::uint8_t{8}}) {
        // A zero-filled 16-byte body for kinds 7 and 8, the authorization and cancellation kinds
        // from the table above.
        const ControlBytes zero = rawControlMessage(kind, 16);
        expectControlError(runControl([&] { return clipboard.decode(zero, O::host); }),
                           QUICControlError(Code::invalidMessage));
        expectControlError(runControl([&] { return none.decode(zero, O::host); }),
                           QUICControlError(Code::invalidMessage));
    }
    // A valid authorization written with a transfer feature must fail on the feature alone when
    // the receiving codec has none.
    const ControlBytes authorization = clipboard.encode({M::TransferAuthorization{kOperation}}, O::host);
    expectControlError(runControl([&] { return none.decode(authorization, O::host); }),
                       QUICControlError(Code::transferFeatureNotNegotiated));
}

TEST(QUICControlCodecQUICMessagesTest, OfferMustComeFromItsOpener) {
    const QUICControlCodec codec = everythingCodec();
    // A screenshot offer opened by the client fails the opener rule when the host sends it, and
    // the screenshot rule when the client does.
    const QUICControlMessage screenshotFromClient{offer(O::client, QUICTransferOffer::Screenshot{"s"})};
    for (const O sender : {O::client, O::host}) {
        expectControlError(runControl([&] { return codec.encode(screenshotFromClient, sender); }),
                           QUICControlError(Code::invalidDirection));
    }
}

// The silent codec is built with no audio codec, while audible uses the helper's default. Both the
// configuration and its acknowledgment need audio: encoding fails on the silent codec, and so does
// decoding bytes that the audible codec wrote.
TEST(QUICControlCodecQUICMessagesTest, AudioNeedsANegotiatedCodec) {
    const QUICControlCodec silent = controlCodec({}, VideoCodec::hevc, std::nullopt);
    const QUICControlCodec audible = controlCodec({});
    struct Case {
        std::string name;
        QUICControlMessage message;
        O sender;
    };
    const Case cases[] = {
        {"configuration",
         {QUICAudioConfiguration(7, SystemAudioCodec::linearPCMInt16, 48'000, 2, 0)},
         O::host},
        {"acknowledgment", {M::AudioConfigurationAcknowledgment{7}}, O::client},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectControlError(runControl([&] { return silent.encode(c.message, c.sender); }),
                           QUICControlError(Code::audioNotNegotiated));
        expectControlError(
            runControl([&] { return silent.decode(audible.encode(c.message, c.sender), c.sender); }),
            QUICControlError(Code::audioNotNegotiated));
    }
}

}  // namespace
}  // namespace olvista
