/*
 * Validates and codes the handshake payloads hello, hello acknowledgment, display info and
 * authentication result. Each of the three checked types validates before writing any field and
 * again after reading every field. An invalid value therefore throws in both directions, and a
 * failed write leaves no fields written. Array fields are capped at read time by the protocol
 * limits. Each check throws its own error type: negotiation errors for QUIC-only features, wire
 * validation errors for displays, and control message validation errors for the rest.
 */
#include "olvista/messages/SessionHandshakePayloads.hpp"

#include <algorithm>
#include <cmath>

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolNegotiationError.hpp"
#include "olvista/core/ProtocolVersion.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista {
namespace control_message {
namespace {

using Code = ControlMessageValidationError::Code;
using Bytes = std::vector<std::uint8_t>;

// The limits are converted to size_t so they compare directly with container sizes.
constexpr auto maximumAuthenticationValueByteCount =
    static_cast<std::size_t>(ProtocolLimits::maximumAuthenticationValueByteCount);
constexpr auto maximumVersionCount = static_cast<std::size_t>(ProtocolLimits::maximumVersionCount);
constexpr auto maximumCodecCount = static_cast<std::size_t>(ProtocolLimits::maximumCodecCount);
constexpr auto maximumFeatureCount = static_cast<std::size_t>(ProtocolLimits::maximumFeatureCount);
constexpr auto maximumDisplayCount = static_cast<std::size_t>(ProtocolLimits::maximumDisplayCount);
// The exact length of a challenge nonce, a response MAC and a successful host proof.
constexpr std::size_t authenticationValueByteCount = 32;

[[noreturn]] void fail(Code code) {
    throw ControlMessageValidationError(code);
}

// Exact, case-sensitive linear search; the lists are bounded by the feature and codec limits.
bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The framed handshake cannot carry features that only a QUIC session has.
void refuseQUICSessionOnlyFeatures(const std::vector<std::string>& features) {
    // The first QUIC-only feature found is named in the thrown error.
    for (const auto& feature : features) {
        if (ProtocolFeature::isQUICSessionOnlyFeature(feature)) {
            throw ProtocolNegotiationError::featureRequiresQUIC(feature);
        }
    }
}

// An absent value passes. Only an upper bound is applied here, not the exact 32-byte length.
void refuseOversizedValue(const std::optional<Bytes>& value) {
    if (value && value->size() > maximumAuthenticationValueByteCount) {
        fail(Code::authenticationValueTooLarge);
    }
}

// "purpose" is read only when present, and its one value is never written.
SessionHandshakePurpose readPurpose(const JsonObjectReader& in) {
    // An absent field means a session handshake; a string that names no known purpose is reported
    // as corrupted data.
    const auto value = in.optionalValue("purpose");
    if (!value) {
        return SessionHandshakePurpose::session;
    }
    const auto purpose = sessionHandshakePurpose(value->readStringView());
    if (!purpose) {
        value->fail(DecodingError::Code::dataCorrupted, "unknown handshake purpose");
    }
    return *purpose;
}

// Inclusive on both ends: 0 and negative values are refused, and the maximum itself is allowed.
bool isDimension(std::int64_t value) {
    return value >= 1 && value <= ProtocolLimits::maximumDisplayDimension;
}

}  // namespace

bool Hello::offers(std::string_view feature) const {
    return contains(supportedFeatures, feature);
}

void Hello::validate() const {
    // This comes first, so a QUIC-only feature yields a negotiation error even when other fields
    // are also invalid.
    refuseQUICSessionOnlyFeatures(supportedFeatures);
    // The decoder list holds raw strings, so the codec is compared by its raw value; offering
    // hevcWithAlpha is refused as a stream configuration error.
    if (contains(supportedDecoders, rawValue(VideoCodec::hevcWithAlpha))) {
        fail(Code::invalidStreamConfiguration);
    }
    ProtocolVersionOffer::validate(supportedVersions);
    ProtocolFeature::validateOffer(supportedFeatures);
    ProtocolWireValidation::validatePeerName(clientName);
    ProtocolWireValidation::validatePeerIdentifier(clientIdentifier);
    ProtocolWireValidation::validateCodecIdentifiers(supportedDecoders);
    ProtocolWireValidation::validateCodecIdentifiers(supportedAudioDecoders);
    refuseOversizedValue(clientNonce);
    refuseOversizedValue(clientEphemeralPublicKey);
}

void Hello::toJson(JsonObjectWriter& out) const {
    // Validation throws before the first write, so an invalid hello writes nothing.
    validate();
    out.write("supportedVersions", supportedVersions);
    out.write("clientName", clientName);
    out.write("clientIdentifier", clientIdentifier);
    out.write("supportedDecoders", supportedDecoders);
    out.write("supportedAudioDecoders", supportedAudioDecoders);
    out.write("wantsDisplayHidden", wantsDisplayHidden);
    out.write("wantsHostCursorHidden", wantsHostCursorHidden);
    out.write("supportedFeatures", supportedFeatures);
    out.write("clientNonce", clientNonce);
    out.write("clientEphemeralPublicKey", clientEphemeralPublicKey);
}

Hello Hello::fromJson(const JsonObjectReader& in) {
    // Braced initializers are evaluated in order, so fields are read top to bottom and purpose is
    // read last.
    Hello hello{
        .supportedVersions = in.requiredArray<std::uint16_t>("supportedVersions", maximumVersionCount),
        .clientName = in.required<std::string>("clientName"),
        .clientIdentifier = in.required<std::string>("clientIdentifier"),
        .supportedDecoders = in.requiredArray<std::string>("supportedDecoders", maximumCodecCount),
        .supportedAudioDecoders = in.requiredArray<std::string>("supportedAudioDecoders", maximumCodecCount),
        .wantsDisplayHidden = in.required<bool>("wantsDisplayHidden"),
        .wantsHostCursorHidden = in.required<bool>("wantsHostCursorHidden"),
        .supportedFeatures = in.requiredArray<std::string>("supportedFeatures", maximumFeatureCount),
        .clientNonce = in.optional<Bytes>("clientNonce"),
        .clientEphemeralPublicKey = in.optional<Bytes>("clientEphemeralPublicKey"),
        .purpose = readPurpose(in)};
    hello.validate();
    return hello;
}

void DisplayInfo::toJson(JsonObjectWriter& out) const {
    out.write("id", id);
    out.write("name", name);
    out.write("width", width);
    out.write("height", height);
    out.write("scaleFactor", scaleFactor);
}

DisplayInfo DisplayInfo::fromJson(const JsonObjectReader& in) {
    return {.id = in.required<std::string>("id"),
            .name = in.required<std::string>("name"),
            .width = in.required<std::int64_t>("width"),
            .height = in.required<std::int64_t>("height"),
            .scaleFactor = in.required<double>("scaleFactor")};
}

bool HelloAck::selects(std::string_view feature) const {
    return contains(selectedFeatures, feature);
}

void HelloAck::validate() const {
    // As in Hello, the QUIC-only check runs before the codec and feature checks.
    refuseQUICSessionOnlyFeatures(selectedFeatures);
    if (selectedCodec == VideoCodec::hevcWithAlpha) {
        fail(Code::invalidStreamConfiguration);
    }
    ProtocolFeature::validateOffer(selectedFeatures);
    ProtocolWireValidation::validatePeerName(hostName);
    ProtocolWireValidation::validatePeerIdentifier(hostIdentifier);
    // fromJson already caps this array, so this count check matters for acknowledgments built in
    // code and then written.
    if (availableDisplays.size() > maximumDisplayCount) {
        throw ProtocolWireValidationError(ProtocolWireValidationError::Code::tooManyDisplays);
    }
    for (const auto& display : availableDisplays) {
        ProtocolWireValidation::validateDisplay(display);
    }
    // Each of the five optional byte values is only capped in size; absent ones pass.
    for (const auto* value :
         {&hostPublicKey, &hostNonce, &hostEphemeralPublicKey, &identitySignature, &hostSecretProof}) {
        refuseOversizedValue(*value);
    }
}

void HelloAck::toJson(JsonObjectWriter& out) const {
    validate();
    out.write("chosenVersion", chosenVersion);
    out.write("hostName", hostName);
    out.write("hostIdentifier", hostIdentifier);
    out.write("availableDisplays", availableDisplays);
    out.write("selectedCodec", selectedCodec);
    out.write("selectedAudioCodec", selectedAudioCodec);
    out.write("hostPublicKey", hostPublicKey);
    out.write("hostNonce", hostNonce);
    out.write("hostEphemeralPublicKey", hostEphemeralPublicKey);
    out.write("identitySignature", identitySignature);
    out.write("hostSecretProof", hostSecretProof);
    out.write("selectedFeatures", selectedFeatures);
}

HelloAck HelloAck::fromJson(const JsonObjectReader& in) {
    HelloAck helloAck{
        .chosenVersion = in.required<std::uint16_t>("chosenVersion"),
        .hostName = in.required<std::string>("hostName"),
        .hostIdentifier = in.required<std::string>("hostIdentifier"),
        .availableDisplays = in.requiredArray<DisplayInfo>("availableDisplays", maximumDisplayCount),
        .selectedCodec = in.required<VideoCodec>("selectedCodec"),
        .selectedAudioCodec = in.optional<SystemAudioCodec>("selectedAudioCodec"),
        .hostPublicKey = in.optional<Bytes>("hostPublicKey"),
        .hostNonce = in.optional<Bytes>("hostNonce"),
        .hostEphemeralPublicKey = in.optional<Bytes>("hostEphemeralPublicKey"),
        .identitySignature = in.optional<Bytes>("identitySignature"),
        .hostSecretProof = in.optional<Bytes>("hostSecretProof"),
        .selectedFeatures = in.requiredArray<std::string>("selectedFeatures", maximumFeatureCount),
        .purpose = readPurpose(in),
    };
    helloAck.validate();
    return helloAck;
}

void AuthResult::validate() const {
    if (didSucceed) {
        // On success, the result must carry no termination and must carry a nonempty proof. An
        // empty proof is reported as an invalid result, while a 31-byte proof reaches the length
        // check and fails there.
        if (termination || !hostProof || hostProof->empty()) {
            fail(Code::invalidAuthenticationResult);
        }
        if (hostProof->size() != authenticationValueByteCount) {
            fail(Code::invalidAuthenticationValueLength);
        }
        return;
    }
    // On failure, the result needs a termination and must carry no proof, and the termination is
    // then checked on its own.
    if (!termination || hostProof) {
        fail(Code::invalidAuthenticationResult);
    }
    termination->validate();
}

void AuthResult::toJson(JsonObjectWriter& out) const {
    validate();
    out.write("didSucceed", didSucceed);
    out.write("termination", termination);
    out.write("hostProof", hostProof);
}

AuthResult AuthResult::fromJson(const JsonObjectReader& in) {
    AuthResult result{.didSucceed = in.required<bool>("didSucceed"),
                      .termination = in.optional<Termination>("termination"),
                      .hostProof = in.optional<Bytes>("hostProof")};
    result.validate();
    return result;
}

// Used by the challenge and response payload traits on the nonce and the MAC.
void validateAuthenticationValueLength(const std::vector<std::uint8_t>& value) {
    if (value.size() != authenticationValueByteCount) {
        fail(Code::invalidAuthenticationValueLength);
    }
}

}  // namespace control_message

// The display identifier and name are checked first, so their errors come before the metadata
// error.
void ProtocolWireValidation::validateDisplay(const control_message::DisplayInfo& display) {
    validatePeerIdentifier(display.id);
    validatePeerName(display.name);
    // isfinite refuses NaN and infinities; 0 is refused and the maximum is allowed, so 2.0 passes.
    const bool scaleFactorIsValid = std::isfinite(display.scaleFactor) && display.scaleFactor > 0 &&
                                    display.scaleFactor <= ProtocolLimits::maximumDisplayScaleFactor;
    if (!control_message::isDimension(display.width) || !control_message::isDimension(display.height) ||
        !scaleFactorIsValid) {
        throw ProtocolWireValidationError(ProtocolWireValidationError::Code::invalidDisplayMetadata);
    }
}

}  // namespace olvista
