/*
 * Frames each control-stream message as an 8-byte prelude (signature, body-kind byte, three zero
 * bytes) followed by a kind-specific body. Each message is also checked against the sender's
 * direction and the codecs and features agreed in the host hello. encode runs check before writing
 * any byte. decode validates the prelude and the length range for the kind. It then decodes a JSON
 * or compact ControlMessage through decodeControl, or a binary body through readQUICOnlyBody, and
 * runs the same checks. The only state is the negotiated codec, audio codec and feature set copied
 * in at construction, and every method is const.
 */
#include "olvista/quic-session/QUICControlCodec.hpp"

#include <limits>
#include <type_traits>
#include <utility>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/messages/CompactControlCoding.hpp"
#include "olvista/quic-session/QUICControlError.hpp"
#include "olvista/quic-session/QUICControlMessageFeatures.hpp"
#include "olvista/quic-session/QUICTransferOperationBody.hpp"

namespace olvista {
namespace {

using Code = QUICControlError::Code;
using VideoCodec = control_message::VideoCodec;

// Whole-message limit minus the 8 prelude bytes; encode compares the body alone against it.
constexpr std::size_t maximumBodyByteCount =
    QUICControlCodec::maximumMessageByteCount - QUICControlCodec::preludeByteCount;

// Values of the kind byte on the wire; a new kind needs an entry in lengthRange, encode and
// readQUICOnlyBody.
enum BodyKind : std::uint8_t {
    jsonControl = 1,
    compactControl = 2,
    videoConfiguration = 3,
    videoConfigurationAcknowledgment = 4,
    transferRequest = 5,
    transferOffer = 6,
    transferAuthorization = 7,
    transferCancellation = 8,
    audioConfiguration = 9,
    audioConfigurationAcknowledgment = 10,
    videoFrameReceipt = 11,
    videoKeyframeRequest = 12,
};

// Marked noreturn so lengthRange's default case can end without a return.
[[noreturn]] void throwInvalidMessage() {
    throw QUICControlError(Code::invalidMessage);
}

void requireSender(QUICStreamOpener expected, QUICStreamOpener sender) {
    if (sender != expected) {
        throw QUICControlError(Code::invalidDirection);
    }
}

// Valid epochs run from 1 to 2^64−2; both 0 and the largest value are refused.
void requireValidEpoch(std::uint64_t epoch) {
    if (epoch == 0 || epoch == std::numeric_limits<std::uint64_t>::max()) {
        throw QUICControlError(Code::invalidConfigurationEpoch);
    }
}

// Gives ControlMessage::isAllowed the record direction matching the side that opened the stream.
FrameCodec::RecordDirection directionOf(QUICStreamOpener sender) {
    return sender == QUICStreamOpener::client ? FrameCodec::RecordDirection::clientToHost
                                              : FrameCodec::RecordDirection::hostToClient;
}

// The message lengths each body kind allows.
struct LengthRange {
    // Smallest whole-message length accepted, prelude included.
    std::size_t minimum;
    // Largest whole-message length accepted, prelude included; both bounds are inclusive.
    std::size_t maximum;
};

// Fixed-size kinds get equal bounds. Example: an acknowledgment body is an 8-byte epoch plus a
// 4-byte surface, 12 bytes, so the message must be exactly 20. A frame receipt is 8+8+4 = 20, so
// 28. A video configuration needs at least 13 so its JSON tail after epoch and surface is never
// empty.
LengthRange lengthRange(std::uint8_t kind) {
    constexpr std::size_t prelude = QUICControlCodec::preludeByteCount;
    constexpr std::size_t largest = QUICControlCodec::maximumMessageByteCount;
    switch (kind) {
        case jsonControl:
        case compactControl:
            return {prelude + 1, largest};
        case videoConfiguration:
            return {prelude + 13, largest};
        case videoConfigurationAcknowledgment:
        case videoKeyframeRequest:
            return {prelude + 12, prelude + 12};
        case transferRequest:
            return {prelude + 1, prelude + QUICTransferRequest::maximumControlBodyByteCount};
        case transferOffer:
            return {prelude + 1, prelude + QUICTransferOffer::maximumControlBodyByteCount};
        case transferAuthorization:
        case transferCancellation:
            return {prelude + UUID::byteCount, prelude + UUID::byteCount};
        case audioConfiguration:
            return {prelude + QUICAudioConfiguration::encodedByteCount,
                    prelude + QUICAudioConfiguration::encodedByteCount};
        case audioConfigurationAcknowledgment:
            return {prelude + 8, prelude + 8};
        case videoFrameReceipt:
            return {prelude + 20, prelude + 20};
        // Unknown kinds, including 0 and anything above 12, are invalidMessage.
        default:
            throwInvalidMessage();
    }
}

// Copies the JSON text byte for byte into the message body.
std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

}  // namespace

// The feature set uses a transparent comparator so has() can look up string_view names without
// building a string.
QUICControlCodec::QUICControlCodec(const QUICHostHello& negotiatedHello)
    : selectedCodec_(negotiatedHello.selectedCodec()),
      selectedAudioCodec_(negotiatedHello.selectedAudioCodec()),
      selectedFeatures_(negotiatedHello.selectedFeatures()) {
    // The selection is validated as its own offer against the full known-feature list, so a
    // malformed selection never yields a codec.
    ProtocolFeature::validateSelection(selectedFeatures_, selectedFeatures_, ProtocolFeature::all());
    features_.insert(selectedFeatures_.begin(), selectedFeatures_.end());
}

bool QUICControlCodec::has(std::string_view feature) const {
    return features_.find(feature) != features_.end();
}

// The thrown error carries the missing feature name as its detail.
void QUICControlCodec::require(std::string_view feature) const {
    if (!has(feature)) {
        throw QUICControlError::featureNotNegotiated(feature);
    }
}

// Surface 0 is the main stream and needs nothing; any nonzero surface is a pulled window and needs
// pulledWindows.
void QUICControlCodec::checkVideoSurface(std::uint32_t surfaceIdentifier) const {
    if (surfaceIdentifier != 0) {
        require(ProtocolFeature::pulledWindows);
    }
}

// Checks run in a fixed order and the first failure is thrown: kind rule, pulled-window features,
// direction, the message's own wire validation, then payload-specific features.
void QUICControlCodec::checkControl(const ControlMessage& message, QUICStreamOpener sender) const {
    const QUICControlKindRule rule = quicControlKindRule(message.kind());
    switch (rule.rule) {
        // Refused kinds fail no matter which features were negotiated.
        case QUICControlKindRule::Rule::refused:
            throw QUICControlError::unsupportedControl(rawValue(message.kind()));
        case QUICControlKindRule::Rule::needsFeature:
            require(rule.feature);
            break;
        case QUICControlKindRule::Rule::noFeature:
            break;
    }
    // A pulled-window visibility request also needs the visibility feature.
    for (const std::string_view feature : message.requiredPulledWindowFeatures()) {
        require(feature);
    }
    if (!message.isAllowed(directionOf(sender))) {
        throw QUICControlError(Code::invalidDirection);
    }
    // Errors from the message's own validation pass through unchanged.
    message.validateForWire(false);
    // Only the screenshot-targets purpose needs screenshotCapture; other switcher requests need
    // none here.
    if (const auto* request = message.payloadIf<ControlMessage::ClientAppSwitcherRequest>();
        request != nullptr &&
        request->purpose == ControlMessage::ClientAppSwitcherRequest::Purpose::screenshotTargets) {
        require(ProtocolFeature::screenshotCapture);
    }
    if (const auto* session = message.payloadIf<ControlMessage::DragSession>();
        session != nullptr && session->isResume()) {
        require(ProtocolFeature::dragTransferResume);
    }
}

// Only the host may send a video configuration.
void QUICControlCodec::checkVideoConfiguration(const QUICVideoConfiguration& configuration,
                                               QUICStreamOpener sender) const {
    requireSender(QUICStreamOpener::host, sender);
    const bool isPulledWindow = configuration.surfaceIdentifier() != 0;
    checkVideoSurface(configuration.surfaceIdentifier());
    const auto& streamConfiguration = configuration.configuration();
    // Example: a configuration for surface 3 must use hevcWithAlpha even when another codec was
    // selected; one for surface 0 must use the selected codec.
    const VideoCodec expectedCodec = isPulledWindow ? VideoCodec::hevcWithAlpha : selectedCodec_;
    if (streamConfiguration.codec != expectedCodec) {
        throw QUICControlError(Code::selectedCodecMismatch);
    }
    // Absent colour metadata or standard dynamic range needs no feature.
    if (streamConfiguration.colorMetadata && streamConfiguration.colorMetadata->isHighDynamicRange()) {
        require(ProtocolFeature::hdrVideo);
    }
    control_message::validateStreamConfiguration(streamConfiguration, isPulledWindow);
}

// The request's own validation runs first, then each content type adds its feature and, for some,
// a required sender.
void QUICControlCodec::checkTransferRequest(const QUICTransferRequest& request,
                                            QUICStreamOpener sender) const {
    request.validate();
    std::visit(
        [&](const auto& content) {
            using T = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<T, transfer_records::ClipboardRequest>) {
                require(ProtocolFeature::clipboardTransfer);
                requireSender(QUICStreamOpener::client, sender);
            } else if constexpr (std::is_same_v<T, transfer_records::ScreenshotCaptureRequest>) {
                require(ProtocolFeature::screenshotCapture);
                requireSender(QUICStreamOpener::client, sender);
            } else if constexpr (std::is_same_v<T, transfer_records::DragTransferRequest>) {
                require(ProtocolFeature::dragAndDrop);
                if (content.startChunkIndex >= 1) {
                    require(ProtocolFeature::dragTransferResume);
                }
            } else {
                // Any other content type needs sharedClipboard.
                require(ProtocolFeature::sharedClipboard);
            }
        },
        request.request());
}

