#pragma once

// What the loopback QUIC benchmarks share: driving their one io_context until a condition holds, and
// the listener and client parameters of a host on ::1 with the test certificate, pinned by the client.
#include <asio/io_context.hpp>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/quic/QuicOptions.hpp"
#include "platform/quic/TlsIdentity.hpp"
#include "tests/platform/quic/TestCertificate.hpp"

namespace bench {

// Runs `context` until `done()` holds; a benchmark that makes no progress for 30 s fails with
// `stalledMessage` rather than hang.
template <class Done>
void runUntil(asio::io_context& context, Done done,
              const char* stalledMessage = "loopback benchmark stalled") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        context.restart();
        context.run_one_for(std::chrono::milliseconds(20));
    }
    if (!done()) {
        throw std::runtime_error(stalledMessage);
    }
}

// A listener on ::1 with the certificate as its identity, open to peer-to-peer interfaces.
inline platform::ListenerParameters loopbackListenerParameters(
    platform::QuicOptions options, const platform::testing::Certificate& certificate) {
    platform::ListenerParameters parameters;
    parameters.quic = std::move(options);
    parameters.identity = platform::TlsIdentity::make(certificate.der, certificate.keyDer);
    parameters.restrictions.peerToPeerIncluded = true;
    parameters.localAddress = "::1";
    return parameters;
}

// A client that accepts exactly the certificate.
inline platform::ClientParameters pinnedClientParameters(platform::QuicOptions options,
                                                         const platform::testing::Certificate& certificate) {
    platform::ClientParameters parameters;
    parameters.quic = std::move(options);
    parameters.verifyPeer = platform::pinCertificateSha256(certificate.sha256);
    return parameters;
}

}  // namespace bench
