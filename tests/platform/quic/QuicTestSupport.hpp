/*
 * Shared helpers for QUIC tests: default options, a bounded event-loop runner, a launcher that
 * records a coroutine's result or exception, and a loopback fixture with a listener and a client.
 * LoopbackPair owns one io_context that drives both ends. listen must come before connect, because
 * connect reads the port the listener bound. establish does both steps, then spins runUntil until
 * each side reports ready. The listener's callback collects every accepted connection and sets
 * server when startAccepted holds. spawn returns a shared Outcome whose done flag suits a runUntil
 * predicate.
 */
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/async/Task.hpp"
#include "platform/quic/QuicConnection.hpp"
#include "platform/quic/QuicListener.hpp"
#include "platform/quic/TlsIdentity.hpp"
#include "tests/platform/quic/RawClient.hpp"
#include "tests/platform/quic/TestCertificate.hpp"

namespace platform::testing {

// The connection window (655,360 bytes) is ten times each stream's 65,536-byte window. The 3 s
// handshake timeout is shorter than the 5 s idle timeout, which equals runUntil's default bound.
inline QuicOptions testOptions() {
    QuicOptions options;
    options.alpn = {"brivon"};
    options.initialMaxBidirectionalStreams = 10;
    options.initialMaxUnidirectionalStreams = 10;
    options.initialMaxData = 655'360;
    options.initialMaxStreamDataBidirectionalLocal = 65'536;
    options.initialMaxStreamDataBidirectionalRemote = 65'536;
    options.initialMaxStreamDataUnidirectional = 65'536;
    options.maxDatagramFrameSize = 1'200;
    options.idleTimeout = std::chrono::milliseconds(5'000);
    options.handshakeTimeout = std::chrono::milliseconds(3'000);
    return options;
}

// Runs the context until `done` holds, with a real-time bound so a broken state machine fails the
// test instead of hanging it. Returns whether `done` held.
inline bool runUntil(asio::io_context& context, const std::function<bool()>& done,
                     std::chrono::milliseconds bound = std::chrono::milliseconds(5'000)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // run_one_for leaves the context stopped once it runs out of work, and a stopped context
    // returns from later run calls at once, so each call to it is preceded by restart.
    context.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // A slice returns after one handler or 20 ms without one, so `done` and the deadline are
        // checked again often. The deadline can be passed by at most about one slice or handler.
        context.run_one_for(std::chrono::milliseconds(20));
        context.restart();
    }
    return true;
}

// Awaits `operation` on the context and records its outcome.
template <class T>
struct Outcome {
    // Set only after the operation has finished, whether it returned or threw one of the caught
    // types.
    bool done = false;
    std::optional<T> value;
    std::optional<NetError> netError;
    std::optional<std::system_error> systemError;
    // Stays empty unless the exception was neither a NetError nor a std::system_error.
    std::string otherError;
};

template <class T>
asio::awaitable<void> record(asio::awaitable<T> operation, std::shared_ptr<Outcome<T>> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
        } else {
            outcome->value = co_await std::move(operation);
        }
    } catch (const NetError& e) {
        outcome->netError = e;
    } catch (const std::system_error& e) {
        outcome->systemError = e;
    } catch (const std::exception& e) {
        outcome->otherError = e.what();
    }
    outcome->done = true;
}

// Outcome needs an optional value type, so void becomes bool; for a void operation, value is set
// to true on success.
template <class T>
struct VoidSafe {
    using Type = T;
};
template <>
struct VoidSafe<void> {
    using Type = bool;
};

template <class T>
std::shared_ptr<Outcome<typename VoidSafe<T>::Type>> spawn(asio::io_context& context,
                                                           asio::awaitable<T> operation,
                                                           Task<void>* handle = nullptr) {
    using V = typename VoidSafe<T>::Type;
    auto outcome = std::make_shared<Outcome<V>>();
    // The lambda is invoked at once. Because it has no captures, op and out live in its coroutine
    // frame as parameters, and nothing refers to spawn's locals after spawn returns.
    auto body = [](asio::awaitable<T> op, std::shared_ptr<Outcome<V>> out) -> asio::awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(op);
                out->value = true;
            } else {
                out->value = co_await std::move(op);
            }
        } catch (const NetError& e) {
            out->netError = e;
        } catch (const std::system_error& e) {
            out->systemError = e;
        } catch (const std::exception& e) {
            out->otherError = e.what();
        }
        out->done = true;
    }(std::move(operation), outcome);
    // `handle`, when given, receives the task so the caller can keep it, for example to cancel it.
    auto task = Task<void>::start(context, std::move(body));
    if (handle != nullptr) {
        *handle = task;
    }
    return outcome;
}

