/*
 * Lets a test act as the remote client of the locked-host service: authenticate and disconnect
 * call into the controller's handlers, and every other call made on the service is recorded in
 * public fields. Sessions end through closeSession, which records the termination and clears both
 * session flags. After a session closes, the service reports it as ended through onSessionEnded,
 * except where a revocation or endSession closes it. Frame and configuration submissions demand an
 * authenticated session, as a real service would.
 */
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrand/daemon/LockedHostNetworkService.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "shared/LockedHostAccessError.hpp"

namespace fakes {

// A network service without a network: the test plays the client side through it (authenticate,
// send input, end the session) and reads back what the controller asked of it. Stopping ends a
// session with the termination a real service would send.
class FakeNetworkService final : public kestrand::LockedHostNetworkService {
public:
    struct SentFrame {
        std::vector<std::uint8_t> data;
        std::uint64_t presentationTimestamp = 0;
        bool isKeyframe = false;
    };

    explicit FakeNetworkService(Configuration configuration) : configuration(std::move(configuration)) {}

    Configuration configuration;
    bool isRunning = false;
    int startCount = 0;
    int stopCount = 0;
    bool listens = true;
    // Returned as it stands by hasControlReservation; the test sets it.
    bool reservation = false;
    std::optional<std::string> sessionClient;  // present while a session exists
    bool authenticated = false;
    // Every termination sent to a client, in order of closing.
    std::vector<olvista::Termination> closedSessions;
    std::vector<std::set<std::string>> revocations;
    std::vector<std::string> endedSessionDiagnostics;
    std::vector<olvista::control_message::StreamConfig> sentConfigurations;
    std::vector<SentFrame> sentFrames;
    // How many frames had been sent when each configuration came, in order.
    std::vector<std::size_t> framesSentBeforeConfiguration;

    const Handlers& handlers() const { return configuration.handlers; }

    // The client authenticates: the controller's handler runs; a failure ends the session as a real
    // service would (reported through onFailure).
    asio::awaitable<bool> authenticate(
        std::string clientIdentifier,
        olvista::control_message::VideoCodec codec = olvista::control_message::VideoCodec::h264) {
        // Both flags are set before the handler runs, so the controller can already submit
        // configurations and frames while it handles authentication.
        sessionClient = clientIdentifier;
        authenticated = true;
        // Copied before the await, so the failure report uses the handler present when
        // authentication began.
        auto onFailure = configuration.handlers.onFailure;
        try {
            co_await configuration.handlers.onAuthenticated(codec, clientIdentifier);
            co_return true;
        } catch (const std::exception& error) {
            if (onFailure) {
                onFailure(error.what());
            }
        }
        // Reached only when the handler threw: the session closes with internalError and a retry
        // hint.
        closeSession(olvista::Termination{olvista::TerminationCode::internalError,
                                          olvista::RetryDisposition::retry, std::nullopt,
                                          "lock-screen capture unavailable"});
        // Awaited after the close, so the controller sees no session when it learns the session
        // ended.
        co_await configuration.handlers.onSessionEnded();
        co_return false;
    }

    // The client goes away.
    asio::awaitable<void> disconnect() {
        sessionClient.reset();
        authenticated = false;
        co_await configuration.handlers.onSessionEnded();
    }

    // A second start while running does nothing, so startCount counts only real starts.
    asio::awaitable<void> start() override {
        if (isRunning) {
            co_return;
        }
        isRunning = true;
        ++startCount;
    }

    asio::awaitable<void> stop(bool allowsRetry, std::optional<olvista::Termination> termination) override {
        // Stop still proceeds when the service is not running but a session remains, so that
        // session gets closed.
        if (!isRunning && !sessionClient) {
            co_return;
        }
        isRunning = false;
        ++stopCount;
        if (sessionClient) {
            // Without an explicit termination, the client gets suspended, with retry or doNotRetry
            // chosen by allowsRetry.
            closeSession(termination.value_or(olvista::Termination{
                olvista::TerminationCode::suspended,
                allowsRetry ? olvista::RetryDisposition::retry : olvista::RetryDisposition::doNotRetry,
                std::nullopt, "locked host service stopped"}));
        }
        // Runs on every stop that gets this far, even with no session to close.
        co_await configuration.handlers.onSessionEnded();
    }

