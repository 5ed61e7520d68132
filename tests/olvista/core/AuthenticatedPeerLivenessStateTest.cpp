/*
 * Exercises the peer liveness state and its two transport policies. Authentication starts the
 * inactivity clock, and evaluate then answers none, a probe carrying the caller's identifier, or a
 * time-out once the probe deadline passes. Inbound activity, suspension, resumption with a grace
 * period and reset clear or restart that cycle. Fixed scenarios pin down the timings, saturation
 * at the end of the clock and the configuration checks, and a seeded random walk checks the
 * invariants after every event.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <sstream>

#include "olvista/core/AuthenticatedPeerLivenessState.hpp"

namespace olvista {
namespace {

using Action = PeerLivenessAction;

// Nanoseconds in a second; every time here is in nanoseconds.
constexpr std::uint64_t second = 1'000'000'000;
// The last instant of the clock, for the saturation cases.
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

// Inactivity 3 s, probe deadline 12 s, minimum interval 1 s, no grace unless given.
PeerLivenessConfiguration configuration(std::uint64_t grace = 0) {
    return PeerLivenessConfiguration(3 * second, 12 * second, 1 * second, grace);
}

// Seconds to nanoseconds, truncated: at(2.9) is 2,900,000,000.
std::uint64_t at(double seconds) {
    return static_cast<std::uint64_t>(seconds * 1e9);
}

TEST(AuthenticatedPeerLivenessStateTest, ProbesAfterInactivityAndTimesOutAtTheDeadline) {
    const auto config = configuration();
    AuthenticatedPeerLivenessState state;
    state.authenticated(0);
    // Only 2.9 s of silence, so the 3 s inactivity period is not over yet.
    EXPECT_EQ(state.evaluate(at(2.9), 1, config), Action::none());
    EXPECT_EQ(state.evaluate(at(3.0), 1, config), Action::sendProbe(1));
    // The deadline is the probe time plus 12 s: 3 + 12 = 15.
    EXPECT_EQ(state.probeDeadlineNanoseconds, at(15.0));
    EXPECT_TRUE(state.acceptsPong(1));
    EXPECT_FALSE(state.acceptsPong(2));

    // Half a second after probe 1 is inside the 1 s minimum interval, so there is no second probe
    // yet.
    EXPECT_EQ(state.evaluate(at(3.5), 2, config), Action::none());
    EXPECT_EQ(state.evaluate(at(4.0), 2, config), Action::sendProbe(2));
    // Probe 2 leaves the deadline set by probe 1 in place, and only the newest identifier's pong
    // is accepted.
    EXPECT_EQ(state.probeDeadlineNanoseconds, at(15.0));
    EXPECT_TRUE(state.acceptsPong(2));
    EXPECT_FALSE(state.acceptsPong(1));
    // From the deadline on, every evaluation reports the time-out.
    EXPECT_EQ(state.evaluate(at(15.0), 3, config), Action::timedOut());
    EXPECT_EQ(state.evaluate(at(16.0), 4, config), Action::timedOut());
}

TEST(AuthenticatedPeerLivenessStateTest, InboundActivityClearsTheProbe) {
    const auto config = configuration();
    AuthenticatedPeerLivenessState state;
    state.authenticated(0);
    state.evaluate(at(3.0), 1, config);
    state.recordAuthenticatedInbound(at(5.0));
    EXPECT_EQ(state.outstandingProbeIdentifier, std::nullopt);
    EXPECT_EQ(state.probeDeadlineNanoseconds, std::nullopt);
    // The last probe time survives, so the minimum interval still counts from it; only the
    // outstanding probe and its deadline go.
    EXPECT_EQ(state.lastProbeNanoseconds, at(3.0));
    EXPECT_FALSE(state.acceptsPong(1));
    // Silence now counts from the inbound at 5 s, so the next probe is due at 5 + 3 = 8 s.
    EXPECT_EQ(state.evaluate(at(7.9), 2, config), Action::none());
    EXPECT_EQ(state.evaluate(at(8.0), 2, config), Action::sendProbe(2));

    state.recordAuthenticatedInbound(at(9.0));
    state.recordAuthenticatedInbound(at(2.0));  // older than the last activity: ignored
    EXPECT_EQ(state.lastInboundActivityNanoseconds, at(9.0));
}

TEST(AuthenticatedPeerLivenessStateTest, ResumeGrantsAGracePeriod) {
    const auto config = configuration(2 * second);
    AuthenticatedPeerLivenessState state;
    state.authenticated(0);
    state.suspend();
    // Resuming at 100 s with 2 s of grace means nothing happens until 102 s. Then the grace
    // deadline is used up and inbound activity is set to that moment, so the next probe comes 3 s
    // later, at 105 s.
    state.resume(at(100), config);
    EXPECT_EQ(state.evaluate(at(101), 1, config), Action::none());
    EXPECT_EQ(state.evaluate(at(102), 1, config), Action::none());
    EXPECT_EQ(state.foregroundGraceDeadlineNanoseconds, std::nullopt);
    EXPECT_EQ(state.lastInboundActivityNanoseconds, at(102));
    EXPECT_EQ(state.evaluate(at(104.9), 1, config), Action::none());
    EXPECT_EQ(state.evaluate(at(105), 1, config), Action::sendProbe(1));
}

TEST(AuthenticatedPeerLivenessStateTest, ZeroGraceStillSetsAGraceDeadline) {
    const auto config = configuration(0);
    AuthenticatedPeerLivenessState state;
    // There is no authentication first: resume alone sets the deadline, here equal to the resume
    // time, and the first evaluation at that time consumes it.
    state.resume(at(10), config);
    EXPECT_EQ(state.foregroundGraceDeadlineNanoseconds, at(10));
    EXPECT_EQ(state.evaluate(at(10), 1, config), Action::none());
    EXPECT_EQ(state.foregroundGraceDeadlineNanoseconds, std::nullopt);
}

TEST(AuthenticatedPeerLivenessStateTest, SuspendedStateStaysQuiet) {
    const auto config = configuration();
    AuthenticatedPeerLivenessState state;
    state.authenticated(0);
    state.evaluate(at(3), 1, config);
    state.suspend();
    EXPECT_EQ(state.outstandingProbeIdentifier, std::nullopt);
    EXPECT_EQ(state.lastInboundActivityNanoseconds, 0u);
    EXPECT_EQ(state.lastProbeNanoseconds, at(3));
    // While suspended, no time, not even the end of the clock, brings a probe or a time-out, and
    // inbound activity is not recorded either.
    for (const std::uint64_t now : {at(3), at(20), largest}) {
        EXPECT_EQ(state.evaluate(now, 2, config), Action::none());
    }
    state.recordAuthenticatedInbound(at(30));
    EXPECT_EQ(state.lastInboundActivityNanoseconds, 0u);
}

TEST(AuthenticatedPeerLivenessStateTest, NothingHappensBeforeAuthentication) {
    AuthenticatedPeerLivenessState state;
    // Before authentication there is no activity to measure from, so even the end of the clock
    // yields nothing and the state stays default.
    EXPECT_EQ(state.evaluate(largest, 1, configuration()), Action::none());
    EXPECT_EQ(state, AuthenticatedPeerLivenessState{});
}

TEST(AuthenticatedPeerLivenessStateTest, ProbeDeadlineSaturates) {
    const auto config = configuration();
    AuthenticatedPeerLivenessState state;
    state.authenticated(largest - 5 * second);
    // Authenticated 5 s before the end, silence reaches 3 s well before it. The 12 s deadline
    // after a probe at largest minus 1 s would pass the end, so it is clamped to largest.
    EXPECT_EQ(state.evaluate(largest - 1 * second, 1, config), Action::sendProbe(1));
    EXPECT_EQ(state.probeDeadlineNanoseconds, largest);
    EXPECT_EQ(state.evaluate(largest - 1, 2, config), Action::none());  // interval not yet over
    EXPECT_EQ(state.evaluate(largest, 3, config), Action::timedOut());

    // A grace period past the end of time saturates too.
    state.resume(largest - 1, configuration(10 * second));
    EXPECT_EQ(state.foregroundGraceDeadlineNanoseconds, largest);
}

TEST(AuthenticatedPeerLivenessStateTest, AuthenticatedAndResetStartAfresh) {
    const auto config = configuration(1);
    AuthenticatedPeerLivenessState state;
    state.authenticated(0);
    state.evaluate(at(3), 1, config);
    state.suspend();
    // Authentication after a suspend leaves a state built from the new time alone, clearing the
    // earlier probe time and the suspension. Reset then returns the default state.
    state.authenticated(at(50));
    EXPECT_EQ(state, (AuthenticatedPeerLivenessState{at(50), std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt, false}));
    state.reset();
    EXPECT_EQ(state, AuthenticatedPeerLivenessState{});
}

TEST(AuthenticatedPeerLivenessStateTest, ConfigurationRejectsZeroIntervals) {
    // Each of the first three durations must be nonzero, and a zero one dies with a message naming
    // it; a zero grace is allowed.
    EXPECT_DEATH(PeerLivenessConfiguration(0, 1, 1, 0), "inactivity");
    EXPECT_DEATH(PeerLivenessConfiguration(1, 0, 1, 0), "deadline");
    EXPECT_DEATH(PeerLivenessConfiguration(1, 1, 0, 0), "interval");
    EXPECT_EQ(PeerLivenessConfiguration(1, 1, 1, 0).foregroundGraceNanoseconds, 0u);
}

TEST(AuthenticatedPeerLivenessStateTest, ClosingHandshakePolicy) {
    struct Case {
        std::optional<bool> path;
        std::optional<bool> viable;
        bool expected;
    };
    // The handshake is tried unless either input is known to be false; an unknown value counts as
    // no objection.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {true, true, true},
        {true, std::nullopt, true},
        {true, false, false},
        {false, true, false},
        {std::nullopt, false, false},
        {false, std::nullopt, false},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(PeerLivenessTransportPolicy::shouldAttemptClosingHandshake(testCase.path, testCase.viable),
                  testCase.expected);
    }
}

TEST(AuthenticatedPeerLivenessStateTest, DeliveryPolicyDefersWhileTheProbeIsUnderWay) {
    struct Case {
        std::optional<std::uint64_t> started;
        std::uint64_t now;
        bool expected;
    };
    // With a window of 5, deferral holds from the start time up to but not including start + 5. A
    // time before the start is deferred too, and no start means no deferral.
    const Case cases[] = {
        {std::nullopt, 12, false}, {10, 14, true}, {10, 15, false}, {10, 10, true}, {10, 3, true},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(PeerLivenessDeliveryPolicy::defersTimeout(testCase.started, testCase.now, 5),
                  testCase.expected)
            << testCase.now;
    }
    // A zero window never defers, even at the start.
    EXPECT_FALSE(PeerLivenessDeliveryPolicy::defersTimeout(10, 10, 0));
}

// Random sequences of events, with times that mostly advance but sometimes jump back or to the
// end of the clock. After every step the state must be one the session can trust.
TEST(AuthenticatedPeerLivenessStateTest, RandomEventSequencesKeepTheInvariants) {
    // A fixed seed, printed in every trace, lets a failing run be replayed.
    constexpr std::uint64_t seed = 0x11FE;
    std::mt19937_64 random(seed);
    const PeerLivenessConfiguration config(3 * second, 12 * second, 1 * second, 2 * second);
    for (int run = 0; run < 500; ++run) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", run " << run);
        AuthenticatedPeerLivenessState state;
        // Half the runs start 40 s before the end of the clock, so deadlines and grace periods
        // saturate.
        std::uint64_t now = random() % 2 == 0 ? 0 : largest - 40 * second;
        std::uint64_t nextIdentifier = 1;
        // The last probe since the state last forgot its probe time, and the probe that set the
        // current deadline (plain values with flags: keeps the compiler's flow analysis quiet).
        bool probedSinceClear = false;
        std::uint64_t probeTimeSinceClear = 0;
        bool hasDeadlineProbe = false;
        std::uint64_t firstProbeOfDeadline = 0;
        bool timedOut = false;
        std::ostringstream history;
        for (int step = 0; step < 60; ++step) {
            // One step in twenty moves the clock back by up to 5 s, stopping at 0; the rest
            // advance it by up to 4 s, stopping at the end.
            const std::uint64_t roll = random() % 100;
            if (roll < 5) {
                now = now > 5 * second ? now - random() % (5 * second) : 0;  // a reading from the past
            } else {
                const std::uint64_t advance = random() % (4 * second);
                now = largest - now < advance ? largest : now + advance;
            }
            const AuthenticatedPeerLivenessState before = state;
            std::optional<Action> action;
            // The events per step are 5 % authenticated, 20 % inbound, 4 % suspend, 4 % resume, 2
            // % reset and the remaining 65 % evaluate.
            const std::uint64_t event = random() % 100;
            if (event < 5) {
                history << " authenticated@" << now;
                state.authenticated(now);
                // Authentication forgets the probe time, so the minimum interval starts afresh.
                probedSinceClear = false;
                hasDeadlineProbe = false;
                timedOut = false;
            } else if (event < 25) {
                history << " inbound@" << now;
                state.recordAuthenticatedInbound(now);
                // Inbound counts only when the state is not suspended and the time is not earlier
                // than the last activity. When it counts, it clears the probe and so any time-out.
                if (!before.isSuspended && (!before.lastInboundActivityNanoseconds ||
                                            now >= *before.lastInboundActivityNanoseconds)) {
                    hasDeadlineProbe = false;
                    timedOut = false;
                } else {
                    EXPECT_EQ(state, before) << "ignored inbound must change nothing";
                }
            } else if (event < 29) {
                history << " suspend";
                state.suspend();
                // Suspension keeps the last probe time, so the minimum interval still applies
                // after it.
                hasDeadlineProbe = false;
                timedOut = false;
            } else if (event < 33) {
                history << " resume@" << now;
                state.resume(now, config);
                // Resume forgets the probe time, as authentication does.
                probedSinceClear = false;
                hasDeadlineProbe = false;
                timedOut = false;
            } else if (event < 35) {
                history << " reset";
                state.reset();
                probedSinceClear = false;
                hasDeadlineProbe = false;
                timedOut = false;
            } else {
                history << " evaluate@" << now;
                action = state.evaluate(now, nextIdentifier, config);
            }
            // Every failure below prints the whole event history of this run.
            SCOPED_TRACE(history.str());

            // A probe is outstanding exactly while its deadline is set.
            EXPECT_EQ(state.outstandingProbeIdentifier.has_value(),
                      state.probeDeadlineNanoseconds.has_value());
            if (state.isSuspended) {
                EXPECT_FALSE(state.outstandingProbeIdentifier || state.foregroundGraceDeadlineNanoseconds);
            }
            if (action) {
                switch (action->kind) {
                    case Action::Kind::sendProbe:
                        EXPECT_EQ(action->identifier, nextIdentifier);
                        EXPECT_EQ(state.outstandingProbeIdentifier, nextIdentifier);
                        EXPECT_EQ(state.lastProbeNanoseconds, now);
                        EXPECT_TRUE(state.acceptsPong(nextIdentifier));
                        EXPECT_FALSE(before.isSuspended);
                        EXPECT_FALSE(timedOut) << "probed after a time-out";
                        // Even after the clock has gone back, a probe must come at least 1 s after
                        // the last remembered one and never before it.
                        if (probedSinceClear) {
                            EXPECT_TRUE(now >= probeTimeSinceClear && now - probeTimeSinceClear >= 1 * second)
                                << "probes too close together";
                        }
                        if (!before.probeDeadlineNanoseconds) {
                            // A first probe needs a full inactivity period of silence.
                            ASSERT_TRUE(state.lastInboundActivityNanoseconds);
                            EXPECT_GE(now - *state.lastInboundActivityNanoseconds, 3 * second);
                            // This probe starts the deadline; later probes sent before it clears
                            // keep it.
                            firstProbeOfDeadline = now;
                            hasDeadlineProbe = true;
                        }
                        probedSinceClear = true;
                        probeTimeSinceClear = now;
                        ++nextIdentifier;
                        break;
                    case Action::Kind::timedOut:
                        ASSERT_TRUE(state.probeDeadlineNanoseconds);
                        EXPECT_GE(now, *state.probeDeadlineNanoseconds);
                        timedOut = true;
                        break;
                    case Action::Kind::none:
                        // Once timed out, only clearing events bring the peer back.
                        EXPECT_FALSE(timedOut && now >= *state.probeDeadlineNanoseconds);
                        break;
                }
                if (before.isSuspended) {
                    EXPECT_EQ(*action, Action::none());
                    EXPECT_EQ(state, before);
                }
            }
            if (state.probeDeadlineNanoseconds) {
                ASSERT_TRUE(state.lastProbeNanoseconds);
                ASSERT_TRUE(hasDeadlineProbe);
                // Saturating: the deadline never wraps below the probe that set it.
                EXPECT_GE(*state.probeDeadlineNanoseconds, firstProbeOfDeadline);
                // The deadline stays 12 s after the probe that started it, however many probes
                // followed, clamped to the end of the clock.
                EXPECT_EQ(*state.probeDeadlineNanoseconds, largest - firstProbeOfDeadline < 12 * second
                                                               ? largest
                                                               : firstProbeOfDeadline + 12 * second);
            }
            // Stopping at the first failing step means only that history is reported.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

}  // namespace
}  // namespace olvista
