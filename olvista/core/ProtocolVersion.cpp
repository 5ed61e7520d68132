/*
 * Implements reading protocol versions from JSON, choosing a common version between two supported
 * lists, and the checks on raw 16-bit version offers. Every offer function calls validate first,
 * so selection, the check of the host's choice, and writing or reading the discovery text all
 * refuse the same malformed lists. Selection walks the offer in its highest-first order and stops
 * at the first number that both fromRawValue and the supported list accept. validateSelection
 * reuses that selection to confirm the host picked exactly that number. The discovery text is
 * split into pieces, parsed, then validated, so only what discoveryValue writes is accepted.
 */
#include "olvista/core/ProtocolVersion.hpp"

#include <algorithm>

#include "olvista/core/ProtocolLimits.hpp"

namespace olvista {
namespace {

using Code = ProtocolNegotiationError::Code;

bool contains(std::span<const ProtocolVersion> versions, ProtocolVersion version) {
    return std::find(versions.begin(), versions.end(), version) != versions.end();
}

bool isSupported(std::uint16_t rawValue, std::span<const ProtocolVersion> supported) {
    // A number that names no known version gives nothing here, so it counts as unsupported
    // whatever the supported list holds.
    const auto version = ProtocolVersion::fromRawValue(rawValue);
    return version && contains(supported, *version);
}

// One piece of a discovery value: plain decimal without sign, blanks or leading zeros, 0...65535.
std::optional<std::uint16_t> parseCanonicalDecimal(std::string_view piece) {
    // Five digits is the most 65535 needs. A leading zero such as "07" is refused, but a lone "0"
    // passes and gives 0.
    if (piece.empty() || piece.size() > 5 || (piece.size() > 1 && piece.front() == '0')) {
        return std::nullopt;
    }
    // 32 bits, so any five-digit value up to 99999 accumulates without wrapping before the range
    // check below.
    std::uint32_t value = 0;
    for (const char character : piece) {
        if (character < '0' || character > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(character - '0');
    }
    // For example, "70000" parses to 70000 and is refused here.
    if (value > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

ProtocolVersion ProtocolVersion::fromJson(const JsonValue& in) {
    const auto rawValue = in.readInteger<std::uint16_t>();
    const auto version = fromRawValue(rawValue);
    if (!version) {
        // A number that fits 16 bits but names no known version, such as 2, is reported here.
        in.fail(DecodingError::Code::dataCorrupted, "unknown protocol version " + std::to_string(rawValue));
    }
    return *version;
}

std::optional<ProtocolVersion> ProtocolVersion::negotiate(std::span<const ProtocolVersion> clientSupported,
                                                          std::span<const ProtocolVersion> serverSupported) {
    // Only v1 is tested, which is enough while v1 is the only entry in the known version list.
    if (contains(clientSupported, v1) && contains(serverSupported, v1)) {
        return v1;
    }
    return std::nullopt;
}

namespace ProtocolVersionOffer {

std::vector<std::uint16_t> canonicalized(std::span<const std::uint16_t> offer) {
    std::vector<std::uint16_t> sorted(offer.begin(), offer.end());
    // For example, {1, 3, 2} gives {3, 2, 1}. {2, 2} stays {2, 2}, which validate then refuses as
    // a duplicate.
    std::sort(sorted.begin(), sorted.end(), std::greater<>{});
    return sorted;
}

void validate(std::span<const std::uint16_t> offer) {
    if (offer.empty()) {
        throw ProtocolNegotiationError(Code::emptyVersionOffer);
    }
    if (offer.size() > static_cast<std::size_t>(ProtocolLimits::maximumVersionCount)) {
        throw ProtocolNegotiationError(Code::tooManyVersions);
    }
    // Starts at 1 because a single number is canonical on its own. Each number is compared with
    // all earlier ones and then with its predecessor, so {3, 1, 3} throws duplicateVersion(3) at
    // index 2.
    for (std::size_t index = 1; index < offer.size(); ++index) {
        const auto earlier = offer.first(index);
        // The duplicate test comes first so that a repeated number is named as such even when
        // it also breaks the order.
        if (std::find(earlier.begin(), earlier.end(), offer[index]) != earlier.end()) {
            throw ProtocolNegotiationError::duplicateVersion(offer[index]);
        }
        // Strict descent: {1, 2} fails here because 2 >= 1.
        if (offer[index] >= offer[index - 1]) {
            throw ProtocolNegotiationError(Code::noncanonicalVersionOrder);
        }
    }
}

std::optional<ProtocolVersion> selectHighestKnown(std::span<const std::uint16_t> offeredVersions,
                                                  std::span<const ProtocolVersion> supportedVersions) {
    validate(offeredVersions);
    // Because the offer is highest first, the first supported number is the highest one. With
    // offer {7, 1} and supported {v1}, 7 is unknown and v1 is returned.
    for (const std::uint16_t offered : offeredVersions) {
        if (isSupported(offered, supportedVersions)) {
            return ProtocolVersion::fromRawValue(offered);
        }
    }
    return std::nullopt;
}

void validateSelection(std::uint16_t selected, std::span<const std::uint16_t> offeredVersions,
                       std::span<const ProtocolVersion> supportedVersions) {
    validate(offeredVersions);
    // The checks run in this order: not offered, then unknown, then not the highest known.
    if (std::find(offeredVersions.begin(), offeredVersions.end(), selected) == offeredVersions.end()) {
        throw ProtocolNegotiationError::selectedVersionNotOffered(selected);
    }
    if (!isSupported(selected, supportedVersions)) {
        throw ProtocolNegotiationError::selectedVersionUnknown(selected);
    }
    // This refuses a host that picked a lower known number while a higher offered number is also
    // supported.
    const auto highest = selectHighestKnown(offeredVersions, supportedVersions);
    if (!highest || highest->rawValue() != selected) {
        throw ProtocolNegotiationError::selectedVersionNotHighestKnown(selected);
    }
}

std::string discoveryValue(std::span<const std::uint16_t> offer) {
    // Only canonical offers are written, so {3, 1} gives "3,1".
    validate(offer);
    std::string text;
    for (const std::uint16_t version : offer) {
        if (!text.empty()) {
            text.push_back(',');
        }
        text.append(std::to_string(version));
    }
    return text;
}

std::vector<std::uint16_t> parseDiscoveryValue(std::string_view text) {
    // Empty text counts as an empty offer, not as a malformed piece.
    if (text.empty()) {
        throw ProtocolNegotiationError(Code::emptyVersionOffer);
    }
    // Count the pieces before splitting, so a long value is refused without building a list.
    const auto pieceCount = static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
    // For example, "1,,2" counts as 3 pieces.
    if (pieceCount > static_cast<std::size_t>(ProtocolLimits::maximumVersionCount)) {
        throw ProtocolNegotiationError(Code::tooManyVersions);
    }
    std::vector<std::uint16_t> offer;
    offer.reserve(pieceCount);
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const auto version = parseCanonicalDecimal(piece);
        if (!version) {
            // Every malformed piece is reported under this code: an empty piece from ",," or a
            // trailing comma, a sign, a blank, or a leading zero.
            throw ProtocolNegotiationError(Code::noncanonicalVersionOrder);
        }
        offer.push_back(*version);
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    // Duplicates and wrong order are caught only here, after parsing. "1,2" gives
    // noncanonicalVersionOrder, and "2,2" gives duplicateVersion(2).
    validate(offer);
    return offer;
}

}  // namespace ProtocolVersionOffer
}  // namespace olvista
