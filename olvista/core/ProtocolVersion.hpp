#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/JsonReader.hpp"
#include "olvista/core/JsonWriter.hpp"
#include "olvista/core/ProtocolNegotiationError.hpp"

namespace olvista {

// A protocol version this side knows. Peers may offer numbers beyond these; offers therefore
// travel as plain 16-bit numbers (see ProtocolVersionOffer) and only known ones become values here.
class ProtocolVersion {
public:
    static const ProtocolVersion v1;
    static const ProtocolVersion current;

    // The known version with this number, or nothing.
    static constexpr std::optional<ProtocolVersion> fromRawValue(std::uint16_t rawValue);
    static constexpr std::span<const ProtocolVersion> allCases();

    // v1 when both sides list it, else nothing (an empty list on either side gives nothing).
    static std::optional<ProtocolVersion> negotiate(std::span<const ProtocolVersion> clientSupported,
                                                    std::span<const ProtocolVersion> serverSupported);

    constexpr std::uint16_t rawValue() const noexcept { return rawValue_; }

    // Its raw value as a JSON number; a number that is no known version fails with dataCorrupted.
    void toJson(JsonValueWriter& out) const { out.writeInteger(rawValue_); }
    static ProtocolVersion fromJson(const JsonValue& in);

    constexpr auto operator<=>(const ProtocolVersion&) const = default;

private:
    constexpr explicit ProtocolVersion(std::uint16_t rawValue) : rawValue_(rawValue) {}

    std::uint16_t rawValue_;
};

inline constexpr ProtocolVersion ProtocolVersion::v1{1};
inline constexpr ProtocolVersion ProtocolVersion::current = ProtocolVersion::v1;

namespace detail {
inline constexpr std::array<ProtocolVersion, 1> allProtocolVersions{ProtocolVersion::v1};
}

constexpr std::optional<ProtocolVersion> ProtocolVersion::fromRawValue(std::uint16_t rawValue) {
    for (const ProtocolVersion version : detail::allProtocolVersions) {
        if (version.rawValue() == rawValue) {
            return version;
        }
    }
    return std::nullopt;
}

constexpr std::span<const ProtocolVersion> ProtocolVersion::allCases() {
    return detail::allProtocolVersions;
}

// Pure functions over version offers: 1 to 16 distinct numbers, highest first. An offer may hold
// numbers this side does not know; the host picks the highest one it knows.
namespace ProtocolVersionOffer {

// The same numbers sorted highest first; duplicates stay and nothing is validated.
std::vector<std::uint16_t> canonicalized(std::span<const std::uint16_t> offer);

// Throws ProtocolNegotiationError unless the offer is canonical.
void validate(std::span<const std::uint16_t> offer);

// The highest offered number that is a supported version, or nothing. Throws on an invalid offer.
std::optional<ProtocolVersion> selectHighestKnown(std::span<const std::uint16_t> offeredVersions,
                                                  std::span<const ProtocolVersion> supportedVersions);

// The client's check of the host's choice against its own offer.
void validateSelection(std::uint16_t selected, std::span<const std::uint16_t> offeredVersions,
                       std::span<const ProtocolVersion> supportedVersions);

// The "protovers" TXT value: the numbers in plain decimal joined by ",". Throws on an invalid offer.
std::string discoveryValue(std::span<const std::uint16_t> offer);

// Reads a "protovers" TXT value; anything but the exact form discoveryValue writes is refused.
std::vector<std::uint16_t> parseDiscoveryValue(std::string_view text);

}  // namespace ProtocolVersionOffer
}  // namespace olvista

template <>
struct std::hash<olvista::ProtocolVersion> {
    std::size_t operator()(olvista::ProtocolVersion version) const noexcept {
        return std::hash<std::uint16_t>{}(version.rawValue());
    }
};
