/*
 * Assembles an `AuthenticatedQUICSessionTransport` from a session connection and the QUIC
 * service's authority test. The send, cancel and closing hooks reach the connection only through a
 * weak reference, so once the connection is gone they throw `closed` or do nothing. Cancelling
 * records the termination at once and posts the teardown to the builder's executor.
 * `ControlGatePort` forwards each call to a shared `HostSessionControlGate`.
 */
#include "kestrand/locked-session/AuthenticatedQUICSessionTransportBuilder.hpp"

#include <asio/post.hpp>

#include "kestrand/quic-session/QUICApplicationTransportError.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {
namespace {

using Weak = std::weak_ptr<QUICSessionConnection>;

// Throws `closed` when the connection no longer exists. Otherwise each control message is moved
// into a `QUICControlMessage` wrapper, and `waitsForCompletion` decides whether the batch goes to
// the connection's `send` or its `enqueue`.
asio::awaitable<void> sendOver(Weak weak, std::vector<olvista::ControlMessage> messages,
                               bool waitsForCompletion) {
    // The locked pointer lives in the coroutine frame, so the connection stays alive until the
    // awaited operation ends.
    auto connection = weak.lock();
    if (!connection) {
        throw QUICInteractiveConnectionError(QUICInteractiveConnectionError::Code::closed);
    }
    std::vector<olvista::QUICControlMessage> wrapped;
    wrapped.reserve(messages.size());
    for (auto& message : messages) {
        wrapped.push_back({std::move(message)});
    }
    if (waitsForCompletion) {
        auto op = connection->send(std::move(wrapped));
        co_await std::move(op);
    } else {
        auto op = connection->enqueue(std::move(wrapped));
        co_await std::move(op);
    }
}

// Holds the gate shared and passes each of the three calls straight through, with no state of its
// own.
class ControlGatePort final : public LockedHostSessionControlGate {
public:
    explicit ControlGatePort(std::shared_ptr<HostSessionControlGate> gate) : gate_(std::move(gate)) {}
    std::uint64_t generation() const override { return gate_->currentGeneration(); }
    bool hasReservation() const override { return gate_->hasReservation(); }
    std::uint64_t invalidateAll() override { return gate_->invalidateAll(); }

private:
    std::shared_ptr<HostSessionControlGate> gate_;
};

}  // namespace

std::shared_ptr<LockedHostSessionControlGate> AuthenticatedQUICSessionTransportBuilder::gatePort(
    std::shared_ptr<HostSessionControlGate> gate) {
    return std::make_shared<ControlGatePort>(std::move(gate));
}

AuthenticatedQUICSessionTransport AuthenticatedQUICSessionTransportBuilder::build() const {
    using Code = QUICApplicationTransportError::Code;
    // Capabilities are dereferenced just below, so a connection without them is refused here
    // rather than at that dereference.
    if (!connection || !connection->capabilities() || !serviceAuthorityIsCurrent) {
        throw QUICApplicationTransportError(Code::invalidConfiguration);
    }
    // The lifetime and a copy of the service test are captured by value, so the authority test
    // never needs the connection object itself.
    auto sessionLifetime = connection->lifetime();
    auto serviceAuthority = serviceAuthorityIsCurrent;
    Weak weak = connection;
    // Aggregate order: capabilities, generation, local role (always host here), then the
    // authority, send, cancel and path hooks, which are left empty and filled in below. The ports
    // are created only when the builder holds an adapter or media connection; otherwise they stay
    // null. The closing hook comes last.
    AuthenticatedQUICSessionTransport parts{
        *connection->capabilities(),
        generation,
        olvista::QUICStreamOpener::host,
        {},
        {},
        {},
        {},
        transferAdapter ? AuthenticatedQUICTransferPort::over(transferAdapter) : nullptr,
        mediaConnection ? AuthenticatedQUICMediaPort::over(mediaConnection) : nullptr,
        {}};
    parts.authorityIsCurrent = [sessionLifetime, serviceAuthority] {
        // Both must hold, and the lifetime is asked first, so the service test runs only while the
        // connection's lifetime is current.
        return sessionLifetime->isCurrent() && serviceAuthority();
    };
    parts.sendImplementation = [weak](std::vector<olvista::ControlMessage> messages,
                                      bool waitsForCompletion) {
        return sendOver(weak, std::move(messages), waitsForCompletion);
    };
    parts.cancelImplementation = [weak, executor = executor] {
        auto connection = weak.lock();
        if (!connection) {
            return;
        }
        // Recording is synchronous, so the authority ends at once; the teardown runs on its own.
        const auto effective = connection->recordTermination(
            QUICInteractiveConnectionError(QUICInteractiveConnectionError::Code::cancelled));
        // The weak reference is locked again inside the posted task, so a connection destroyed
        // before the task runs is skipped.
        asio::post(executor, [weak, effective] {
            if (auto c = weak.lock()) {
                c->terminate(effective);
            }
        });
    };
    parts.closingImplementation = [weak] {
        if (auto connection = weak.lock()) {
            connection->beginClosing();
        }
    };
    parts.currentPathImplementation = [path = currentPath] {
        // A builder without `currentPath` yields an empty path on every call, not an error.
        return path ? path() : std::optional<platform::NetPath>();
    };
    // Asked before the parts move into the call: the order of a call's arguments is unspecified.
    const bool authorityIsCurrent = parts.authorityIsCurrent();
    return AuthenticatedQUICSessionTransport::make(std::move(parts), authorityIsCurrent);
}

}  // namespace kestrand
