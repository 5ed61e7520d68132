#pragma once

// What the loopback QUIC benchmarks share: driving their one io_context until a condition holds, the
// listener and client parameters of a host on ::1 with the test certificate, pinned by the client, and
// a raw platform connection pair made from them.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/async/Task.hpp"
#include "platform/quic/QuicConnection.hpp"
#include "platform/quic/QuicListener.hpp"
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

// Fills `pair` (an object with `context`, `listener`, `accepting`, `client` and `server`): a listener
// on ::1 that keeps the one connection it accepts as `server`, and a `client` connected to it; both
// are ready on return.
template <class Pair>
void connectRawPair(Pair& pair, const platform::QuicOptions& options,
                    const platform::testing::Certificate& certificate) {
    using platform::QuicConnection;
    pair.listener = platform::QuicListener::make(pair.context.get_executor(),
                                                 loopbackListenerParameters(options, certificate));
    pair.accepting = platform::Task<void>::start(
        pair.context, pair.listener->run([&pair](std::shared_ptr<QuicConnection> c) {
            c->start();
            pair.server = c;
            return []() -> asio::awaitable<void> { co_return; }();
        }));
    pair.client = QuicConnection::connect(
        pair.context.get_executor(),
        asio::ip::udp::endpoint(asio::ip::make_address("::1"), *pair.listener->port()),
        pinnedClientParameters(options, certificate));
    pair.client->start();
    runUntil(pair.context, [&] {
        return pair.client->state().kind == QuicConnection::State::Kind::ready && pair.server &&
               pair.server->state().kind == QuicConnection::State::Kind::ready;
    });
}

}  // namespace bench
