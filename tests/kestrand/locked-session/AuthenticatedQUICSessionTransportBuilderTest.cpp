/*
 * Tests the builder of the authenticated QUIC session transport. A builder made from a fresh
 * connection and the gate's current generation, with no authentication behind it, refuses to build
 * with invalidConfiguration. The gate port reports the gate's reservation and generation, and
 * invalidating through it moves the gate forward.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "kestrand/locked-session/AuthenticatedQUICSessionTransportBuilder.hpp"
#include "kestrand/quic-session/QUICApplicationTransportError.hpp"

namespace kestrand {
namespace {

TEST(AuthenticatedQUICSessionTransportBuilderTest, ASessionNotYetAuthenticatedGetsNoTransport) {
    asio::io_context io;
    auto gate = std::make_shared<HostSessionControlGate>();
    AuthenticatedQUICSessionTransportBuilder builder{io.get_executor(),
                                                     QUICSessionConnection::make(io.get_executor(), {}, {}),
                                                     gate->currentGeneration(),
                                                     [] { return true; },
                                                     nullptr,
                                                     nullptr,
                                                     {}};
    try {
        (void)builder.build();
        ADD_FAILURE() << "built";
    } catch (const QUICApplicationTransportError& e) {
        EXPECT_EQ(e.code, QUICApplicationTransportError::Code::invalidConfiguration);
    }
}

// invalidateAll returns a generation above the earlier one. After it the port's generation matches
// the gate's, and the reservation made directly on the gate is no longer reported.
TEST(AuthenticatedQUICSessionTransportBuilderTest, TheGatePortFollowsTheGate) {
    auto gate = std::make_shared<HostSessionControlGate>();
    auto port = AuthenticatedQUICSessionTransportBuilder::gatePort(gate);
    const auto before = port->generation();
    EXPECT_FALSE(port->hasReservation());
    const auto reservation = gate->reserve(HostSessionControlGate::Transport::quic);
    ASSERT_TRUE(reservation);
    EXPECT_TRUE(port->hasReservation());
    EXPECT_GT(port->invalidateAll(), before);
    EXPECT_EQ(port->generation(), gate->currentGeneration());
    EXPECT_FALSE(port->hasReservation());
}

}  // namespace
}  // namespace kestrand
