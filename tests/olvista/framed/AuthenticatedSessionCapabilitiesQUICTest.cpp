/*
 * Checks that AuthenticatedSessionCapabilities, built from either end of a QUIC session pipe,
 * reports the QUIC transport and the hello that end negotiated. It also checks that construction
 * throws AuthenticatedSessionCapabilitiesError for a cancelled session or a transport-check
 * session. openSessions drives a pipe through approval and then completion. failure turns
 * construction into an optional error code.
 */
#include <gtest/gtest.h>

#include "olvista/framed/AuthenticatedSessionCapabilities.hpp"
#include "tests/olvista/quic-session/QUICSessionPipe.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Capabilities = AuthenticatedSessionCapabilities;
using ErrorCode = AuthenticatedSessionCapabilitiesError::Code;

// runToApproval must run before complete on the same pipe; both steps use wholeCuts(), and the
// completed host and client sessions are returned.
SessionPipe::Sessions openSessions(SessionSetup setup = {}) {
    SessionPipe pipe(std::move(setup));
    pipe.runToApproval(wholeCuts());
    return pipe.complete(wholeCuts());
}

// Returns nullopt when construction succeeds, or the error's code when it throws
// AuthenticatedSessionCapabilitiesError.
std::optional<ErrorCode> failure(const QUICInteractiveSession& session) {
    try {
        Capabilities{session};
        return std::nullopt;
    } catch (const AuthenticatedSessionCapabilitiesError& error) {
        return error.code;
    }
}

// Each end must match its own negotiated hello. With the default setup, display hiding, QUIC
// priority control and drag transfer resume come out on, while host cursor hiding and pulled
// windows come out off.
TEST(AuthenticatedSessionCapabilitiesQUICTest, BothEndsSummariseTheNegotiatedHello) {
    auto sessions = openSessions();
    for (const QUICInteractiveSession* session : {&sessions.host, &sessions.client}) {
        const Capabilities capabilities(*session);
        EXPECT_EQ(capabilities.transport(), Capabilities::Transport::quic);
        EXPECT_EQ(capabilities.protocolVersion(), 1);
        EXPECT_EQ(capabilities.clientIdentifier(), clientIdentifier());
        EXPECT_EQ(capabilities.hostIdentifier(), binding().hostIdentifier());
        EXPECT_EQ(capabilities.selectedVideoCodec(), session->negotiatedHello().selectedCodec());
        EXPECT_EQ(capabilities.selectedAudioCodec(), session->negotiatedHello().selectedAudioCodec());
        EXPECT_EQ(capabilities.selectedFeatures(), session->negotiatedHello().selectedFeatures());
        EXPECT_TRUE(capabilities.wantsDisplayHidden());
        EXPECT_FALSE(capabilities.wantsHostCursorHidden());
        EXPECT_TRUE(capabilities.usesQUICPriorityControl());
        EXPECT_TRUE(capabilities.supportsDragTransferResume());
        EXPECT_FALSE(capabilities.supportsPulledWindows());
    }
}

// Cancelling the host leaves a summary of the client in the same pipe still possible. A
// transport-check session is refused for its purpose while open, and once cancelled it reports
// authenticationRequired instead.
TEST(AuthenticatedSessionCapabilitiesQUICTest, ClosedSessionsAndTransportChecksAreRefused) {
    auto normal = openSessions();
    normal.host.cancel();
    EXPECT_EQ(failure(normal.host), ErrorCode::authenticationRequired);
    EXPECT_EQ(failure(normal.client), std::nullopt);

    auto check = openSessions({QUICHandshakePurpose::transportCheck, sessionFeatures()});
    EXPECT_EQ(failure(check.client), ErrorCode::sessionPurposeRequired);
    // A closed transport check reports the closure first.
    check.client.cancel();
    EXPECT_EQ(failure(check.client), ErrorCode::authenticationRequired);
}

}  // namespace
}  // namespace olvista