void QUICControlCodec::checkTransferOffer(const QUICTransferOffer& offer, QUICStreamOpener sender) const {
    offer.validate();
    // The sender must be the side the offer names as its opener.
    requireSender(offer.opener(), sender);
    std::visit(
        [&](const auto& content) {
            using T = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<T, QUICTransferOffer::Clipboard>) {
                require(ProtocolFeature::clipboardTransfer);
            } else if constexpr (std::is_same_v<T, QUICTransferOffer::Drag>) {
                require(ProtocolFeature::dragAndDrop);
            } else if constexpr (std::is_same_v<T, QUICTransferOffer::Screenshot>) {
                // Screenshot offers also come only from the host.
                require(ProtocolFeature::screenshotCapture);
                requireSender(QUICStreamOpener::host, sender);
            } else {
                require(ProtocolFeature::sharedClipboard);
            }
        },
        offer.content());
}

// Any one of the four transfer features is enough to authorize or cancel; the all-zero identifier
// is refused.
void QUICControlCodec::checkTransferOperation(const UUID& operationIdentifier) const {
    if (!has(ProtocolFeature::clipboardTransfer) && !has(ProtocolFeature::dragAndDrop) &&
        !has(ProtocolFeature::screenshotCapture) && !has(ProtocolFeature::sharedClipboard)) {
        throw QUICControlError(Code::transferFeatureNotNegotiated);
    }
    if (operationIdentifier == UUID()) {
        throwInvalidMessage();
    }
}

