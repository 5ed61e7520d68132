/*
 * Tests for PeerRoundTripProbeState, which allows one outstanding probe at a time. A new probe may
 * start only once the interval has passed since the last start. A matching completion returns the
 * elapsed time. Every refused call must leave the state equal to a copy taken beforehand.
 */
#include <gtest/gtest.h>

#include "olvista/core/PeerRoundTripProbeState.hpp"

namespace olvista {
namespace {

// Times are in nanoseconds, so this is one millisecond.
constexpr std::uint64_t millisecond = 1'000'000;

TEST(PeerRoundTripProbeStateTest, MeasuresOneProbeAtATime) {
    PeerRoundTripProbeState state(1000 * millisecond);
    EXPECT_TRUE(state.beginProbe(7, 10'000 * millisecond));
    // Only 500 ms have passed since the start at 10,000 ms, which is under the 1,000 ms interval,
    // so the start is refused and probe 7 stays outstanding.
    EXPECT_FALSE(state.beginProbe(8, 10'500 * millisecond));
    EXPECT_EQ(state.outstandingProbeIdentifier, 7u);
    // The round trip is 10,250 − 10,000 = 250 ms, and completing clears the outstanding
    // identifier.
    EXPECT_EQ(state.completeProbe(7, 10'250 * millisecond), 250 * millisecond);
    EXPECT_EQ(state.completeProbe(7, 10'300 * millisecond), std::nullopt);
    EXPECT_EQ(state.outstandingProbeIdentifier, std::nullopt);
    // The start time of the probe is kept, not its completion time.
    EXPECT_EQ(state.lastProbeNanoseconds, 10'000 * millisecond);
}

TEST(PeerRoundTripProbeStateTest, RefusalsChangeNothing) {
    PeerRoundTripProbeState state(1000 * millisecond);
    state.beginProbe(7, 10'000 * millisecond);
    const PeerRoundTripProbeState before = state;
    EXPECT_FALSE(state.beginProbe(8, 9'000 * millisecond));                 // before the last probe
    EXPECT_EQ(state.completeProbe(8, 10'100 * millisecond), std::nullopt);  // another identifier
    EXPECT_EQ(state.completeProbe(7, 9'999 * millisecond), std::nullopt);   // earlier than the probe
    // Abandoning an identifier that is not outstanding is a no-op.
    state.abandonProbe(8);
    EXPECT_EQ(state, before);
}

TEST(PeerRoundTripProbeStateTest, ANewProbeReplacesTheOutstandingOne) {
    PeerRoundTripProbeState state(1000 * millisecond);
    state.beginProbe(7, 0);
    // Exactly one interval after the last start (0 → 1,000 ms) is enough.
    EXPECT_TRUE(state.beginProbe(8, 1000 * millisecond));
    EXPECT_EQ(state.completeProbe(7, 1100 * millisecond), std::nullopt);
    EXPECT_EQ(state.completeProbe(8, 1100 * millisecond), 100 * millisecond);
}

TEST(PeerRoundTripProbeStateTest, AbandonAndReset) {
    PeerRoundTripProbeState state(1000 * millisecond);
    state.beginProbe(7, 0);
    state.abandonProbe(7);
    EXPECT_EQ(state.outstandingProbeIdentifier, std::nullopt);
    EXPECT_FALSE(
        state.beginProbe(9, 10 * millisecond));  // the interval still counts from the abandoned probe
    // Reset also forgets the last start time, which is why the same start now succeeds.
    state.reset();
    EXPECT_EQ(state, PeerRoundTripProbeState(1000 * millisecond));
    EXPECT_TRUE(state.beginProbe(9, 10 * millisecond));
}

TEST(PeerRoundTripProbeStateTest, ZeroIntervalStopsTheProgram) {
    EXPECT_DEATH(PeerRoundTripProbeState(0), "interval");
}

}  // namespace
}  // namespace olvista