    asio::awaitable<void> revokeClients(std::set<std::string> clientIdentifiers) override {
        // An empty set leaves no entry in revocations.
        if (clientIdentifiers.empty()) {
            co_return;
        }
        revocations.push_back(clientIdentifiers);
        // The credential cache is pruned by copying its secrets, erasing the revoked clients and
        // replacing the whole set.
        auto secrets = configuration.credentialCache->secretsSnapshot();
        for (const auto& client : clientIdentifiers) {
            secrets.erase(client);
        }
        configuration.credentialCache->replaceSecrets(secrets);
        // Only an authenticated session of a revoked client is closed, with pairingRequired and a
        // re-pair hint; an unauthenticated one stays open. onSessionEnded is not called here.
        if (sessionClient && authenticated && clientIdentifiers.count(*sessionClient)) {
            closeSession(olvista::Termination{olvista::TerminationCode::pairingRequired,
                                              olvista::RetryDisposition::rePair, std::nullopt, std::nullopt});
        }
    }

    asio::awaitable<void> endSession(std::string diagnostic, olvista::TerminationCode code,
                                     olvista::RetryDisposition retryDisposition) override {
        // Recorded even when there is no session at all.
        endedSessionDiagnostics.push_back(diagnostic);
        if (sessionClient && authenticated) {
            closeSession(olvista::Termination{code, retryDisposition, std::nullopt, diagnostic});
        } else {
            // A session that never authenticated is dropped without a termination being recorded.
            sessionClient.reset();
        }
        co_return;
    }

    asio::awaitable<void> submitStreamConfiguration(std::vector<std::uint8_t> json) override {
        // Throws daemonUnavailable without an authenticated session, and then nothing is recorded.
        requireAuthenticated();
        // Taken before decoding, so the count stays paired with the configuration at the same
        // index.
        framesSentBeforeConfiguration.push_back(sentFrames.size());
        sentConfigurations.push_back(
            olvista::decodeJson<olvista::control_message::StreamConfig>(std::span<const std::uint8_t>(json)));
        co_return;
    }

    asio::awaitable<void> submitVideoFrame(std::vector<std::uint8_t> frame,
                                           std::uint64_t presentationTimestamp, bool isKeyframe) override {
        // Same rule as for configurations: no authenticated session, a throw and no recorded
        // frame.
        requireAuthenticated();
        sentFrames.push_back({std::move(frame), presentationTimestamp, isKeyframe});
        co_return;
    }

    bool hasSession() const override { return sessionClient.has_value(); }
    bool hasAuthenticatedSession() const override { return sessionClient && authenticated; }
    // Listening needs both a start and the test's listens flag.
    bool isListening() const override { return isRunning && listens; }
    bool hasControlReservation() const override { return reservation; }

private:
    void requireAuthenticated() const {
        if (!hasAuthenticatedSession()) {
            throw kestrand::LockedHostAccessError(kestrand::LockedHostAccessError::Code::daemonUnavailable);
        }
    }
    void closeSession(olvista::Termination termination) {
        closedSessions.push_back(std::move(termination));
        sessionClient.reset();
        authenticated = false;
    }
};

// Makes fake services and keeps every one it made, newest last.
struct FakeNetworkServiceFactory {
    std::vector<std::shared_ptr<FakeNetworkService>> made;

    kestrand::LockedHostNetworkServiceFactory factory() {
        // The lambda keeps this object's address, so the fake factory must outlive every use of
        // the returned factory.
        return [this](kestrand::LockedHostNetworkService::Configuration configuration) {
            made.push_back(std::make_shared<FakeNetworkService>(std::move(configuration)));
            return made.back();
        };
    }
    // Requires that at least one service was made.
    FakeNetworkService& latest() { return *made.back(); }
};

}  // namespace fakes
