/*
 * Builds the user-facing text for each locked-access error code. The constructor passes this text
 * to the base error, so the message is fixed when the error is made. Only serviceRejected and
 * captureUnavailable put the caller's message after a prefix; every other code returns a fixed
 * sentence and ignores the message.
 */
#include "shared/LockedHostAccessError.hpp"

namespace kestrand {

std::string LockedHostAccessError::describe(Code code, const std::string& message) {
    switch (code) {
        case Code::serviceRejected:
            return "Locked-access setup failed: " + message;
        case Code::captureUnavailable:
            return "Lock-screen capture failed: " + message;
        case Code::invalidProvision:
            return "The locked-access configuration is invalid.";
        case Code::unauthorizedPeer:
            return "The locked-access service rejected an unauthorized process.";
        case Code::payloadTooLarge:
            return "The locked-access service rejected an oversized message.";
        case Code::daemonUnavailable:
            return "The locked-access host service is unavailable.";
        case Code::daemonTimedOut:
            return "The locked-access host service didn\u2019t respond.";
        case Code::loginWindowAgentUnavailable:
            return "The login-window capture agent is unavailable.";
        case Code::keyRemovalNeedsApproval:
            // Adjacent string literals are joined by the compiler, so the settings path reads as
            // one sentence with " > " between its parts.
            return "Brivon can\u2019t delete the Zadivi Doziro key until you allow Brivon in System Settings "
                   "> "
                   "General > Login Items & Extensions.";
        case Code::keyRemovalNeedsHostService:
            return "Brivon can\u2019t delete the Zadivi Doziro key because the locked-access host service "
                   "isn\u2019t running.";
        case Code::keyRemovalNoResponse:
            return "Brivon couldn\u2019t delete the Zadivi Doziro key because the locked-access host service "
                   "didn\u2019t respond.";
        case Code::changeInProgress:
            return "Zadivi Doziro is still being changed. Try again when it finishes.";
    }
    // Reached only when code holds a value outside the listed enumerators, such as one cast from
    // an integer, because every listed case returns first.
    return "locked access failed";
}

}  // namespace kestrand
