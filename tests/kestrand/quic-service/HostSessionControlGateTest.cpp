/*
 * Pins down the session control gate, which holds a generation counter and at most one reservation
 * at a time. A reservation is either pending or active and is tagged with a transport. reserve
 * hands one out, activate turns it active only when given the exact pending value, and release or
 * invalidateAll end it. isCurrent compares a caller's copy against the gate's state. The tests
 * trace the generation numbers through each of these moves, starting from zero on a fresh gate.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-service/HostSessionControlGate.hpp"

namespace kestrand {
namespace {

using Transport = HostSessionControlGate::Transport;

TEST(HostSessionControlGateTest, aNewGateIsFreeAndItsFirstReservationIsGenerationOne) {
    HostSessionControlGate gate;
    EXPECT_EQ(gate.currentGeneration(), 0u);
    EXPECT_FALSE(gate.hasReservation());
    // reserve numbers the reservation with the next generation, so the first one is 1, while
    // currentGeneration stays 0 until the reservation is activated.
    const auto reservation = gate.reserve(Transport::quic);
    ASSERT_TRUE(reservation);
    EXPECT_EQ(reservation->generation, 1u);
    EXPECT_TRUE(gate.hasReservation());
    EXPECT_TRUE(gate.hasQUICReservation());
}

TEST(HostSessionControlGateTest, oneReservationAtATime) {
    HostSessionControlGate gate;
    const auto first = gate.reserve(Transport::quic);
    EXPECT_FALSE(gate.reserve(Transport::quic));  // pending
    ASSERT_TRUE(gate.activate(*first));
    EXPECT_EQ(gate.currentGeneration(), first->generation);
    EXPECT_FALSE(gate.reserve(Transport::quic));  // active
    EXPECT_FALSE(gate.activate(*first));          // already active
}

TEST(HostSessionControlGateTest, onlyThePendingReservationActivates) {
    HostSessionControlGate gate;
    const auto pending = gate.reserve(Transport::quic);
    auto forged = *pending;
    // Bumping the generation makes a copy the gate never issued, so activate has to compare
    // against the pending value itself, not just check that something is pending.
    forged.generation += 1;
    EXPECT_FALSE(gate.activate(forged));
    EXPECT_TRUE(gate.isCurrent(*pending));
    EXPECT_FALSE(gate.isCurrent(forged));
    EXPECT_EQ(gate.currentGeneration(), 0u);
}

TEST(HostSessionControlGateTest, releasingPendingKeepsTheGenerationReleasingActiveMovesIt) {
    HostSessionControlGate gate;
    const auto pending = gate.reserve(Transport::quic);
    gate.release(*pending);
    EXPECT_EQ(gate.currentGeneration(), 0u);
    EXPECT_FALSE(gate.hasReservation());
    EXPECT_FALSE(gate.activate(*pending));

    const auto active = gate.reserve(Transport::quic);
    ASSERT_TRUE(gate.activate(*active));
    gate.release(*active);
    // Releasing an active reservation moves the generation past it, so isCurrent turns false for
    // that reservation and a later reserve gets a still higher number.
    EXPECT_NE(gate.currentGeneration(), active->generation);
    EXPECT_FALSE(gate.isCurrent(*active));
    const auto next = gate.reserve(Transport::quic);
    EXPECT_GT(next->generation, gate.currentGeneration());

    // A stranger's release changes nothing.
    const auto before = gate.currentGeneration();
    // active was already released and does not match next, so releasing it again must leave next
    // current and the generation where it was.
    gate.release(*active);
    EXPECT_EQ(gate.currentGeneration(), before);
    EXPECT_TRUE(gate.isCurrent(*next));
}

TEST(HostSessionControlGateTest, invalidationEndsEveryEarlierReservation) {
    HostSessionControlGate gate;
    const auto active = gate.reserve(Transport::quic);
    ASSERT_TRUE(gate.activate(*active));
    const auto generation = gate.invalidateAll();
    EXPECT_EQ(generation, gate.currentGeneration());
    EXPECT_FALSE(gate.isCurrent(*active));
    EXPECT_FALSE(gate.hasReservation());
    EXPECT_GT(gate.reserve(Transport::quic)->generation, generation);
}

TEST(HostSessionControlGateTest, aTcpReservationIsNotAQUICOne) {
    HostSessionControlGate gate;
    ASSERT_TRUE(gate.reserve(Transport::tcp));
    EXPECT_TRUE(gate.hasReservation());
    EXPECT_FALSE(gate.hasQUICReservation());
    bool ran = false;
    // With only a TCP reservation held, withoutQUICReservation runs the callback and reports true.
    EXPECT_TRUE(gate.withoutQUICReservation([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kestrand