// The static_assert in the last branch stops compilation if a new message alternative is added
// without a branch of its own.
void QUICControlCodec::check(const QUICControlMessage& message, QUICStreamOpener sender) const {
    using M = QUICControlMessage;
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, ControlMessage>) {
                checkControl(payload, sender);
            } else if constexpr (std::is_same_v<T, QUICVideoConfiguration>) {
                checkVideoConfiguration(payload, sender);
            } else if constexpr (std::is_same_v<T, M::VideoConfigurationAcknowledgment>) {
                requireSender(QUICStreamOpener::client, sender);
                requireValidEpoch(payload.epoch);
                checkVideoSurface(payload.surfaceIdentifier);
            } else if constexpr (std::is_same_v<T, QUICTransferRequest>) {
                checkTransferRequest(payload, sender);
            } else if constexpr (std::is_same_v<T, QUICTransferOffer>) {
                checkTransferOffer(payload, sender);
            } else if constexpr (std::is_same_v<T, M::TransferAuthorization> ||
                                 std::is_same_v<T, M::TransferCancellation>) {
                checkTransferOperation(payload.operationIdentifier);
            } else if constexpr (std::is_same_v<T, QUICAudioConfiguration>) {
                // Audio configurations come from the host and only when an audio codec was
                // selected; their content is not checked here.
                requireSender(QUICStreamOpener::host, sender);
                if (!selectedAudioCodec_) {
                    throw QUICControlError(Code::audioNotNegotiated);
                }
            } else if constexpr (std::is_same_v<T, M::AudioConfigurationAcknowledgment>) {
                requireSender(QUICStreamOpener::client, sender);
                requireValidEpoch(payload.epoch);
                if (!selectedAudioCodec_) {
                    throw QUICControlError(Code::audioNotNegotiated);
                }
            } else if constexpr (std::is_same_v<T, QUICVideoFrameReceipt>) {
                requireSender(QUICStreamOpener::client, sender);
                requireValidEpoch(payload.configurationEpoch());
                checkVideoSurface(payload.surfaceIdentifier());
                require(ProtocolFeature::quicVideoDatagrams);
            } else {
                static_assert(std::is_same_v<T, QUICVideoKeyframeRequest>);
                requireSender(QUICStreamOpener::client, sender);
                requireValidEpoch(payload.configurationEpoch());
                checkVideoSurface(payload.surfaceIdentifier());
                require(ProtocolFeature::quicVideoDatagrams);
            }
        },
        message.value);
}

