/*
 * Holds the status the host service returns to the desktop application, coded as JSON through
 * toJson and fromJson. The five booleans are required when read. The two access records, the last
 * error text, the helper date and the peer-to-peer stop flag are optional, so an absent one reads
 * as empty rather than failing. Each access record uses LockedHostAccessRecord's own coding, which
 * requires all of its members except the disconnect date.
 */
#pragma once

#include <optional>
#include <string>

#include "olvista/core/Date.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "shared/LockedHostAccessRecord.hpp"

namespace kestrand {

// The host service's answer to the desktop application's status call.
struct LockedHostDaemonStatus {
    bool isProvisioned = false;
    // Unlike the other flags this defaults to true, so a status built in code without setting it
    // reports an active session.
    bool isAquaSessionActive = true;
    bool isLoginWindowAgentConnected = false;
    bool isListening = false;
    bool hasAuthenticatedClient = false;
    std::optional<LockedHostAccessRecord> activeConnection;
    std::optional<LockedHostAccessRecord> lastConnection;
    std::optional<std::string> lastError;
    std::optional<olvista::Date> helperExecutableModificationDate;
    std::optional<bool> stoppedByPeerToPeerViolation;  // the host service always fills it

    bool operator==(const LockedHostDaemonStatus&) const = default;

    void toJson(olvista::JsonObjectWriter& out) const {
        out.write("isProvisioned", isProvisioned);
        out.write("isAquaSessionActive", isAquaSessionActive);
        out.write("isLoginWindowAgentConnected", isLoginWindowAgentConnected);
        out.write("isListening", isListening);
        out.write("hasAuthenticatedClient", hasAuthenticatedClient);
        out.write("activeConnection", activeConnection);
        out.write("lastConnection", lastConnection);
        out.write("lastError", lastError);
        out.write("helperExecutableModificationDate", helperExecutableModificationDate);
        out.write("stoppedByPeerToPeerViolation", stoppedByPeerToPeerViolation);
    }
    // Reading stops at the first missing required flag. An absent optional member gives
    // std::nullopt, so a status without stoppedByPeerToPeerViolation or without either record
    // still reads.
    static LockedHostDaemonStatus fromJson(const olvista::JsonObjectReader& in) {
        return LockedHostDaemonStatus{
            .isProvisioned = in.required<bool>("isProvisioned"),
            .isAquaSessionActive = in.required<bool>("isAquaSessionActive"),
            .isLoginWindowAgentConnected = in.required<bool>("isLoginWindowAgentConnected"),
            .isListening = in.required<bool>("isListening"),
            .hasAuthenticatedClient = in.required<bool>("hasAuthenticatedClient"),
            .activeConnection = in.optional<LockedHostAccessRecord>("activeConnection"),
            .lastConnection = in.optional<LockedHostAccessRecord>("lastConnection"),
            .lastError = in.optional<std::string>("lastError"),
            .helperExecutableModificationDate =
                in.optional<olvista::Date>("helperExecutableModificationDate"),
            .stoppedByPeerToPeerViolation = in.optional<bool>("stoppedByPeerToPeerViolation"),
        };
    }
};

}  // namespace kestrand
