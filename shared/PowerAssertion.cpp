/*
 * Drives the two sleep-preventing holds through the backend. Acquire begins an activity and then
 * creates an assertion, keeping whichever the backend grants. Release gives back both and resets
 * every field, so a later acquire starts from nothing.
 */
#include "shared/PowerAssertion.hpp"

namespace kestrand {

std::string_view PowerAssertion::assertionType(Scope scope) noexcept {
    return scope == Scope::system ? systemAssertionType : displayAssertionType;
}

std::uint64_t PowerAssertion::activityOptions(Scope scope) noexcept {
    // Display scope adds the idle-display-sleep bit to the user-initiated options, giving 0xFFFFFF
    // | (1 << 40); system scope uses 0xFFFFFF alone.
    return scope == Scope::system ? userInitiatedActivityOptions
                                  : (userInitiatedActivityOptions | idleDisplaySleepDisabledOption);
}

PowerAssertion::~PowerAssertion() {
    if (hasIOAssertion_) {
        backend_.releaseAssertion(assertionID_);
    }
    if (processActivity_) {
        backend_.endActivity(*processActivity_);
    }
}

void PowerAssertion::acquire(std::string_view reason) {
    if (isActive_) {
        return;
    }
    processActivity_ = backend_.beginActivity(activityOptions(scope_), reason);
    if (const auto identifier =
            backend_.createAssertion(assertionType(scope_), platform::PowerBackend::assertionOn, reason)) {
        assertionID_ = *identifier;
        hasIOAssertion_ = true;
    }
    // When the backend refuses both, the object stays inactive, so the next acquire does not
    // return early and asks again.
    isActive_ = processActivity_.has_value() || hasIOAssertion_;
}

void PowerAssertion::release() {
    if (!isActive_) {
        return;
    }
    if (hasIOAssertion_) {
        backend_.releaseAssertion(assertionID_);
    }
    // Cleared even when no assertion was held, so assertionID() reads 0 after any release.
    assertionID_ = 0;
    hasIOAssertion_ = false;
    if (processActivity_) {
        backend_.endActivity(*processActivity_);
        processActivity_.reset();
    }
    isActive_ = false;
}

}  // namespace kestrand