// check runs before any byte is written, so a failing message produces nothing.
std::vector<std::uint8_t> QUICControlCodec::encode(const QUICControlMessage& message,
                                                   QUICStreamOpener sender) const {
    using M = QUICControlMessage;
    check(message, sender);

    std::uint8_t kind = 0;
    std::vector<std::uint8_t> body;
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, ControlMessage>) {
                // Compact coding is used only when negotiated and when the compact encoder returns
                // a value; otherwise the message falls back to JSON.
                std::optional<std::vector<std::uint8_t>> compact;
                if (has(ProtocolFeature::compactControlEncoding)) {
                    compact = CompactControlCoding::encode(payload);
                }
                if (compact) {
                    kind = compactControl;
                    body = std::move(*compact);
                } else {
                    kind = jsonControl;
                    body = bytesOf(encodeJson(payload));
                }
            } else if constexpr (std::is_same_v<T, QUICVideoConfiguration>) {
                kind = videoConfiguration;
                // Body: 8-byte epoch, 4-byte surface, then the configuration as JSON text, read
                // back in this order by readQUICOnlyBody.
                ByteWriter writer;
                writer.writeU64(payload.epoch());
                writer.writeU32(payload.surfaceIdentifier());
                writer.writeText(encodeJson(payload.configuration()));
                body = std::move(writer).take();
            } else if constexpr (std::is_same_v<T, M::VideoConfigurationAcknowledgment>) {
                kind = videoConfigurationAcknowledgment;
                ByteWriter writer;
                writer.writeU64(payload.epoch);
                writer.writeU32(payload.surfaceIdentifier);
                body = std::move(writer).take();
            } else if constexpr (std::is_same_v<T, QUICTransferRequest>) {
                kind = transferRequest;
                body = payload.controlBody();
            } else if constexpr (std::is_same_v<T, QUICTransferOffer>) {
                kind = transferOffer;
                body = payload.controlBody();
            } else if constexpr (std::is_same_v<T, M::TransferAuthorization> ||
                                 std::is_same_v<T, M::TransferCancellation>) {
                // Authorization and cancellation share one body layout, the operation identifier,
                // and differ only in kind.
                kind = std::is_same_v<T, M::TransferAuthorization> ? transferAuthorization
                                                                   : transferCancellation;
                const auto identifier = transferOperationIdentifierBody(payload.operationIdentifier);
                body.assign(identifier.begin(), identifier.end());
            } else if constexpr (std::is_same_v<T, QUICAudioConfiguration>) {
                kind = audioConfiguration;
                body = payload.encoded();
            } else if constexpr (std::is_same_v<T, M::AudioConfigurationAcknowledgment>) {
                kind = audioConfigurationAcknowledgment;
                ByteWriter writer;
                writer.writeU64(payload.epoch);
                body = std::move(writer).take();
            } else if constexpr (std::is_same_v<T, QUICVideoFrameReceipt>) {
                kind = videoFrameReceipt;
                ByteWriter writer;
                writer.writeU64(payload.configurationEpoch());
                writer.writeU64(payload.frameSequenceNumber());
                writer.writeU32(payload.surfaceIdentifier());
                body = std::move(writer).take();
            } else {
                kind = videoKeyframeRequest;
                ByteWriter writer;
                writer.writeU64(payload.configurationEpoch());
                writer.writeU32(payload.surfaceIdentifier());
                body = std::move(writer).take();
            }
        },
        message.value);

    // The size reported includes the prelude, the same total that decode reports for an oversized
    // message.
    if (body.size() > maximumBodyByteCount) {
        throw QUICControlError::payloadTooLarge(static_cast<std::int64_t>(body.size() + preludeByteCount));
    }
    // Prelude: 4-byte signature, kind byte, one reserved byte and two reserved 16-bit bytes, all
    // zero, 8 bytes in total.
    ByteWriter writer(preludeByteCount + body.size());
    writer.writeU32(ProtocolIdentifiers::QUIC::controlSignature);
    writer.writeU8(kind);
    writer.writeU8(0);
    writer.writeU16(0);
    writer.writeBytes(body);
    return std::move(writer).take();
}

