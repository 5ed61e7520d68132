#pragma once

#include <optional>
#include <string>

#include "olvista/core/Date.hpp"
#include "olvista/core/JsonCoding.hpp"

namespace kestrand {

// One client's use of locked access: who, when it authenticated and left, and whether someone used
// the host's own keyboard or pointer meanwhile.
struct LockedHostAccessRecord {
    // The name shown for a client that no credential of the provision names.
    static constexpr const char* unknownClientName = "Paired Device";

    std::string clientIdentifier;
    std::string clientName;
    olvista::Date authenticatedAt;
    std::optional<olvista::Date> disconnectedAt;  // absent while the session lasts
    bool detectedPhysicalInput = false;

    bool operator==(const LockedHostAccessRecord&) const = default;

    void toJson(olvista::JsonObjectWriter& out) const {
        out.write("clientIdentifier", clientIdentifier);
        out.write("clientName", clientName);
        out.write("authenticatedAt", authenticatedAt);
        out.write("disconnectedAt", disconnectedAt);
        out.write("detectedPhysicalInput", detectedPhysicalInput);
    }
    static LockedHostAccessRecord fromJson(const olvista::JsonObjectReader& in) {
        return LockedHostAccessRecord{
            .clientIdentifier = in.required<std::string>("clientIdentifier"),
            .clientName = in.required<std::string>("clientName"),
            .authenticatedAt = in.required<olvista::Date>("authenticatedAt"),
            .disconnectedAt = in.optional<olvista::Date>("disconnectedAt"),
            .detectedPhysicalInput = in.required<bool>("detectedPhysicalInput"),
        };
    }
};

}  // namespace kestrand
