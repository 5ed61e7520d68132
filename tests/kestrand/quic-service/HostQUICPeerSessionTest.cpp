// The host's peer session on its native connection: the features the locked host offers, and how
// the session connection's authority and transport failure follow the admission and the
// connection.

#include <gtest/gtest.h>

#include "kestrand/quic-service/HostQUICPeerSession.hpp"
#include "kestrand/quic-service/LockedHostQUICService.hpp"
#include "olvista/core/ProtocolFeature.hpp"

namespace kestrand {
namespace {

using SessionCode = QUICInteractiveConnectionError::Code;
using NativeCode = QUICNativeTransportError::Code;

// The locked host offers exactly these two: priority lanes, feature families and the rest are
// never offered at the login window.
TEST(HostQUICPeerSessionTest, theLockedHostOffersCompactControlAndTheFocusedInputContextOnly) {
    const auto& features = lockedHostSupportedFeatures();
    EXPECT_EQ(features, (std::vector<std::string>{"compact-control-encoding", "focused-input-context"}));
    EXPECT_NO_THROW(olvista::ProtocolFeature::validateOffer(features));
    EXPECT_NO_THROW(olvista::ProtocolFeature::validateDependencies(features));
}

// The session's transport failure is the connection's own terminal error while the admission
// stands; once the admission is gone it is a cancellation, whatever the connection recorded.
TEST(HostQUICPeerSessionTest, theTransportFailureIsTheConnectionsTerminalErrorWhileTheAdmissionStands) {
    struct Case {
        bool admissionIsCurrent;
        std::optional<NativeCode> terminal;
        std::optional<SessionCode> failure;
        bool authority;
    };
    const Case cases[] = {
        {true, std::nullopt, std::nullopt, true},
        {true, NativeCode::pathUnavailable, SessionCode::pathUnavailable, false},
        {true, NativeCode::cancelled, SessionCode::cancelled, false},
        {false, std::nullopt, SessionCode::cancelled, false},
        {false, NativeCode::pathUnavailable, SessionCode::cancelled, false},
        {false, NativeCode::cancelled, SessionCode::cancelled, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "admission current " << c.admissionIsCurrent << ", terminal "
                     << (c.terminal ? QUICNativeTransportError::name(*c.terminal) : "none"));
        auto state = QUICNativeConnectionState::make();
        if (c.terminal)
            state->terminate(*c.terminal);
        const auto admission = [current = c.admissionIsCurrent] { return current; };
        const auto failure = HostQUICPeerSession::transportFailureOn(admission, state)();
        EXPECT_EQ(std::string(failure ? QUICInteractiveConnectionError::name(failure->code) : "none"),
                  std::string(c.failure ? QUICInteractiveConnectionError::name(*c.failure) : "none"));
        EXPECT_EQ(HostQUICPeerSession::authorityOn(admission, state)(), c.authority);
    }
}

}  // namespace
}  // namespace kestrand
