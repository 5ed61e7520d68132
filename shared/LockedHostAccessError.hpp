#pragma once

#include <string>
#include <utility>

#include "olvista/core/Error.hpp"

namespace kestrand {

// The errors of locked access that a user gets to read: every failed reply between the desktop
// application, the host service and the login-window agent carries one of these texts.
struct LockedHostAccessError : olvista::Error {
    enum class Code {
        serviceRejected,     // with a message
        captureUnavailable,  // with a message
        invalidProvision,
        unauthorizedPeer,
        payloadTooLarge,
        daemonUnavailable,
        daemonTimedOut,
        loginWindowAgentUnavailable,
        keyRemovalNeedsApproval,
        keyRemovalNeedsHostService,
        keyRemovalNoResponse,
        changeInProgress,
    };

    explicit LockedHostAccessError(Code code, std::string message = {})
        : olvista::Error(describe(code, message)), code(code), message(std::move(message)) {}

    static LockedHostAccessError serviceRejected(std::string message) {
        return LockedHostAccessError(Code::serviceRejected, std::move(message));
    }
    static LockedHostAccessError captureUnavailable(std::string message) {
        return LockedHostAccessError(Code::captureUnavailable, std::move(message));
    }

    // The message is appended unchanged to the two cases that carry one and ignored otherwise.
    static std::string describe(Code code, const std::string& message);

    bool operator==(const LockedHostAccessError& other) const {
        return code == other.code && message == other.message;
    }

    Code code;
    std::string message;
};

}  // namespace kestrand
