/*
 * Checks PowerAssertion against a fake backend that records every call it gets. One holder is
 * acquired once however many times acquire() is called. Release or destruction gives back both the
 * activity and the IO assertion. The holder counts as active when either of the two is granted,
 * and an acquire that got nothing is tried again by the next one.
 */
#include <gtest/gtest.h>

#include "shared/PowerAssertion.hpp"
#include "tests/fakes/FakePowerBackend.hpp"

namespace kestrand {
namespace {

using Call = fakes::FakePowerBackend::Call;

// The second acquire adds no calls and leaves the recorded name at "first". The one release adds
// exactly two calls, for four in all, and leaves nothing held.
TEST(PowerAssertionTest, TwoAcquisitionsHoldOnceAndOneReleaseGivesBothBack) {
    fakes::FakePowerBackend backend;
    PowerAssertion assertion(PowerAssertion::Scope::system, backend);
    assertion.acquire("first");
    assertion.acquire("second");
    EXPECT_TRUE(assertion.isActive());
    EXPECT_EQ(backend.calls, (std::vector<Call>{{"beginActivity", "first", 0xFFFFFF},
                                                {"createAssertion", "PreventUserIdleSystemSleep", 255}}));
    EXPECT_EQ(backend.lastName, "first");
    assertion.release();
    EXPECT_FALSE(assertion.isActive());
    EXPECT_EQ(backend.held, 0);
    EXPECT_EQ(backend.activities, 0);
    EXPECT_EQ(backend.calls.size(), 4u);
}

// A release with nothing acquired must not reach the backend at all.
TEST(PowerAssertionTest, ReleaseWithoutAcquireCallsNothing) {
    fakes::FakePowerBackend backend;
    PowerAssertion assertion(PowerAssertion::Scope::display, backend);
    assertion.release();
    EXPECT_TRUE(backend.calls.empty());
}

TEST(PowerAssertionTest, ReacquiringTakesANewIdentifier) {
    fakes::FakePowerBackend backend;
    PowerAssertion assertion(PowerAssertion::Scope::display, backend);
    assertion.acquire("a");
    // The identifier is kept so that a reacquire can be shown to take a fresh one from the
    // backend, not the one released.
    const auto first = assertion.assertionID();
    assertion.release();
    EXPECT_EQ(assertion.assertionID(), 0u);
    assertion.acquire("a");
    EXPECT_NE(assertion.assertionID(), first);
    // calls[0] and calls[1] are still the first acquire's calls. The display scope asks for the
    // display assertion, and its beginActivity options differ from the system scope's.
    EXPECT_EQ(backend.calls[0], (Call{"beginActivity", "a", 0xFFFFFF | (std::uint64_t{1} << 40)}));
    EXPECT_EQ(backend.calls[1], (Call{"createAssertion", "PreventUserIdleDisplaySleep", 255}));
}

TEST(PowerAssertionTest, EitherMeansAloneMakesItActive) {
    // Each row is whether the backend grants IO assertions, whether it grants activities, and the
    // isActive() expected after one acquire.
    struct Case {
        bool assertions;
        bool activities;
        bool active;
    };
    for (const auto& [assertions, activities, active] :
         {Case{false, true, true}, Case{true, false, true}, Case{false, false, false}}) {
        fakes::FakePowerBackend backend;
        backend.grantsAssertions = assertions;
        backend.grantsActivities = activities;
        PowerAssertion assertion(PowerAssertion::Scope::system, backend);
        assertion.acquire("r");
        EXPECT_EQ(assertion.isActive(), active);
        assertion.release();
        EXPECT_EQ(backend.held, 0);
        EXPECT_EQ(backend.activities, 0);
        // When no IO assertion was granted, release must not try to give one back.
        if (!assertions) {
            for (const auto& call : backend.calls) {
                EXPECT_NE(call.operation, "releaseAssertion");
            }
        }
    }
}

TEST(PowerAssertionTest, FailedAcquireIsRetriedByTheNextOne) {
    fakes::FakePowerBackend backend;
    backend.grantsAssertions = false;
    backend.grantsActivities = false;
    PowerAssertion assertion(PowerAssertion::Scope::system, backend);
    // This acquire gets nothing from the backend, so the next acquire must call it again rather
    // than treat the holder as taken.
    assertion.acquire("r");
    backend.grantsAssertions = true;
    assertion.acquire("r");
    EXPECT_TRUE(assertion.isActive());
    EXPECT_TRUE(assertion.hasIOAssertion());
}

TEST(PowerAssertionTest, DestructionGivesBackWhatIsHeld) {
    fakes::FakePowerBackend backend;
    {
        PowerAssertion assertion(PowerAssertion::Scope::system, backend);
        // The scope ends with the assertion still held, so only the destructor can give it back.
        assertion.acquire("r");
    }
    EXPECT_EQ(backend.held, 0);
    EXPECT_EQ(backend.activities, 0);
}

}  // namespace
}  // namespace kestrand
