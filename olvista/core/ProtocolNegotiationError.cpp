/*
 * Builds the exception for failed version or feature negotiation. Each named factory supplies a
 * code plus the version, feature or dependency that caused the failure. The constructor turns
 * these into the message through describe, which maps the code to a fixed phrase and adds the
 * detail, escaping any peer-supplied names with quoted. The code and values are also kept as
 * members, so a handler can read them without parsing the message.
 */
#include "olvista/core/ProtocolNegotiationError.hpp"

#include <utility>

namespace olvista {
namespace {

using Code = ProtocolNegotiationError::Code;

// The return after the switch covers a value outside the listed enumerators. Errors built with the
// one-argument constructor carry only this phrase, with no detail.
std::string describe(Code code) {
    switch (code) {
        case Code::duplicateVersion:
            return "duplicate version";
        case Code::invalidFeatureIdentifier:
            return "invalid feature identifier";
        case Code::duplicateFeature:
            return "duplicate feature";
        case Code::selectedVersionNotOffered:
            return "selected version was not offered";
        case Code::selectedVersionUnknown:
            return "selected version is unknown";
        case Code::selectedVersionNotHighestKnown:
            return "selected version is not the highest known";
        case Code::selectedFeatureNotOffered:
            return "selected feature was not offered";
        case Code::selectedFeatureUnknown:
            return "selected feature is unknown";
        case Code::featureRequiresQUIC:
            return "feature requires QUIC";
        case Code::missingFeatureDependency:
            return "missing feature dependency";
        case Code::emptyVersionOffer:
            return "empty version offer";
        case Code::tooManyVersions:
            return "too many versions";
        case Code::noncanonicalVersionOrder:
            return "noncanonical version order";
        case Code::tooManyFeatures:
            return "too many features";
        case Code::featureIdentifierEmpty:
            return "feature identifier is empty";
        case Code::featureIdentifierTooLong:
            return "feature identifier is too long";
        case Code::noncanonicalFeatureOrder:
            return "noncanonical feature order";
        case Code::featureBytesExceeded:
            return "feature identifiers exceed their combined size";
    }
    return "negotiation failed";
}

// Feature identifiers in an error come from the peer; the description shows them with every byte
// outside printable ASCII escaped, so that logging what() can never emit control characters.
std::string quoted(const std::string& text) {
    constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string result = "\"";
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        // Quote and backslash are escaped as well, so the surrounding quotes always delimit the
        // name. Example: a byte 0x0A becomes \x0A, and a non-ASCII UTF-8 letter becomes one escape
        // per byte.
        if (byte < 0x20 || byte > 0x7E || byte == '"' || byte == '\\') {
            result.append("\\x").push_back(hexDigits[byte >> 4]);
            result.push_back(hexDigits[byte & 0xF]);
        } else {
            result.push_back(character);
        }
    }
    result.push_back('"');
    return result;
}

// Version codes add the number after a space, as in "duplicate version 3". The dependency code
// names both features, as in: missing feature dependency: "a" needs "b". Every other code,
// including the version-count and order codes if they reach this overload, appends the quoted
// feature, which shows as "" when none was given.
std::string describe(Code code, std::uint16_t version, const std::string& feature,
                     const std::string& dependency) {
    std::string text = describe(code);
    switch (code) {
        case Code::duplicateVersion:
        case Code::selectedVersionNotOffered:
        case Code::selectedVersionUnknown:
        case Code::selectedVersionNotHighestKnown:
            text.append(" ").append(std::to_string(version));
            break;
        case Code::missingFeatureDependency:
            text.append(": ").append(quoted(feature)).append(" needs ").append(quoted(dependency));
            break;
        default:
            text.append(": ").append(quoted(feature));
            break;
    }
    return text;
}

}  // namespace

// Sets no version, feature or dependency here, and the message has no detail.
ProtocolNegotiationError::ProtocolNegotiationError(Code code) : Error(describe(code)), code(code) {}

// The Error base is initialized before any member, so describe reads feature and dependency before
// they are moved into the members. A message built after the moves would show empty names.
ProtocolNegotiationError::ProtocolNegotiationError(Code code, std::uint16_t version, std::string feature,
                                                   std::string dependency)
    : Error(describe(code, version, feature, dependency)),
      code(code),
      version(version),
      feature(std::move(feature)),
      dependency(std::move(dependency)) {}

ProtocolNegotiationError ProtocolNegotiationError::duplicateVersion(std::uint16_t version) {
    return {Code::duplicateVersion, version, {}, {}};
}

ProtocolNegotiationError ProtocolNegotiationError::selectedVersionNotOffered(std::uint16_t version) {
    return {Code::selectedVersionNotOffered, version, {}, {}};
}

ProtocolNegotiationError ProtocolNegotiationError::selectedVersionUnknown(std::uint16_t version) {
    return {Code::selectedVersionUnknown, version, {}, {}};
}

ProtocolNegotiationError ProtocolNegotiationError::selectedVersionNotHighestKnown(std::uint16_t version) {
    return {Code::selectedVersionNotHighestKnown, version, {}, {}};
}

// Feature factories pass 0 as the version, and the message does not show the version for these
// codes.
ProtocolNegotiationError ProtocolNegotiationError::invalidFeatureIdentifier(std::string feature) {
    return {Code::invalidFeatureIdentifier, 0, std::move(feature), {}};
}

ProtocolNegotiationError ProtocolNegotiationError::duplicateFeature(std::string feature) {
    return {Code::duplicateFeature, 0, std::move(feature), {}};
}

ProtocolNegotiationError ProtocolNegotiationError::selectedFeatureNotOffered(std::string feature) {
    return {Code::selectedFeatureNotOffered, 0, std::move(feature), {}};
}

ProtocolNegotiationError ProtocolNegotiationError::selectedFeatureUnknown(std::string feature) {
    return {Code::selectedFeatureUnknown, 0, std::move(feature), {}};
}

ProtocolNegotiationError ProtocolNegotiationError::featureRequiresQUIC(std::string feature) {
    return {Code::featureRequiresQUIC, 0, std::move(feature), {}};
}

ProtocolNegotiationError ProtocolNegotiationError::missingFeatureDependency(std::string feature,
                                                                            std::string dependency) {
    return {Code::missingFeatureDependency, 0, std::move(feature), std::move(dependency)};
}

}  // namespace olvista
