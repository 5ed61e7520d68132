#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "kestrand/quic-session/QUICSessionConnection.hpp"
#include "kestrand/quic-transfers/QUICFeatureTransferAdapter.hpp"
#include "kestrand/quic-transfers/QUICTransferConnection.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/framed/AuthenticatedSessionCapabilities.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"
#include "platform/network/NetPath.hpp"

namespace kestrand {

// What the QUIC service hands the network service for a client that has authenticated on a
// direct QUIC session: everything its session transport is built from. The hand-over happens only
// while the run that admitted the session holds its authority, the identity is unexpired and the
// control gate still names the session's reservation; `authorityIsCurrent` keeps answering that
// for the session's whole life.
struct AuthenticatedQUICSession {
    olvista::UUID sessionIdentifier;
    std::shared_ptr<QUICSessionConnection> connection;
    // The connection's own negotiated capabilities.
    olvista::AuthenticatedSessionCapabilities capabilities;
    // The control gate reservation's generation (not the session's).
    std::uint64_t generation = 0;
    olvista::QUICStreamOpener localRole = olvista::QUICStreamOpener::host;
    // The run is current and the gate still holds this reservation.
    std::function<bool()> authorityIsCurrent;
    // Absent when the session has no transfer connection; the adapter drives it, with the same
    // authority as the session's transport (the connection's lifetime and `authorityIsCurrent`).
    std::shared_ptr<QUICTransferConnection> transferConnection;
    std::shared_ptr<QUICFeatureTransferAdapter> transferAdapter;
    std::shared_ptr<QUICMediaConnection> mediaConnection;
    // The network path of the session's interactive stream now, if known.
    std::function<std::optional<platform::NetPath>()> currentPath;
};

}  // namespace kestrand
