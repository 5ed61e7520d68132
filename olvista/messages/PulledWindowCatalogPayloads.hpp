#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/messages/ClientAppSwitcherPayloads.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/FocusContextPayloads.hpp"

namespace olvista::PulledWindowRules {
// A non-zero identifier, a valid name, a bundle identifier that is empty or valid, an icon of at
// most 3,000,000 bytes.
void validateApplicationItem(const RemoteApplicationItem& item);
}  // namespace olvista::PulledWindowRules

namespace olvista::control_message {

struct PulledWindowApplicationBinding {
    std::uint32_t windowIdentifier = 0;
    UUID applicationIdentifier;

    bool operator==(const PulledWindowApplicationBinding&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static PulledWindowApplicationBinding fromJson(const JsonObjectReader& in);
};

// One page of the host's windows answering a catalog request, with their applications and the
// binding of every listed window to one of them.
struct PulledWindowCatalog {
    static constexpr std::size_t maximumApplicationCount = 4'096;
    static constexpr std::size_t maximumBindingCount = 4'096;

    std::uint64_t generation = 0;
    ClientAppSwitcherManifest manifest;
    std::vector<RemoteApplicationItem> applications;
    std::vector<PulledWindowApplicationBinding> windowApplications;
    // The largest window of the page, from which the next page is asked for.
    std::optional<std::uint32_t> nextWindowIdentifier;

    void validate() const;

    bool operator==(const PulledWindowCatalog&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static PulledWindowCatalog fromJson(const JsonObjectReader& in);
};

struct PulledWindowThumbnail {
    std::uint64_t generation = 0;
    ClientAppSwitcherThumbnail thumbnail;

    void validate() const;

    bool operator==(const PulledWindowThumbnail&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static PulledWindowThumbnail fromJson(const JsonObjectReader& in);
};

}  // namespace olvista::control_message

namespace olvista {

OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(pulledWindowCatalog, control_message::PulledWindowCatalog);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(pulledWindowThumbnail, control_message::PulledWindowThumbnail);

}  // namespace olvista
