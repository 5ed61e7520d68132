#pragma once

#include <chrono>

namespace olvista {

// Every deadline of setting up a QUIC session, in one place.
namespace QUICSessionEstablishmentLimits {

using std::chrono::seconds;

// The interactive connection still connecting after this long fails.
inline constexpr seconds transportTimeout{30};
// The direct listener's limit for each accepted connection to become ready.
inline constexpr seconds directReadyTimeout{10};
// The native connection's wait for the client's first stream.
inline constexpr seconds firstStreamTimeout{6};
// The interactive connection's limit for its whole handshake, approval included.
inline constexpr seconds authenticationTimeout{6};
inline constexpr seconds pairingGateTimeout{5};
inline constexpr seconds connectedPairingTimeout{1'800};
// The lifetime of an issued grant: long enough for the first stream, the transport, the
// handshake and its approval one after the other.
inline constexpr seconds admissionTimeout =
    firstStreamTimeout + transportTimeout + authenticationTimeout + authenticationTimeout;

static_assert(admissionTimeout == seconds{48});

}  // namespace QUICSessionEstablishmentLimits

}  // namespace olvista
