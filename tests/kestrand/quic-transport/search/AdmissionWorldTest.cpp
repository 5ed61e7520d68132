// What the world does around the host's admission that the search's verdicts lean on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kestrand/quic-transport/search/AdmissionWorld.hpp"

namespace kestrand::search {
namespace {

using namespace std::chrono_literals;

// An owner 20 ms away whose own eight wrong requests, sent before its try, shut its address's door
// for the whole try: the host turns away every attempt before its handshake.
Scenario shutOut(TurnAway turnAway) {
    Scenario scenario;
    scenario.seed = 3;
    scenario.owner.oneWay = 20ms;
    scenario.owner.ownWrongRequests = 8;
    scenario.turnAway = turnAway;
    return scenario;
}

TEST(AdmissionWorldTest, ATurnedAwayClientToldSoTriesAgain200MillisecondsAfterItHearsIt) {
    const auto outcome = runScenario(shutOut(TurnAway::close), PopulationsPresent::none);
    ASSERT_EQ(outcome.tries.size(), 1u);
    const auto& attempt = outcome.tries[0];
    EXPECT_FALSE(attempt.admittedAfter);
    EXPECT_TRUE(attempt.doorShut);
    // Every 240 ms over its 10 s (its Initial's way there, the close's way back and the pause), the
    // last one's close in before the try's end.
    EXPECT_EQ(attempt.attempts, 42);
    EXPECT_EQ(attempt.turnedAway, 42);
    EXPECT_EQ(attempt.failures, std::vector<std::string>(42, "refused"));
    EXPECT_EQ(outcome.failuresAtTheOwnersAddress, 8u);
}

TEST(AdmissionWorldTest, ATurnedAwayClientToldNothingSendsItsInitialAgainAtItsProbeTimeouts) {
    const auto outcome = runScenario(shutOut(TurnAway::silent), PopulationsPresent::none);
    ASSERT_EQ(outcome.tries.size(), 1u);
    const auto& attempt = outcome.tries[0];
    EXPECT_FALSE(attempt.admittedAfter);
    // One attempt: its Initial at 0, 1, 3 and 7 s, each turned away again; the next would come after
    // the 10 s the client gives an unanswered attempt, when the try is over too.
    EXPECT_EQ(attempt.attempts, 1);
    EXPECT_EQ(attempt.turnedAway, 4);
    EXPECT_TRUE(attempt.failures.empty());
}

}  // namespace
}  // namespace kestrand::search