// A compact body is accepted only when compact encoding was negotiated. Any failure in the compact
// decoder becomes invalidCompactPayload, while JSON reader errors pass through.
ControlMessage QUICControlCodec::decodeControl(std::span<const std::uint8_t> body, bool compact,
                                               QUICStreamOpener sender) const {
    std::optional<ControlMessage> message;
    if (compact) {
        require(ProtocolFeature::compactControlEncoding);
        try {
            message = CompactControlCoding::decode(body);
        } catch (const std::exception&) {
            throw QUICControlError(Code::invalidCompactPayload);
        }
    } else {
        // A peer's JSON body can be megabytes long: the reader's depth limit and the bounded lists
        // of the message records keep what it builds in proportion.
        message = decodeJson<ControlMessage>(body);
    }
    // The same checks as on encode, so neither side accepts what it would refuse to send.
    checkControl(*message, sender);
    return std::move(*message);
}

QUICControlMessage QUICControlCodec::decode(std::span<const std::uint8_t> bytes,
                                            QUICStreamOpener sender) const {
    // Sizes are checked before any read; an oversized message reports its whole length.
    if (bytes.size() > maximumMessageByteCount) {
        throw QUICControlError::payloadTooLarge(static_cast<std::int64_t>(bytes.size()));
    }
    // A message of only the prelude has an empty body and is invalid.
    if (bytes.size() <= preludeByteCount) {
        throwInvalidMessage();
    }
    // Any read the reader cannot satisfy ends in invalidMessage through this handler.
    ByteReader reader(bytes, [] { throwInvalidMessage(); });
    const std::uint32_t signature = reader.readU32();
    const std::uint8_t kind = reader.readU8();
    const std::uint8_t reserved = reader.readU8();
    const std::uint16_t reservedTail = reader.readU16();
    // The reserved bytes must be zero.
    if (signature != ProtocolIdentifiers::QUIC::controlSignature || reserved != 0 || reservedTail != 0) {
        throwInvalidMessage();
    }
    // Example: kind 4 (acknowledgment) with 21 bytes is refused, since exactly 20 are required.
    const LengthRange range = lengthRange(kind);
    if (bytes.size() < range.minimum || bytes.size() > range.maximum) {
        throwInvalidMessage();
    }

    // Control messages are checked inside decodeControl, so they skip the check below.
    if (kind == jsonControl || kind == compactControl) {
        return {decodeControl(reader.readRemaining(), kind == compactControl, sender)};
    }
    // Binary bodies are read first, then given the same check as encode.
    QUICControlMessage message{readQUICOnlyBody(kind, reader, sender)};
    check(message, sender);
    return message;
}

// Fields are read in the order encode wrote them. It is reached only for kinds 3 to 12, since
// lengthRange refused unknown kinds and kinds 1 and 2 return earlier.
QUICControlMessage::Value QUICControlCodec::readQUICOnlyBody(std::uint8_t kind, ByteReader& reader,
                                                             QUICStreamOpener sender) const {
    using M = QUICControlMessage;
    switch (kind) {
        case videoConfiguration: {
            // Sender and epoch are checked before the JSON tail is parsed, so a misdirected or
            // bad-epoch message is refused without decoding JSON.
            requireSender(QUICStreamOpener::host, sender);
            const std::uint64_t epoch = reader.readU64();
            requireValidEpoch(epoch);
            const std::uint32_t surface = reader.readU32();
            auto configuration = decodeJson<control_message::StreamConfig>(reader.readRemaining());
            // The constructor takes the surface before the epoch, the reverse of the wire order.
            return QUICVideoConfiguration(surface, epoch, std::move(configuration));
        }
        case videoConfigurationAcknowledgment: {
            const std::uint64_t epoch = reader.readU64();
            return M::VideoConfigurationAcknowledgment{epoch, reader.readU32()};
        }
        case transferRequest:
            return QUICTransferRequest::fromControlBody(reader.readRemaining());
        case transferOffer:
            return QUICTransferOffer::fromControlBody(reader.readRemaining());
        case transferAuthorization:
            return M::TransferAuthorization{transferOperationIdentifier(reader.readRemaining())};
        case transferCancellation:
            return M::TransferCancellation{transferOperationIdentifier(reader.readRemaining())};
        case audioConfiguration:
            return QUICAudioConfiguration::decode(reader.readRemaining());
        case audioConfigurationAcknowledgment:
            return M::AudioConfigurationAcknowledgment{reader.readU64()};
        case videoFrameReceipt: {
            const std::uint64_t epoch = reader.readU64();
            const std::uint64_t frame = reader.readU64();
            // The epoch and frame are read into locals first because the order in which function
            // arguments are evaluated is unspecified.
            return QUICVideoFrameReceipt(reader.readU32(), epoch, frame);
        }
        // Only kind 12, the keyframe request, reaches here.
        default: {
            const std::uint64_t epoch = reader.readU64();
            return QUICVideoKeyframeRequest(reader.readU32(), epoch);
        }
    }
}

}  // namespace olvista
