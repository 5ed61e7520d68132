/*
 * Validates and encodes the host's window catalog, sent in answer to a request, and the window
 * thumbnails that go with it. PulledWindowCatalog::validate checks the generation, the manifest
 * and the collection sizes in turn. It then checks the applications, the listed windows and the
 * bindings between them, throwing on the first failure. The item rule in validateApplicationItem
 * is shared with the session-state payload. The JSON readers pass the array limits to the reader
 * and leave the cross-checks to validate.
 */
#include "olvista/messages/PulledWindowCatalogPayloads.hpp"

#include <algorithm>
#include <unordered_set>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"
#include "olvista/messages/PulledWindowPayloads.hpp"
#include "olvista/messages/PulledWindowProtocolError.hpp"

namespace olvista {
namespace {

using Code = PulledWindowProtocolError::Code;

[[noreturn]] void fail(Code code) {
    throw PulledWindowProtocolError(code);
}

}  // namespace

void PulledWindowRules::validateApplicationItem(const RemoteApplicationItem& item) {
    if (item.identifier == UUID{}) {
        fail(Code::invalidState);
    }
    ProtocolWireValidation::validatePeerName(item.localizedName);
    // An empty bundle identifier is allowed and skips the identifier check; the name is checked in
    // every case.
    if (!item.bundleIdentifier.empty()) {
        ProtocolWireValidation::validatePeerIdentifier(item.bundleIdentifier);
    }
    // An absent icon passes. An oversized one fails with the control-message error rather than a
    // pulled-window code.
    if (item.iconPNGData &&
        item.iconPNGData->size() > static_cast<std::size_t>(ProtocolLimits::maximumThumbnailByteCount)) {
        throw ControlMessageValidationError(ControlMessageValidationError::Code::thumbnailTooLarge);
    }
}

}  // namespace olvista

namespace olvista::control_message {

void PulledWindowApplicationBinding::toJson(JsonObjectWriter& out) const {
    out.write("windowIdentifier", windowIdentifier);
    out.write("applicationIdentifier", applicationIdentifier);
}

PulledWindowApplicationBinding PulledWindowApplicationBinding::fromJson(const JsonObjectReader& in) {
    return {.windowIdentifier = in.required<std::uint32_t>("windowIdentifier"),
            .applicationIdentifier = in.required<UUID>("applicationIdentifier")};
}

void PulledWindowCatalog::validate() const {
    PulledWindowRules::validateGeneration(generation);
    manifest.validate();
    // Sizes are checked before the per-item loops, so an oversized list fails as
    // collectionLimitExceeded without its items being walked.
    if (applications.size() > maximumApplicationCount || windowApplications.size() > maximumBindingCount) {
        fail(Code::collectionLimitExceeded);
    }
    // The application identifiers gathered here are what bindings must point to; a repeated
    // identifier fails as duplicateIdentifier.
    std::unordered_set<UUID> applicationIdentifiers;
    for (const auto& application : applications) {
        PulledWindowRules::validateApplicationItem(application);
        if (!applicationIdentifiers.insert(application.identifier).second) {
            fail(Code::duplicateIdentifier);
        }
    }
    std::unordered_set<std::uint32_t> windowIdentifiers;
    for (const auto& window : manifest.windows) {
        // Zero is rejected as a window identifier, and a repeated window fails as
        // duplicateIdentifier.
        if (window.identifier == 0) {
            fail(Code::invalidWindowIdentifier);
        }
        if (!windowIdentifiers.insert(window.identifier).second) {
            fail(Code::duplicateIdentifier);
        }
    }
    std::unordered_set<std::uint32_t> boundWindows;
    // Each binding must name a listed window and a listed application, and no window may be bound
    // twice; any breach is invalidState. Several windows may share one application.
    for (const auto& binding : windowApplications) {
        if (!windowIdentifiers.contains(binding.windowIdentifier) ||
            !applicationIdentifiers.contains(binding.applicationIdentifier) ||
            !boundWindows.insert(binding.windowIdentifier).second) {
            fail(Code::invalidState);
        }
    }
    // When present, the next-page identifier must equal the largest listed window: with windows 3
    // and 7 it must be 7. It cannot be set on a page with no windows.
    if (nextWindowIdentifier) {
        const auto largest =
            std::max_element(manifest.windows.begin(), manifest.windows.end(),
                             [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
        if (largest == manifest.windows.end() || largest->identifier != *nextWindowIdentifier) {
            fail(Code::invalidState);
        }
    }
    // Every binding names a distinct listed window, so equal counts mean equal sets.
    if (boundWindows.size() != windowIdentifiers.size()) {
        fail(Code::invalidState);
    }
}

void PulledWindowCatalog::toJson(JsonObjectWriter& out) const {
    out.write("generation", generation);
    out.write("manifest", manifest);
    out.write("applications", applications);
    out.write("windowApplications", windowApplications);
    out.write("nextWindowIdentifier", nextWindowIdentifier);
}

// Reading into locals lets the read order differ from the struct's field order, which the
// designated initializers below must follow.
PulledWindowCatalog PulledWindowCatalog::fromJson(const JsonObjectReader& in) {
    // Read in the order whose first failure is the one reported.
    const auto generation = in.required<std::uint64_t>("generation");
    auto manifest = in.required<ClientAppSwitcherManifest>("manifest");
    const auto nextWindowIdentifier = in.optional<std::uint32_t>("nextWindowIdentifier");
    auto applications = in.requiredArray<RemoteApplicationItem>("applications", maximumApplicationCount);
    auto windowApplications =
        in.requiredArray<PulledWindowApplicationBinding>("windowApplications", maximumBindingCount);
    return {.generation = generation,
            .manifest = std::move(manifest),
            .applications = std::move(applications),
            .windowApplications = std::move(windowApplications),
            .nextWindowIdentifier = nextWindowIdentifier};
}

// Checks its own generation and window before delegating to the thumbnail's own checks, so a zero
// window fails here as invalidWindowIdentifier.
void PulledWindowThumbnail::validate() const {
    PulledWindowRules::validateGeneration(generation);
    if (thumbnail.windowIdentifier == 0) {
        fail(Code::invalidWindowIdentifier);
    }
    thumbnail.validate();
}

void PulledWindowThumbnail::toJson(JsonObjectWriter& out) const {
    out.write("generation", generation);
    out.write("thumbnail", thumbnail);
}

PulledWindowThumbnail PulledWindowThumbnail::fromJson(const JsonObjectReader& in) {
    return {.generation = in.required<std::uint64_t>("generation"),
            .thumbnail = in.required<ClientAppSwitcherThumbnail>("thumbnail")};
}

}  // namespace olvista::control_message
