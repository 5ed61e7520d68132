#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/power/LogindPowerBackend.hpp"

namespace platform {
namespace {

// Without a login manager (build machines, containers) acquisition fails quietly; with one, the
// inhibitor is held until released. Either way nothing throws and release is safe.
TEST(LogindPowerBackendTest, AssertionIsGrantedOrQuietlyRefused) {
    LogindPowerBackend backend;
    const auto identifier = backend.createAssertion("PreventUserIdleSystemSleep", PowerBackend::assertionOn,
                                                    "Brivon is available at the Mac login window");
    if (identifier) {
        backend.releaseAssertion(*identifier);
    }
    backend.releaseAssertion(12345);  // unknown: ignored
    SUCCEED();
}

TEST(LogindPowerBackendTest, NoActivityMechanismForTheWholeMachine) {
    LogindPowerBackend backend;
    EXPECT_FALSE(backend.beginActivity(0xFFFFFF, "r").has_value());
    EXPECT_FALSE(backend.createAssertion("PreventUserIdleSystemSleep", 0, "level off").has_value());
}

}  // namespace
}  // namespace platform
