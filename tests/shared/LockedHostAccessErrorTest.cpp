/*
 * Checks that each locked-host access error case produces its fixed user-facing text from what(),
 * and that equality compares both the case and any attached message. Errors built with the
 * serviceRejected and captureUnavailable factories put a fixed label in front of the caller's
 * detail. Errors built from a bare code carry fixed text only.
 */
#include <gtest/gtest.h>

#include "shared/LockedHostAccessError.hpp"

namespace kestrand {
namespace {

using Code = LockedHostAccessError::Code;

// Each pair holds an error and the exact string what() must return. Several texts use the
// typographic apostrophe U+2019, so a plain apostrophe in the expected text would fail the
// comparison.
TEST(LockedHostAccessErrorTest, EveryCaseDescribesItselfWithItsFixedText) {
    const std::vector<std::pair<LockedHostAccessError, std::string>> cases = {
        {LockedHostAccessError::serviceRejected("Disconnect before changing the QUIC identity"),
         "Locked-access setup failed: Disconnect before changing the QUIC identity"},
        {LockedHostAccessError::captureUnavailable("no display"), "Lock-screen capture failed: no display"},
        {LockedHostAccessError(Code::invalidProvision), "The locked-access configuration is invalid."},
        {LockedHostAccessError(Code::unauthorizedPeer),
         "The locked-access service rejected an unauthorized process."},
        {LockedHostAccessError(Code::payloadTooLarge),
         "The locked-access service rejected an oversized message."},
        {LockedHostAccessError(Code::daemonUnavailable), "The locked-access host service is unavailable."},
        {LockedHostAccessError(Code::daemonTimedOut), "The locked-access host service didn\u2019t respond."},
        {LockedHostAccessError(Code::loginWindowAgentUnavailable),
         "The login-window capture agent is unavailable."},
        {LockedHostAccessError(Code::keyRemovalNeedsApproval),
         "Brivon can\u2019t delete the Zadivi Doziro key until you allow Brivon in System Settings > General "
         "> "
         "Login Items & Extensions."},
        {LockedHostAccessError(Code::keyRemovalNeedsHostService),
         "Brivon can\u2019t delete the Zadivi Doziro key because the locked-access host service isn\u2019t "
         "running."},
        {LockedHostAccessError(Code::keyRemovalNoResponse),
         "Brivon couldn\u2019t delete the Zadivi Doziro key because the locked-access host service "
         "didn\u2019t "
         "respond."},
        {LockedHostAccessError(Code::changeInProgress),
         "Zadivi Doziro is still being changed. Try again when it finishes."},
    };
    // Structured bindings give each error and its expected text; what() is compared as a string,
    // so any difference in spacing or punctuation fails that case.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.what(), text);
    }
}

TEST(LockedHostAccessErrorTest, EqualityNeedsTheSameCaseAndMessage) {
    EXPECT_EQ(LockedHostAccessError::captureUnavailable("a"), LockedHostAccessError::captureUnavailable("a"));
    // The same case with a different message compares unequal, so the message takes part in
    // equality.
    EXPECT_FALSE(LockedHostAccessError::captureUnavailable("a") ==
                 LockedHostAccessError::captureUnavailable("b"));
    // The same message under a different case is also unequal, so the case is compared as well.
    EXPECT_FALSE(LockedHostAccessError::serviceRejected("a") ==
                 LockedHostAccessError::captureUnavailable("a"));
}

}  // namespace
}  // namespace kestrand
