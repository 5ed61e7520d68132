/*
 * Implements the network service and QUIC identity store for a build with no QUIC service. `start`
 * only reports unavailability through `onFailure`, and `stop` awaits `onSessionEnded`. Revocation
 * still prunes cached client secrets. Sends and identity commands throw.
 */
#include "kestrand/daemon/UnavailableNetworkService.hpp"

#include "shared/LockedHostAccessError.hpp"

namespace kestrand {
namespace {

struct UnavailableError : olvista::Error {
    using olvista::Error::Error;
};

}  // namespace

asio::awaitable<void> UnavailableNetworkService::start() {
    // `isRunning_` makes repeated starts and stops do nothing. The failure is reported once per
    // start, and only when the provision enables QUIC transport and a handler is set.
    if (isRunning_) {
        co_return;
    }
    isRunning_ = true;
    if (configuration_.provision.quicTransportIsEnabled && configuration_.handlers.onFailure) {
        configuration_.handlers.onFailure(unavailableText);
    }
}

asio::awaitable<void> UnavailableNetworkService::stop(bool, std::optional<olvista::Termination>) {
    if (!isRunning_) {
        co_return;
    }
    isRunning_ = false;
    // `onSessionEnded` runs only when stopping a started service, as the interface's last step of
    // `stop`.
    if (configuration_.handlers.onSessionEnded) {
        co_await configuration_.handlers.onSessionEnded();
    }
}

asio::awaitable<void> UnavailableNetworkService::revokeClients(std::set<std::string> clientIdentifiers) {
    // An empty set returns without reading or rewriting the cache.
    if (clientIdentifiers.empty()) {
        co_return;
    }
    // The secrets are read as a snapshot, the revoked clients are erased, and the whole map is
    // written back. Identifiers with no stored secret are skipped by `erase`.
    auto secrets = configuration_.credentialCache->secretsSnapshot();
    for (const auto& client : clientIdentifiers) {
        secrets.erase(client);
    }
    configuration_.credentialCache->replaceSecrets(secrets);
}

asio::awaitable<void> UnavailableNetworkService::endSession(std::string, olvista::TerminationCode,
                                                            olvista::RetryDisposition) {
    co_return;
}

asio::awaitable<void> UnavailableNetworkService::submitStreamConfiguration(std::vector<std::uint8_t>) {
    // The `co_return` makes this a coroutine, so the error is raised when the result is awaited
    // rather than when the call is made.
    throw LockedHostAccessError(LockedHostAccessError::Code::daemonUnavailable);
    co_return;
}

asio::awaitable<void> UnavailableNetworkService::submitVideoFrame(std::vector<std::uint8_t>, std::uint64_t,
                                                                  bool) {
    throw LockedHostAccessError(LockedHostAccessError::Code::daemonUnavailable);
    co_return;
}

asio::awaitable<void> UnavailableQUICIdentityStore::rotate() {
    // Both identity commands throw a local error type carrying the store's unavailability text.
    throw UnavailableError(unavailableText);
    co_return;
}

asio::awaitable<void> UnavailableQUICIdentityStore::reset() {
    throw UnavailableError(unavailableText);
    co_return;
}

}  // namespace kestrand
