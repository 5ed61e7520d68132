#pragma once

#include <functional>

#include "olvista/quic-session/QUICFramedHandshake.hpp"

namespace kestrand {

// One granted session made ready on the connection its client arrived on: the host side of the
// session handshake, not yet started, and the test that the client's pairing secret is still the
// one pinned when the handshake was built (a client re-paired or unpaired since then no longer
// passes it).
struct QUICNativeSessionPreparation {
    olvista::QUICFramedHandshake handshake;
    std::function<bool()> credentialIsCurrent;
};

}  // namespace kestrand
