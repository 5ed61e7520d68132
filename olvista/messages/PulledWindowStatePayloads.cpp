/*
 * Decodes, encodes and checks the messages that report a pulled window's state. Each message
 * carries a generation and one change, which either upserts a full window descriptor or removes a
 * window by its identifier. fromJson only reads fields and bounds arrays. The geometry, identifier
 * and limit rules run later in validate, which throws PulledWindowProtocolError through fail. A
 * descriptor's validate checks its own fields first, then the chrome controls and drag regions
 * against the window's size, then each child surface against that child's own frame, with one
 * identifier set shared across the parent and all its children.
 */
#include "olvista/messages/PulledWindowStatePayloads.hpp"

#include <array>
#include <cmath>
#include <unordered_set>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/PulledWindowPayloads.hpp"
#include "olvista/messages/PulledWindowProtocolError.hpp"
#include "olvista/messages/TaggedUnionCoding.hpp"

namespace olvista::control_message {
namespace {

using Code = PulledWindowProtocolError::Code;

// The display dimension limit as a double, so rectangle coordinates compare against it directly.
constexpr double maximumExtent = static_cast<double>(ProtocolLimits::maximumDisplayDimension);
// Tag names for Change::fromJson. readTaggedCase returns an index into this array, so "upsert"
// must stay at 0 and "remove" at 1.
constexpr std::array<std::string_view, 2> changeCaseNames{"upsert", "remove"};

// Every rule failure in this file ends here, so callers get only the error code and never a partly
// checked value.
[[noreturn]] void fail(Code code) {
    throw PulledWindowProtocolError(code);
}

// Finite origin within ±32,768 and a size above 0 and at most 32,768 (NaN fails every comparison).
void validateRect(const ClientAppSwitcherRect& rect) {
    const bool valid = std::isfinite(rect.x) && std::isfinite(rect.y) && std::fabs(rect.x) <= maximumExtent &&
                       std::fabs(rect.y) <= maximumExtent && rect.width > 0 && rect.width <= maximumExtent &&
                       rect.height > 0 && rect.height <= maximumExtent;
    if (!valid) {
        fail(Code::invalidGeometry);
    }
}

// A valid rectangle lying inside a size, in window-local coordinates.
void validateInside(const ClientAppSwitcherRect& rect, const ClientAppSwitcherRect& frame) {
    // The inner rectangle must first be well formed on its own, so a NaN or oversized rectangle
    // fails here before the containment test.
    validateRect(rect);
    // Only the frame's width and height are used, never its origin. With a frame of 800 × 600, a
    // rect at x 700 with width 150 ends at 850 and fails. Any negative x or y also fails.
    if (!(rect.x >= 0 && rect.y >= 0 && rect.x + rect.width <= frame.width &&
          rect.y + rect.height <= frame.height)) {
        fail(Code::invalidGeometry);
    }
}

}  // namespace

void PulledWindowChrome::toJson(JsonObjectWriter& out) const {
    out.write("closeButton", closeButton);
    out.write("minimizeButton", minimizeButton);
    out.write("zoomButton", zoomButton);
    out.write("titleBarDragRegions", titleBarDragRegions);
}

// An absent button stays empty. The drag region array is required, and requiredArray bounds it by
// maximumDragRegionCount while decoding.
PulledWindowChrome PulledWindowChrome::fromJson(const JsonObjectReader& in) {
    return {.closeButton = in.optional<ClientAppSwitcherRect>("closeButton"),
            .minimizeButton = in.optional<ClientAppSwitcherRect>("minimizeButton"),
            .zoomButton = in.optional<ClientAppSwitcherRect>("zoomButton"),
            .titleBarDragRegions =
                in.requiredArray<ClientAppSwitcherRect>("titleBarDragRegions", maximumDragRegionCount)};
}

void PulledWindowChildSurface::toJson(JsonObjectWriter& out) const {
    out.write("windowIdentifier", windowIdentifier);
    out.write("frame", frame);
    out.write("inputBounds", inputBounds);
}

PulledWindowChildSurface PulledWindowChildSurface::fromJson(const JsonObjectReader& in) {
    return {.windowIdentifier = in.required<std::uint32_t>("windowIdentifier"),
            .frame = in.required<ClientAppSwitcherRect>("frame"),
            .inputBounds = in.optional<ClientAppSwitcherRect>("inputBounds")};
}

// The checks run in a fixed order and the first broken rule throws. A descriptor with several
// faults therefore reports only the first one, such as invalidWindowIdentifier before
// invalidGeometry.
void PulledWindowDescriptor::validate() const {
    if (windowIdentifier == 0) {
        fail(Code::invalidWindowIdentifier);
    }
    // The display identifier is optional. When present, it must pass ProtocolWireValidation's peer
    // identifier rule.
    if (displayIdentifier) {
        ProtocolWireValidation::validatePeerIdentifier(*displayIdentifier);
    }
    // An application identifier equal to a default-constructed UUID counts as missing.
    if (applicationIdentifier == UUID{}) {
        fail(Code::invalidState);
    }
    // The title is bounded in UTF-8 bytes, not characters. The pixel sizes must be at least 1, so
    // zero or negative values decoded from JSON fail here.
    if (title.size() > static_cast<std::size_t>(ProtocolLimits::maximumDiagnosticUTF8ByteCount) ||
        pixelWidth < 1 || pixelWidth > ProtocolLimits::maximumDisplayDimension || pixelHeight < 1 ||
        pixelHeight > ProtocolLimits::maximumDisplayDimension) {
        fail(Code::invalidState);
    }
    validateRect(frame);
    if (inputBounds) {
        validateInside(*inputBounds, frame);
    }
    // fromJson already bounds both arrays while decoding, but this check also covers descriptors
    // assembled in code before they are encoded.
    if (chrome.titleBarDragRegions.size() > PulledWindowChrome::maximumDragRegionCount ||
        childSurfaces.size() > maximumChildSurfaceCount) {
        fail(Code::collectionLimitExceeded);
    }
    // Pointers to the three optional buttons let one loop check whichever buttons are present
    // against the window's size.
    for (const auto* button : {&chrome.closeButton, &chrome.minimizeButton, &chrome.zoomButton}) {
        if (*button) {
            validateInside(**button, frame);
        }
    }
    for (const auto& region : chrome.titleBarDragRegions) {
        validateInside(region, frame);
    }
    // The set starts with the parent's identifier, so a child that reuses it fails as a duplicate.
    // For example, a parent 7 with children 8 and 7 fails at the second child, and so do children
    // 8 and 8.
    std::unordered_set<std::uint32_t> used{windowIdentifier};
    for (const auto& child : childSurfaces) {
        if (child.windowIdentifier == 0) {
            fail(Code::invalidWindowIdentifier);
        }
        // A child's frame only needs to be well formed. Its input bounds must lie inside its own
        // frame, not the parent's.
        validateRect(child.frame);
        if (child.inputBounds) {
            validateInside(*child.inputBounds, child.frame);
        }
        // The duplicate test comes after the geometry checks, so a child with both a repeated
        // identifier and bad geometry reports invalidGeometry.
        if (!used.insert(child.windowIdentifier).second) {
            fail(Code::duplicateIdentifier);
        }
    }
}

void PulledWindowDescriptor::toJson(JsonObjectWriter& out) const {
    out.write("windowIdentifier", windowIdentifier);
    out.write("applicationIdentifier", applicationIdentifier);
    out.write("displayIdentifier", displayIdentifier);
    out.write("title", title);
    out.write("frame", frame);
    out.write("inputBounds", inputBounds);
    out.write("pixelWidth", pixelWidth);
    out.write("pixelHeight", pixelHeight);
    out.write("chrome", chrome);
    out.write("childSurfaces", childSurfaces);
    out.write("isFocused", isFocused);
}

PulledWindowDescriptor PulledWindowDescriptor::fromJson(const JsonObjectReader& in) {
    return {.windowIdentifier = in.required<std::uint32_t>("windowIdentifier"),
            .applicationIdentifier = in.required<UUID>("applicationIdentifier"),
            .displayIdentifier = in.optional<std::string>("displayIdentifier"),
            .title = in.required<std::string>("title"),
            .frame = in.required<ClientAppSwitcherRect>("frame"),
            .inputBounds = in.optional<ClientAppSwitcherRect>("inputBounds"),
            .pixelWidth = in.required<std::int64_t>("pixelWidth"),
            .pixelHeight = in.required<std::int64_t>("pixelHeight"),
            .chrome = in.required<PulledWindowChrome>("chrome"),
            .childSurfaces =
                in.requiredArray<PulledWindowChildSurface>("childSurfaces", maximumChildSurfaceCount),
            .isFocused = in.required<bool>("isFocused")};
}

void PulledWindowState::Change::toJson(JsonValueWriter& out) const {
    // An upsert writes the whole descriptor under "window". Any other alternative is treated as
    // Remove and writes only the identifier.
    if (const auto* upsert = std::get_if<Upsert>(&value)) {
        out.writeTaggedUnion("upsert").write("window", upsert->window);
    } else {
        out.writeTaggedUnion("remove").write("windowIdentifier", std::get<Remove>(value).windowIdentifier);
    }
}

// Maps the tag index back to a case, and any index other than 0 becomes a remove. The decoded
// descriptor is not validated here.
PulledWindowState::Change PulledWindowState::Change::fromJson(const JsonValue& in) {
    const TaggedCase tagged = readTaggedCase(in, changeCaseNames);
    if (tagged.index == 0) {
        return upsert(tagged.values.required<PulledWindowDescriptor>("window"));
    }
    return remove(tagged.values.required<std::uint32_t>("windowIdentifier"));
}

void PulledWindowState::validate() const {
    // The generation rule runs first, so a bad generation is reported even when the change is also
    // bad.
    PulledWindowRules::validateGeneration(generation);
    if (const auto* upsert = std::get_if<Change::Upsert>(&change.value)) {
        upsert->window.validate();
    } else if (std::get<Change::Remove>(change.value).windowIdentifier == 0) {
        fail(Code::invalidWindowIdentifier);
    }
}

void PulledWindowState::toJson(JsonObjectWriter& out) const {
    out.write("generation", generation);
    out.write("change", change);
}

// Only reads the fields; callers must still run validate.
PulledWindowState PulledWindowState::fromJson(const JsonObjectReader& in) {
    return {.generation = in.required<std::uint64_t>("generation"), .change = in.required<Change>("change")};
}

}  // namespace olvista::control_message
