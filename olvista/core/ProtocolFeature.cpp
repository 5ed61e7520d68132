/*
 * Validates and negotiates the feature identifiers that two peers exchange. An offer must be
 * canonical: well-formed, unique, strictly ascending in byte order and within count and byte
 * limits. validateOffer enforces this, and select and validateSelection call it before anything
 * else. select intersects an offer with the supported set, validateSelection checks a peer's
 * answer, and the dependency tables drive validateDependencies, requiredFeatures and the QUIC
 * filter. Failures throw ProtocolNegotiationError with a code or the offending identifier.
 */
#include "olvista/core/ProtocolFeature.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolNegotiationError.hpp"

namespace olvista::ProtocolFeature {
namespace {

using Code = ProtocolNegotiationError::Code;

// The entries are unsorted; all() returns a sorted copy, so a new entry can go anywhere as long as
// the array size matches the count.
constexpr std::array<std::string_view, 30> knownFeatures{
    focusContext,
    hostAppearance,
    hostDisplayHiding,
    appearanceSync,
    appearanceChangeFailures,
    systemAudioRouting,
    focusedInputContext,
    systemAudioPlaybackAvailability,
    systemAudioPlaybackLatency,
    clientAppSwitcher,
    compactControlEncoding,
    transientCursorInteractions,
    videoChunks,
    hostAppSwitcherTransition,
    clipboardTransfer,
    focusedWindowResizing,
    focusedWindowMoving,
    dragAndDrop,
    dragTransferResume,
    quicProbe,
    quicVideoDatagrams,
    quicAudioDatagrams,
    quicPriorityControl,
    quicDirectAdmission,
    pulledWindows,
    pulledWindowVisibility,
    screenshotCapture,
    sharedClipboard,
    hdrVideo,
    scrollStallFeedback,
};

// Pairs are read through .feature and .dependency: any set that holds the feature must also hold
// its dependency. validateDependencies checks them, and requiredFeatures follows them
// transitively.
constexpr std::array<Dependency, 2> featureDependencies{{
    {pulledWindowVisibility, pulledWindows},
    {appearanceChangeFailures, hostAppearance},
}};

// These pairs are used only by satisfyingQUICTransportDependencies and exposed through
// quicTransportDependencies; requiredFeatures does not follow them.
constexpr std::array<Dependency, 1> quicDependencies{{{pulledWindows, quicVideoDatagrams}}};

constexpr std::array<std::string_view, 2> quicOnlyFeatures{quicPriorityControl, quicDirectAdmission};

constexpr std::array<std::string_view, 2> pulledFeatures{pulledWindows, pulledWindowVisibility};

bool isLowerLetter(char character) {
    return character >= 'a' && character <= 'z';
}

bool isDigit(char character) {
    return character >= '0' && character <= '9';
}

// Starts with a letter, ends with a letter or digit, holds only letters, digits and single hyphens.
bool isWellFormed(std::string_view feature) {
    // Only ASCII lower case is accepted: "a-b2" passes, while "2a", "a-", "a--b" and "Ab" fail.
    if (feature.empty() || !isLowerLetter(feature.front())) {
        return false;
    }
    if (!isLowerLetter(feature.back()) && !isDigit(feature.back())) {
        return false;
    }
    char previous = '\0';
    for (const char character : feature) {
        if (character == '-') {
            if (previous == '-') {
                return false;
            }
        } else if (!isLowerLetter(character) && !isDigit(character)) {
            return false;
        }
        previous = character;
    }
    return true;
}

// std::string_view compares through char_traits<char>, which orders bytes as unsigned char:
// exactly the canonical byte order, whatever the signedness of char.
bool isCanonicallyBefore(std::string_view left, std::string_view right) {
    return left < right;
}

template <typename Range>
bool contains(const Range& range, std::string_view feature) {
    // Linear search; it works the same on lists of std::string and of std::string_view.
    return std::find(range.begin(), range.end(), feature) != range.end();
}

}  // namespace

const std::vector<std::string>& all() {
    // Function-local statics are initialised once even under concurrent first use.
    static const std::vector<std::string> features = [] {
        std::vector<std::string> sorted(knownFeatures.begin(), knownFeatures.end());
        std::sort(sorted.begin(), sorted.end(), isCanonicallyBefore);
        return sorted;
    }();
    return features;
}

std::span<const Dependency> dependencies() {
    return featureDependencies;
}

std::span<const Dependency> quicTransportDependencies() {
    return quicDependencies;
}

std::span<const std::string_view> quicSessionOnlyFeatures() {
    return quicOnlyFeatures;
}

std::span<const std::string_view> pulledWindowFeatures() {
    return pulledFeatures;
}

// Sorting does not remove duplicates: {"b", "a", "b"} becomes {"a", "b", "b"}, which validateOffer
// still refuses.
std::vector<std::string> canonicalized(std::span<const std::string> features) {
    std::vector<std::string> sorted(features.begin(), features.end());
    std::sort(sorted.begin(), sorted.end(), isCanonicallyBefore);
    return sorted;
}

void validateOffer(std::span<const std::string> features) {
    if (features.size() > static_cast<std::size_t>(ProtocolLimits::maximumFeatureCount)) {
        throw ProtocolNegotiationError(Code::tooManyFeatures);
    }
    // seen holds views into the caller's strings, which outlive the loop.
    std::unordered_set<std::string_view> seen;
    const std::string* previous = nullptr;
    // At most 64 identifiers of at most 64 bytes each: the total cannot overflow.
    std::size_t totalBytes = 0;
    // The checks run in this order, so each bad input gets a single code. An empty identifier
    // reports featureIdentifierEmpty, not the malformed error. ["a", "a"] reports duplicateFeature
    // before the order test runs, while ["b", "a"] reports noncanonicalFeatureOrder.
    for (const std::string& feature : features) {
        if (feature.empty()) {
            throw ProtocolNegotiationError(Code::featureIdentifierEmpty);
        }
        if (feature.size() >
            static_cast<std::size_t>(ProtocolLimits::maximumFeatureIdentifierUTF8ByteCount)) {
            throw ProtocolNegotiationError(Code::featureIdentifierTooLong);
        }
        if (!isWellFormed(feature)) {
            throw ProtocolNegotiationError::invalidFeatureIdentifier(feature);
        }
        if (!seen.insert(feature).second) {
            throw ProtocolNegotiationError::duplicateFeature(feature);
        }
        if (previous != nullptr && !isCanonicallyBefore(*previous, feature)) {
            throw ProtocolNegotiationError(Code::noncanonicalFeatureOrder);
        }
        totalBytes += feature.size();
        if (totalBytes > static_cast<std::size_t>(ProtocolLimits::maximumCombinedFeatureUTF8ByteCount)) {
            throw ProtocolNegotiationError(Code::featureBytesExceeded);
        }
        previous = &feature;
    }
}

// Both lists must be canonical, and the result keeps the offered order, so it is canonical too.
// Offered {"a","b","c"} and supported {"b","c","d"} give {"b","c"}.
std::vector<std::string> select(std::span<const std::string> offeredFeatures,
                                std::span<const std::string> supportedFeatures) {
    validateOffer(offeredFeatures);
    validateOffer(supportedFeatures);
    std::vector<std::string> selected;
    for (const std::string& feature : offeredFeatures) {
        if (contains(supportedFeatures, feature)) {
            selected.push_back(feature);
        }
    }
    return selected;
}

void validateDependencies(std::span<const std::string> features,
                          std::span<const Dependency> additionalDependencies) {
    // Checking each pair on its own also covers chains: if A needs B and B needs C, {A} fails on
    // A→B and {A, B} fails on B→C. Built-in pairs are checked before the additional ones, so their
    // errors are reported first.
    const auto check = [&](const Dependency& pair) {
        if (contains(features, pair.feature) && !contains(features, pair.dependency)) {
            throw ProtocolNegotiationError::missingFeatureDependency(std::string(pair.feature),
                                                                     std::string(pair.dependency));
        }
    };
    for (const Dependency& pair : featureDependencies) {
        check(pair);
    }
    for (const Dependency& pair : additionalDependencies) {
        check(pair);
    }
}

void validateSelection(std::span<const std::string> selected, std::span<const std::string> offeredFeatures,
                       std::span<const std::string> locallyKnownFeatures) {
    // The answer must itself be canonical and meet the built-in dependencies. Each selected
    // feature is first checked against the offer, then against the locally known list.
    validateOffer(selected);
    validateOffer(offeredFeatures);
    validateDependencies(selected);
    for (const std::string& feature : selected) {
        if (!contains(offeredFeatures, feature)) {
            throw ProtocolNegotiationError::selectedFeatureNotOffered(feature);
        }
        if (!contains(locallyKnownFeatures, feature)) {
            throw ProtocolNegotiationError::selectedFeatureUnknown(feature);
        }
    }
}

std::vector<std::string> requiredFeatures(std::string_view feature) {
    // Depth-first walk over the built-in pairs. A dependency already in `required` is not pushed
    // again, so the walk ends even on repeats. The feature itself is not added unless a pair leads
    // back to it.
    std::vector<std::string_view> stack{feature};
    std::vector<std::string> required;
    while (!stack.empty()) {
        const std::string_view current = stack.back();
        stack.pop_back();
        for (const Dependency& pair : featureDependencies) {
            if (pair.feature == current && !contains(required, pair.dependency)) {
                required.emplace_back(pair.dependency);
                stack.push_back(pair.dependency);
            }
        }
    }
    std::sort(required.begin(), required.end(), isCanonicallyBefore);
    return required;
}

std::vector<std::string> satisfyingQUICTransportDependencies(std::span<const std::string> features) {
    // Collects every feature whose QUIC dependency is absent, whether or not that feature is in
    // the list.
    std::vector<std::string_view> removed;
    for (const Dependency& pair : quicDependencies) {
        if (!contains(features, pair.dependency)) {
            removed.push_back(pair.feature);
        }
    }
    std::vector<std::string> kept;
    for (const std::string& feature : features) {
        if (contains(removed, feature)) {
            continue;
        }
        // A feature is also dropped when something it needs through the built-in pairs was
        // removed. For example, if A needs absent Q, A is removed, and a B that needs A goes with
        // it. Kept features stay in input order.
        const std::vector<std::string> required = requiredFeatures(feature);
        const bool needsRemoved = std::any_of(required.begin(), required.end(), [&](const std::string& need) {
            return contains(removed, need);
        });
        if (!needsRemoved) {
            kept.push_back(feature);
        }
    }
    return kept;
}

bool isQUICSessionOnlyFeature(std::string_view feature) {
    return contains(quicOnlyFeatures, feature);
}

bool isPulledWindowFeature(std::string_view feature) {
    return contains(pulledFeatures, feature);
}

}  // namespace olvista::ProtocolFeature