// A listener and a connected client on loopback, both driven by one io_context.
struct LoopbackPair {
    // Declared first, so it is destroyed last, after the task, connections and listener that were
    // built on its executor.
    asio::io_context context;
    Certificate certificate = makeCertificate();
    std::shared_ptr<QuicListener> listener;
    std::shared_ptr<QuicConnection> client;
    std::shared_ptr<QuicConnection> server;
    std::vector<std::shared_ptr<QuicConnection>> accepted;
    Task<void> listenerTask;
    // When false, accepted connections are not started and server stays null, so establish would
    // time out.
    bool startAccepted = true;

    ListenerParameters listenerParameters(QuicOptions options = testOptions()) {
        ListenerParameters parameters;
        parameters.quic = std::move(options);
        // The identity uses the fixture's certificate, whose SHA-256 connect pins by default.
        parameters.identity = TlsIdentity::make(certificate.der, certificate.keyDer);
        parameters.restrictions.peerToPeerIncluded = true;
        // IPv6 loopback, matching connect's default host.
        parameters.localAddress = "::1";
        return parameters;
    }

    void listen(ListenerParameters parameters) {
        listener = QuicListener::make(context.get_executor(), std::move(parameters));
        listenerTask = Task<void>::start(
            context,
            listener->run([this](std::shared_ptr<QuicConnection> connection) -> asio::awaitable<void> {
                // Forwarding to a static coroutine puts `this` and the connection into that
                // coroutine's frame as parameters instead of relying on the lambda's captures,
                // which may be gone once the lambda returns.
                return handle(this, std::move(connection));
            }));
    }

    static asio::awaitable<void> handle(LoopbackPair* self, std::shared_ptr<QuicConnection> connection) {
        // Every accepted connection is kept so the destructor can cancel it; server only points at
        // the latest started one.
        self->accepted.push_back(connection);
        if (self->startAccepted) {
            connection->start();
            self->server = connection;
        }
        co_return;
    }

    std::shared_ptr<QuicConnection> connect(
        QuicOptions options = testOptions(),
        std::function<bool(std::span<const std::uint8_t>)> verify = nullptr, std::string host = "::1") {
        ClientParameters parameters;
        parameters.quic = std::move(options);
        // Without a verifier, the client accepts only the fixture's certificate, matched by its
        // SHA-256 fingerprint.
        parameters.verifyPeer = verify ? std::move(verify) : pinCertificateSha256(certificate.sha256);
        auto connection = QuicConnection::connect(
            context.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address(host), *listener->port()),
            std::move(parameters));
        connection->start();
        return connection;
    }

    // Listens with the defaults, connects and waits until both ends are ready.
    void establish(QuicOptions serverOptions = testOptions(), QuicOptions clientOptions = testOptions()) {
        listen(listenerParameters(std::move(serverOptions)));
        client = connect(std::move(clientOptions));
        // ASSERT_TRUE returns from establish only; the calling test goes on unless it checks for
        // the fatal failure.
        ASSERT_TRUE(runUntil(context, [&] {
            return client->state().kind == QuicConnection::State::Kind::ready && server &&
                   server->state().kind == QuicConnection::State::Kind::ready;
        })) << "handshake did not complete";
    }

    // Everything is cancelled first, then the context is restarted and polled once. poll runs the
    // handlers the cancellations made ready without waiting, before the members are destroyed.
    ~LoopbackPair() {
        if (client) {
            client->cancel();
        }
        for (auto& connection : accepted) {
            connection->cancel();
        }
        if (listener) {
            listener->cancel();
        }
        listenerTask.cancel();
        context.restart();
        context.poll();
    }
};

// Byte i is (131·i + seed) mod 256; with seed 1 it starts 1, 132, 7. Because 131 is odd, the
// sequence repeats only every 256 bytes.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) & 0xff);
    }
    return bytes;
}

// Reads a stream to its end.
inline asio::awaitable<std::vector<std::uint8_t>> readAll(std::shared_ptr<QuicStream> stream) {
    std::vector<std::uint8_t> all;
    for (;;) {
        // Chunks are appended before isComplete is checked, so bytes delivered together with the
        // end are kept.
        auto chunk = co_await stream->receive(1, 65'536);
        all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
        if (chunk.isComplete) {
            co_return all;
        }
    }
}

// A client's first datagram, carrying `token`.
inline std::vector<std::uint8_t> clientInitialWithToken(const asio::ip::udp::endpoint& from,
                                                        const asio::ip::udp::endpoint& to,
                                                        std::vector<std::uint8_t> token) {
    // The client lives only for this call, and just its first datagram is returned.
    RawClient client(from, to, std::move(token));
    return client.write();
}

}  // namespace platform::testing
