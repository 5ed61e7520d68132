#pragma once

#include <cstdint>
#include <string>

#include "olvista/core/Error.hpp"

namespace olvista {

// Why a version offer, a feature list or the host's choice among them was refused.
struct ProtocolNegotiationError : Error {
    enum class Code {
        duplicateVersion,
        invalidFeatureIdentifier,
        duplicateFeature,
        selectedVersionNotOffered,
        selectedVersionUnknown,
        selectedVersionNotHighestKnown,
        selectedFeatureNotOffered,
        selectedFeatureUnknown,
        featureRequiresQUIC,
        missingFeatureDependency,
        emptyVersionOffer,
        tooManyVersions,
        noncanonicalVersionOrder,
        tooManyFeatures,
        featureIdentifierEmpty,
        featureIdentifierTooLong,
        noncanonicalFeatureOrder,
        featureBytesExceeded,
    };

    // A case without payload; the cases that carry one are built by the functions below.
    explicit ProtocolNegotiationError(Code code);

    static ProtocolNegotiationError duplicateVersion(std::uint16_t version);
    static ProtocolNegotiationError selectedVersionNotOffered(std::uint16_t version);
    static ProtocolNegotiationError selectedVersionUnknown(std::uint16_t version);
    static ProtocolNegotiationError selectedVersionNotHighestKnown(std::uint16_t version);
    static ProtocolNegotiationError invalidFeatureIdentifier(std::string feature);
    static ProtocolNegotiationError duplicateFeature(std::string feature);
    static ProtocolNegotiationError selectedFeatureNotOffered(std::string feature);
    static ProtocolNegotiationError selectedFeatureUnknown(std::string feature);
    static ProtocolNegotiationError featureRequiresQUIC(std::string feature);
    static ProtocolNegotiationError missingFeatureDependency(std::string feature, std::string dependency);

    Code code;
    // The version of the version cases that carry one; 0 otherwise.
    std::uint16_t version = 0;
    // The feature identifier of the feature cases that carry one; empty otherwise.
    std::string feature;
    // What `feature` depends on, for `missingFeatureDependency`; empty otherwise.
    std::string dependency;

    friend bool operator==(const ProtocolNegotiationError& left, const ProtocolNegotiationError& right) {
        return left.code == right.code && left.version == right.version && left.feature == right.feature &&
               left.dependency == right.dependency;
    }

private:
    ProtocolNegotiationError(Code code, std::uint16_t version, std::string feature, std::string dependency);
};

}  // namespace olvista
