/*
 * Checks the JSON form of ControlMessage: an envelope whose type key names the kind and whose data
 * key holds the payload, with data left out for kinds that have none. A sample payload for each
 * payload type lets a fold over every kind index build each message, pass validateForWire, and
 * round-trip through encodeJson and decodeJson. Further tests cover envelope errors and their
 * coding paths, scalar payloads, refusal of non-finite values, kind-sensitive equality, checked
 * payload access, and one wire limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "olvista/messages/ControlMessage.hpp"
#include "tests/olvista/messages/FeatureFamilySamples.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

namespace samples = testing::samples;

using Kind = ControlMessageKind;
using DecodingCode = DecodingError::Code;

// Parsed once and dereferenced, so the text must stay a valid UUID; ScalarPayloadsDecode checks
// that the lower-case form of the same text decodes to this value.
const UUID sampleUUID = *UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// One valid payload of each type, for the round trip of every kind.
template <typename T>
T samplePayload();

// The primary template is only declared, so if a payload type lacks a specialisation here, the
// build fails to link once checkEveryKind instantiates that kind. Several kinds share the bool,
// UUID and uint32 payloads, so each of these samples serves all of them.
template <>
bool samplePayload<bool>() {
    return true;
}
template <>
UUID samplePayload<UUID>() {
    return sampleUUID;
}
template <>
std::uint32_t samplePayload<std::uint32_t>() {
    // 2'000'000 is also the highest playback latency validateForWire accepts, so the latency
    // kind's sample sits on that limit.
    return 2'000'000;
}
template <>
InputEvent samplePayload<InputEvent>() {
    // characters holds a non-ASCII UTF-8 sequence, so the JSON round trip must keep multibyte text
    // intact.
    return InputEvent::Key{.keyCode = 36, .pressed = true, .modifiers = {0x101}, .characters = "\xC3\xA9"};
}
template <>
ControlMessage::StreamConfig samplePayload<ControlMessage::StreamConfig>() {
    // Covers an empty parameter set between non-empty ones, optional color metadata, and a
    // fractional display point height.
    return {.codec = control_message::VideoCodec::hevc,
            .width = 3024,
            .height = 1964,
            .framesPerSecond = 60,
            .parameterSets = {{0x40, 0x01}, {}, {0x42}},
            .displayIdentifier = "display-1",
            .colorMetadata =
                control_message::ColorMetadata{
                    .transferFunction = control_message::ColorMetadata::TransferFunction::smpteST2084PQ},
            .displayPointWidth = 1512.0,
            .displayPointHeight = 982.5};
}
template <>
ControlMessage::CaptureScale samplePayload<ControlMessage::CaptureScale>() {
    return ControlMessage::CaptureScale(75);
}
template <>
ControlMessage::ApplicationActivationRequest samplePayload<ControlMessage::ApplicationActivationRequest>() {
    return {sampleUUID};
}
template <>
ControlMessage::HostAppearance samplePayload<ControlMessage::HostAppearance>() {
    return {.colorScheme = control_message::ColorScheme::dark,
            .accentColor = ControlMessage::HostAppearance::AccentColor{0.1, 0.25, 1, 0.5},
            .supportsAppearanceToggle = true};
}
template <>
ControlMessage::HostSessionState samplePayload<ControlMessage::HostSessionState>() {
    return ControlMessage::HostSessionState({0x85}, {0x8F});
}
template <>
ControlMessage::FocusedInputContext samplePayload<ControlMessage::FocusedInputContext>() {
    return {.isEditable = false,
            .isSecure = true,
            .focusRect = control_message::NormalizedRect{0.1, 0.2, 0.3, -3}};
}
template <>
ControlMessage::CursorPosition samplePayload<ControlMessage::CursorPosition>() {
    // 1e-300 checks that a very small double survives the JSON text exactly. The owner is set
    // here, although the compact coding refuses messages that carry one.
    return {.x = -0.5, .y = 1e-300, .controlOwner = control_message::CursorControlOwner::client};
}
template <>
ControlMessage::AppearanceSync samplePayload<ControlMessage::AppearanceSync>() {
    return {.isEnabled = true, .colorScheme = control_message::ColorScheme::dark};
}
template <>
ControlMessage::TransientCursorInteraction samplePayload<ControlMessage::TransientCursorInteraction>() {
    return {.identifier = sampleUUID, .restorePosition = {.x = 10, .y = 20}};
}
template <>
ControlMessage::SystemAudioRouting samplePayload<ControlMessage::SystemAudioRouting>() {
    return ControlMessage::SystemAudioRouting::clientOnly;
}
template <>
ControlMessage::ScrollStall samplePayload<ControlMessage::ScrollStall>() {
    return ControlMessage::ScrollStall::edge;
}

template <>
ControlMessage::Hello samplePayload<ControlMessage::Hello>() {
    // Mixes sizes: a 128-byte nonce, and an ephemeral key that is present but empty. Both must
    // pass validateForWire and decode back as present.
    return {.supportedVersions = {7, 1},
            .clientName = "Client \xE2\x80\x94 tablet",
            .clientIdentifier = "client-1",
            .supportedDecoders = {"hevc", "h264"},
            .supportedAudioDecoders = {"pcm-s16le"},
            .wantsDisplayHidden = true,
            .wantsHostCursorHidden = false,
            .supportedFeatures = {"compact-control-encoding", "focus-context", "video-chunks"},
            .clientNonce = std::vector<std::uint8_t>(128, 0xAB),
            .clientEphemeralPublicKey = std::vector<std::uint8_t>{}};
}
template <>
ControlMessage::HelloAck samplePayload<ControlMessage::HelloAck>() {
    return {.chosenVersion = 1,
            .hostName = "Host",
            .hostIdentifier = "host-1",
            .availableDisplays =
                {{.id = "1", .name = "Built-in", .width = 3024, .height = 1964, .scaleFactor = 2}},
            .selectedCodec = control_message::VideoCodec::hevc,
            .selectedAudioCodec = SystemAudioCodec::linearPCMInt16,
            .hostPublicKey = std::vector<std::uint8_t>(65, 4),
            .hostNonce = std::vector<std::uint8_t>(32, 1),
            .identitySignature = std::vector<std::uint8_t>(72, 2),
            .selectedFeatures = {"compact-control-encoding"}};
}
template <>
ControlMessage::AuthChallenge samplePayload<ControlMessage::AuthChallenge>() {
    return {std::vector<std::uint8_t>(32, 0x5A)};
}
template <>
ControlMessage::AuthResponse samplePayload<ControlMessage::AuthResponse>() {
    return {std::vector<std::uint8_t>(32, 0xA5)};
}
template <>
ControlMessage::AuthResult samplePayload<ControlMessage::AuthResult>() {
    // A failed result that carries a termination with a retry disposition; validateForWire must
    // accept it.
    return {.didSucceed = false,
            .termination = Termination{.code = TerminationCode::authenticationFailed,
                                       .retryDisposition = RetryDisposition::rePair}};
}
template <>
ControlMessage::Ping samplePayload<ControlMessage::Ping>() {
    // UINT64_MAX here and 0 in the next sample check that both ends of a 64-bit value survive the
    // JSON numbers without loss.
    return {UINT64_MAX};
}
template <>
ControlMessage::Pong samplePayload<ControlMessage::Pong>() {
    return {0};
}
template <>
ControlMessage::Close samplePayload<ControlMessage::Close>() {
    // The termination code is built from a raw number, and the retry delay is large; both must
    // round-trip with the diagnostic text.
    return {.identifier = 9,
            .intent = CloseIntent{200},
            .termination = {.code = TerminationCode{4242},
                            .retryDisposition = RetryDisposition::retryAfterDelay,
                            .retryDelayMilliseconds = 300000,
                            .diagnostic = "bye"}};
}
template <>
ControlMessage::CloseAck samplePayload<ControlMessage::CloseAck>() {
    return {1};
}
template <>
ControlMessage::OperationRejected samplePayload<ControlMessage::OperationRejected>() {
    // A 256-character diagnostic must still pass validateForWire.
    return {.requestIdentifier = "req-1",
            .operation = "clipboard.request_v2",
            .diagnostic = std::string(256, 'd')};
}

// 4 + 42 + 1 = 47 characters, used as the client identifier in the probe session binding.
const std::string sampleClientIdentifier = "bc1_" + std::string(42, 'A') + "A";

template <>
QUICProbeRequest samplePayload<QUICProbeRequest>() {
    return {.identifier = sampleUUID, .cancels = true};
}
template <>
QUICProbeOffer samplePayload<QUICProbeOffer>() {
    // 65535 is the highest 16-bit port; the binding's last value is UINT64_MAX, another 64-bit
    // extreme that must round-trip.
    return {.identifier = sampleUUID,
            .port = 65535,
            .ticket = std::vector<std::uint8_t>(32, 7),
            .sessionBinding = QUICProbeSessionBinding(sampleClientIdentifier, 1, UINT64_MAX)};
}
template <>
QUICProbeResult samplePayload<QUICProbeResult>() {
    // usableDatagramByteCount exceeds datagramByteCount here, and validateForWire still accepts
    // the message.
    return {.identifier = sampleUUID,
            .outcome = QUICProbeResult::Outcome::success,
            .reliableStreamCount = 2,
            .datagramByteCount = 339,
            .usableDatagramByteCount = 65535};
}

// The feature families.
template <>
FocusContext samplePayload<FocusContext>() {
    // The larger feature-family payloads come from the samples helpers; only the simpler ones are
    // written inline below.
    return samples::focusContext();
}
template <>
ControlMessage::FocusedWindowMove samplePayload<ControlMessage::FocusedWindowMove>() {
    return samples::move();
}
template <>
ControlMessage::FocusedWindowResize samplePayload<ControlMessage::FocusedWindowResize>() {
    return samples::resize();
}
template <>
ControlMessage::HostAppSwitcherTransitionRequest
samplePayload<ControlMessage::HostAppSwitcherTransitionRequest>() {
    return samples::transitionRequest();
}
template <>
ControlMessage::HostAppSwitcherTransitionCancellation
samplePayload<ControlMessage::HostAppSwitcherTransitionCancellation>() {
    return {"transition-1"};
}
template <>
ControlMessage::HostAppSwitcherTransitionSnapshot
samplePayload<ControlMessage::HostAppSwitcherTransitionSnapshot>() {
    return samples::transitionSnapshot();
}
template <>
ControlMessage::HostAppSwitcherTransitionWindowImage
samplePayload<ControlMessage::HostAppSwitcherTransitionWindowImage>() {
    return {.requestIdentifier = "transition-1", .windowIdentifier = 7, .image = samples::transitionImage()};
}
template <>
ControlMessage::ClientAppSwitcherRequest samplePayload<ControlMessage::ClientAppSwitcherRequest>() {
    return {.requestIdentifier = "switcher-1",
            .maximumThumbnailDimension = 4096,
            .purpose = ControlMessage::ClientAppSwitcherRequest::Purpose::screenshotTargets};
}
template <>
ControlMessage::ClientAppSwitcherCancellation samplePayload<ControlMessage::ClientAppSwitcherCancellation>() {
    return {"switcher-1"};
}
template <>
ControlMessage::ClientAppSwitcherManifest samplePayload<ControlMessage::ClientAppSwitcherManifest>() {
    return samples::manifest();
}
template <>
ControlMessage::ClientAppSwitcherThumbnail samplePayload<ControlMessage::ClientAppSwitcherThumbnail>() {
    return samples::thumbnail();
}
template <>
ControlMessage::ClientAppSwitcherFinished samplePayload<ControlMessage::ClientAppSwitcherFinished>() {
    return {.requestIdentifier = "switcher-1",
            .cancelled = false,
            .failedWindowIdentifiers = {4, 0xFFFFFFFF},
            .failureReason = "timed out"};
}
template <>
ControlMessage::ClientAppSwitcherAction samplePayload<ControlMessage::ClientAppSwitcherAction>() {
    return {.requestIdentifier = "action-1",
            .windowIdentifier = 9,
            .kind = ControlMessage::ClientAppSwitcherAction::Kind::moveToNextSpace};
}
template <>
ControlMessage::ClientAppSwitcherActionResult samplePayload<ControlMessage::ClientAppSwitcherActionResult>() {
    return {.requestIdentifier = "action-1",
            .windowIdentifier = 9,
            .kind = ControlMessage::ClientAppSwitcherAction::Kind::raise,
            .didSucceed = true,
            .viewportTarget = samples::viewportTarget()};
}
template <>
ControlMessage::ClipboardRequest samplePayload<ControlMessage::ClipboardRequest>() {
    return {.requestIdentifier = "clip-1",
            .direction = ControlMessage::ClipboardRequest::Direction::toClient};
}
template <>
ControlMessage::ClipboardRequestCancellation samplePayload<ControlMessage::ClipboardRequestCancellation>() {
    return {"clip-1"};
}
template <>
ControlMessage::ClipboardResult samplePayload<ControlMessage::ClipboardResult>() {
    return {.requestIdentifier = "clip-1", .status = ControlMessage::ClipboardResult::Status::unavailable};
}
template <>
ControlMessage::ClipboardTransfer samplePayload<ControlMessage::ClipboardTransfer>() {
    return samples::clipboardTransfer();
}
template <>
ControlMessage::SharedClipboardOffer samplePayload<ControlMessage::SharedClipboardOffer>() {
    return samples::sharedClipboardOffer();
}
template <>
ControlMessage::SharedClipboardFetch samplePayload<ControlMessage::SharedClipboardFetch>() {
    return samples::sharedClipboardFetch();
}
template <>
ControlMessage::SharedClipboardFetchCancellation
samplePayload<ControlMessage::SharedClipboardFetchCancellation>() {
    return {"fetch-1"};
}
template <>
ControlMessage::SharedClipboardTransfer samplePayload<ControlMessage::SharedClipboardTransfer>() {
    return {.requestIdentifier = "fetch-1",
            .totalByteCount = 2,
            .chunkIndex = 0,
            .chunkCount = 1,
            .data = {9, 8}};
}
template <>
ControlMessage::SharedClipboardFetchResult samplePayload<ControlMessage::SharedClipboardFetchResult>() {
    return {.requestIdentifier = "fetch-1", .status = SharedClipboardFetchStatus::failed};
}
template <>
ControlMessage::DragSession samplePayload<ControlMessage::DragSession>() {
    return samples::dragSession();
}
template <>
ControlMessage::DragSessionResult samplePayload<ControlMessage::DragSessionResult>() {
    return {.sessionIdentifier = "drag-1", .accepted = true, .isFinal = true, .copiedItemCount = 2};
}
template <>
ControlMessage::DragTransferRequest samplePayload<ControlMessage::DragTransferRequest>() {
    return samples::dragTransferRequest();
}
template <>
ControlMessage::DragTransfer samplePayload<ControlMessage::DragTransfer>() {
    return samples::dragTransfer();
}
template <>
ControlMessage::DragSource samplePayload<ControlMessage::DragSource>() {
    return samples::dragSource();
}
template <>
ControlMessage::DragTransferStatus samplePayload<ControlMessage::DragTransferStatus>() {
    return {.sessionIdentifier = "drag-1",
            .itemIndex = 1,
            .state = ControlMessage::DragTransferStatus::State::active};
}
template <>
ControlMessage::DragSourceRequest samplePayload<ControlMessage::DragSourceRequest>() {
    return {.requestIdentifier = "source-1",
            .phase = ControlMessage::DragSourceRequest::Phase::retain,
            .sourceSessionIdentifier = "host-drag-1"};
}
template <>
ControlMessage::DragSourceResponse samplePayload<ControlMessage::DragSourceResponse>() {
    return {.requestIdentifier = "source-1", .source = samples::dragSource()};
}
template <>
ControlMessage::ScreenshotCaptureRequest samplePayload<ControlMessage::ScreenshotCaptureRequest>() {
    return samples::screenshotRequest();
}
template <>
ControlMessage::ScreenshotCaptureCancellation samplePayload<ControlMessage::ScreenshotCaptureCancellation>() {
    return {"shot-1"};
}
template <>
ControlMessage::ScreenshotTransfer samplePayload<ControlMessage::ScreenshotTransfer>() {
    return samples::screenshotTransfer();
}
template <>
ControlMessage::ScreenshotCaptureResult samplePayload<ControlMessage::ScreenshotCaptureResult>() {
    // A zero pixel height must still pass validateForWire.
    return {.requestIdentifier = "shot-1",
            .status = ScreenshotCaptureStatus::completed,
            .pixelWidth = 16384,
            .pixelHeight = 0};
}
template <>
ControlMessage::PulledWindowRequest samplePayload<ControlMessage::PulledWindowRequest>() {
    return samples::pulledWindowRequest();
}
template <>
ControlMessage::PulledWindowResult samplePayload<ControlMessage::PulledWindowResult>() {
    return {.requestIdentifier = "pull-1",
            .generation = 5,
            .failureReason = PulledWindowFailureReason::encoderCapacity};
}
template <>
ControlMessage::PulledWindowCatalog samplePayload<ControlMessage::PulledWindowCatalog>() {
    return samples::catalog();
}
template <>
ControlMessage::PulledWindowThumbnail samplePayload<ControlMessage::PulledWindowThumbnail>() {
    return {.generation = 5, .thumbnail = samples::thumbnail()};
}
template <>
ControlMessage::PulledWindowState samplePayload<ControlMessage::PulledWindowState>() {
    // The change is built through the upsert factory, carrying a descriptor from the samples
    // helpers.
    return {.generation = 5,
            .change = ControlMessage::PulledWindowState::Change::upsert(samples::descriptor())};
}
template <>
ControlMessage::PulledWindowInput samplePayload<ControlMessage::PulledWindowInput>() {
    return samples::pulledWindowInput();
}
template <>
ControlMessage::PulledWindowSessionState samplePayload<ControlMessage::PulledWindowSessionState>() {
    return samples::sessionState();
}

// Calls make<K> with or without an argument, depending on whether the kind has a payload;
// ControlMessagePayloadOf<K> picks which sample to build.
template <Kind K>
ControlMessage sampleMessage() {
    if constexpr (controlMessageKindHasPayload<K>) {
        return ControlMessage::make<K>(samplePayload<ControlMessagePayloadOf<K>>());
    } else {
        return ControlMessage::make<K>();
    }
}

template <std::size_t I>
void checkKind() {
    // The cast treats each index from 0 to controlMessageKindCount - 1 as a kind, so the enum's
    // values must run contiguously from 0.
    constexpr auto kind = static_cast<Kind>(I);
    SCOPED_TRACE(rawValue(kind));
    const ControlMessage message = sampleMessage<kind>();
    EXPECT_EQ(message.kind(), kind);
    // Every sample must pass the wire check before its JSON round trip is compared.
    EXPECT_NO_THROW(message.validateForWire(false));
    const std::string text = encodeJson(message);
    // Printing the text shows the JSON whenever decoding gives a different message.
    EXPECT_EQ(decodeJson<ControlMessage>(text), message) << text;
    if constexpr (!controlMessageKindHasPayload<kind>) {
        // A payload-less kind must encode to its type key alone, with no data key.
        EXPECT_EQ(text, "{\"type\":\"" + std::string(rawValue(kind)) + "\"}");
    }
}

template <std::size_t... I>
void checkEveryKind(std::index_sequence<I...>) {
    (checkKind<I>(), ...);
}

TEST(ControlMessage, EveryKindRoundTripsAndPassesTheWireCheck) {
    // controlMessageKindCount sets the range, so a newly added kind is tested without editing this
    // file once a sample exists for its payload type.
    checkEveryKind(std::make_index_sequence<controlMessageKindCount>{});
}

TEST(ControlMessage, NoPayloadKindsAreWrittenAsTheirTypeAlone) {
    EXPECT_EQ(encodeJson(ControlMessage::make<Kind::requestKeyframe>()), R"({"type":"requestKeyframe"})");
    // Decoding a payload-less kind ignores a data key of any value, null included, as well as any
    // other key, whatever the key order.
    for (const char* text :
         {R"({"type":"requestKeyframe","data":5})", R"({"data":{"a":1},"type":"requestKeyframe"})",
          R"({"type":"requestKeyframe","data":null})", R"({"type":"requestKeyframe","x":[]})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decodeJson<ControlMessage>(std::string_view(text)),
                  ControlMessage::make<Kind::requestKeyframe>());
    }
}

TEST(ControlMessage, EnvelopeDecodingErrors) {
    struct Case {
        const char* text;
        DecodingCode code;
        const char* path;
    };
    // codingPath names where decoding failed, with nested keys joined by dots and the root as the
    // empty string. A wrong JSON type gives typeMismatch, a missing key gives keyNotFound, and
    // null gives valueNotFound. A well-typed value that is out of range or unknown gives
    // dataCorrupted: 4294967296 is one past the uint32 maximum, and -1 and 1.5 are not unsigned
    // integers. Text that is not JSON also gives dataCorrupted, at the root.
    const Case cases[] = {
        {R"([])", DecodingCode::typeMismatch, ""},
        {R"("hello")", DecodingCode::typeMismatch, ""},
        {R"({})", DecodingCode::keyNotFound, "type"},
        {R"({"type":7})", DecodingCode::typeMismatch, "type"},
        {R"({"type":null})", DecodingCode::valueNotFound, "type"},
        {R"({"type":"Hello"})", DecodingCode::dataCorrupted, "type"},
        {R"({"type":"setHostCursorHidden","data":1})", DecodingCode::typeMismatch, "data"},
        {R"({"type":"setHostCursorHidden","data":"true"})", DecodingCode::typeMismatch, "data"},
        {R"({"type":"setHostCursorHidden"})", DecodingCode::keyNotFound, "data"},
        {R"({"type":"setHostCursorHidden","data":null})", DecodingCode::valueNotFound, "data"},
        {R"({"type":"systemAudioPlaybackLatency","data":4294967296})", DecodingCode::dataCorrupted, "data"},
        {R"({"type":"systemAudioPlaybackLatency","data":-1})", DecodingCode::dataCorrupted, "data"},
        {R"({"type":"systemAudioPlaybackLatency","data":1.5})", DecodingCode::dataCorrupted, "data"},
        {R"({"type":"endTransientCursorInteraction","data":"not-a-uuid"})", DecodingCode::dataCorrupted,
         "data"},
        {R"({"type":"cursorPosition","data":{"x":1}})", DecodingCode::keyNotFound, "data.y"},
        {R"({"type":"cursorPosition","data":{"x":1,"y":2,"controlOwner":"nobody"}})",
         DecodingCode::dataCorrupted, "data.controlOwner"},
        {R"({"type":"setSystemAudioRouting","data":{"macAndClient":{}}})", DecodingCode::typeMismatch,
         "data"},
        {R"(not json)", DecodingCode::dataCorrupted, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        // decodeJson must throw for each case; ADD_FAILURE flags any text that decoded.
        try {
            decodeJson<ControlMessage>(std::string_view(testCase.text));
            ADD_FAILURE() << "expected a decoding error";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.code, testCase.code) << error.what();
            EXPECT_EQ(error.codingPath, testCase.path);
        }
    }
}

TEST(ControlMessage, ScalarPayloadsDecode) {
    // Unknown keys are ignored and key order does not matter; the UUID is read in lower case and
    // equals the upper-case sampleUUID.
    EXPECT_EQ(
        decodeJson<ControlMessage>(std::string_view(R"({"type":"setHostCursorHidden","data":true,"x":1})")),
        ControlMessage::make<Kind::setHostCursorHidden>(true));
    EXPECT_EQ(decodeJson<ControlMessage>(
                  std::string_view(R"({"data":4000000,"type":"systemAudioPlaybackLatency"})")),
              ControlMessage::make<Kind::systemAudioPlaybackLatency>(4'000'000));
    EXPECT_EQ(
        decodeJson<ControlMessage>(std::string_view(
            R"({"type":"transientCursorInteractionEnded","data":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})")),
        ControlMessage::make<Kind::transientCursorInteractionEnded>(sampleUUID));
    // Encoding writes data before type. A CaptureScale is written as a bare number and a routing
    // as its name string.
    EXPECT_EQ(encodeJson(ControlMessage::make<Kind::setCaptureScale>(ControlMessage::CaptureScale(75))),
              R"({"data":75,"type":"setCaptureScale"})");
    EXPECT_EQ(encodeJson(ControlMessage::make<Kind::setSystemAudioRouting>(
                  ControlMessage::SystemAudioRouting::macAndClient)),
              R"({"data":"macAndClient","type":"setSystemAudioRouting"})");
}

TEST(ControlMessage, EncodingRefusesNonFiniteValues) {
    const auto nanCursor =
        ControlMessage::make<Kind::cursorPosition>({.x = std::numeric_limits<double>::quiet_NaN(), .y = 1});
    // NaN has no JSON number form, so encodeJson throws EncodingError instead of writing text.
    EXPECT_THROW(encodeJson(nanCursor), EncodingError);
    // Whole doubles are written with a fractional part, as in -2.0, while 1.5 is written as is.
    EXPECT_EQ(encodeJson(ControlMessage::make<Kind::cursorPosition>({.x = 1.5, .y = -2})),
              R"({"data":{"x":1.5,"y":-2.0},"type":"cursorPosition"})");
}

TEST(ControlMessage, EqualityNeedsTheSameKind) {
    EXPECT_EQ(ControlMessage::make<Kind::setHDRVideo>(true), ControlMessage::make<Kind::setHDRVideo>(true));
    EXPECT_NE(ControlMessage::make<Kind::setHDRVideo>(true), ControlMessage::make<Kind::setHDRVideo>(false));
    // Equal payloads of the same type still differ when the kinds differ.
    EXPECT_NE(ControlMessage::make<Kind::setHDRVideo>(true),
              ControlMessage::make<Kind::setSharedClipboard>(true));
    // Payload-less messages compare by kind alone.
    EXPECT_NE(ControlMessage::make<Kind::keepWarm>(), ControlMessage::make<Kind::lockHost>());
    EXPECT_EQ(ControlMessage::make<Kind::keepWarm>(), ControlMessage::make<Kind::keepWarm>());
}

TEST(ControlMessage, PayloadAccessIsCheckedByKind) {
    const auto message = ControlMessage::make<Kind::setCursorReporting>(true);
    EXPECT_TRUE(message.payload<Kind::setCursorReporting>());
    // payload<K>() checks the kind and throws std::logic_error on a mismatch. payloadIf<T> checks
    // the payload type and returns null when it differs.
    EXPECT_THROW(message.payload<Kind::setHDRVideo>(), std::logic_error);
    ASSERT_NE(message.payloadIf<bool>(), nullptr);
    EXPECT_EQ(message.payloadIf<UUID>(), nullptr);
    // setCursorReporting may travel only from client to host.
    EXPECT_TRUE(message.isAllowed(FrameCodec::RecordDirection::clientToHost));
    EXPECT_FALSE(message.isAllowed(FrameCodec::RecordDirection::hostToClient));
}

TEST(ControlMessageWireValidation, SystemAudioPlaybackLatency) {
    // 2'000'000 is the highest accepted latency; one more throws ControlMessageValidationError
    // with its own code, which the catch block checks.
    EXPECT_NO_THROW(ControlMessage::make<Kind::systemAudioPlaybackLatency>(2'000'000).validateForWire(false));
    try {
        ControlMessage::make<Kind::systemAudioPlaybackLatency>(2'000'001).validateForWire(false);
        ADD_FAILURE();
    } catch (const ControlMessageValidationError& error) {
        EXPECT_EQ(error.code, ControlMessageValidationError::Code::invalidSystemAudioPlaybackLatency);
    }
}

}  // namespace
}  // namespace olvista
