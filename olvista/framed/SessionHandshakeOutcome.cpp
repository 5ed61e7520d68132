/*
 * Builds the handshake failure from a peer's close, falling back to a fixed reason when the close
 * carries no diagnostic.
 */
#include "olvista/framed/SessionHandshakeOutcome.hpp"

#include <string_view>

namespace olvista {

namespace {
constexpr std::string_view connectionClosedReason = "connection closed";
}  // namespace

SessionHandshakeFailed SessionHandshakeFailed::closedBy(const Termination& termination) {
    return {termination.diagnostic ? *termination.diagnostic : std::string(connectionClosedReason)};
}

}  // namespace olvista
