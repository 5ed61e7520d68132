#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "olvista/core/PairingCredential.hpp"
#include "platform/quic/QuicConnection.hpp"

namespace testclient {

// Hostile clients of the host's direct QUIC service, for tests and benchmarks of its admission: each
// flow comes from its own loopback address, as an attacker with many addresses would. Every call runs
// on the executor given.

// The loopback address of made-up source number `index`: 127.1.x.y, never an address a real client
// of the tests uses.
std::string loopbackSource(std::size_t index);

// Sends the first Initial of a connection from `from`, and nothing after it: what the host sees of
// a sender that never receives its answers (a forged source).
void sendFirstInitialOnly(const asio::any_io_executor& executor, const asio::ip::udp::endpoint& host,
                          const std::string& from);

// Completes the QUIC handshake from `from` (following a Retry when asked) and then does nothing: no
// stream, no admission. Throws platform::NetError when the host refuses or the handshake fails.
asio::awaitable<std::shared_ptr<platform::QuicConnection>> openSilentConnection(
    asio::any_io_executor executor, asio::ip::udp::endpoint host, std::string from);

// Stalls until stopped: each of `silentSources` keeps one silent connection open (and opens the
// next as soon as the host ends or refuses it), and every `blindInterval` a fresh source sends a
// first Initial only.
class StallStream : public std::enable_shared_from_this<StallStream> {
public:
    struct Counts {
        std::uint64_t silentOpened = 0;
        std::uint64_t silentRefused = 0;
        std::uint64_t firstInitialsSent = 0;
    };

    static std::shared_ptr<StallStream> start(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                                              std::vector<std::string> silentSources,
                                              std::chrono::milliseconds blindInterval,
                                              std::size_t firstBlindSource);
    // Ends every silent connection; the flows finish soon after (see `isFinished`).
    void stop();
    bool isFinished() const { return running_ == 0; }
    const Counts& counts() const { return counts_; }

private:
    StallStream(asio::any_io_executor executor, asio::ip::udp::endpoint host)
        : executor_(std::move(executor)), host_(std::move(host)) {}
    asio::awaitable<void> keepSilent(std::string source);
    asio::awaitable<void> sendFirstInitials(std::chrono::milliseconds interval, std::size_t firstSource);

    asio::any_io_executor executor_;
    asio::ip::udp::endpoint host_;
    bool stopped_ = false;
    int running_ = 0;
    Counts counts_;
    std::vector<std::weak_ptr<platform::QuicConnection>> open_;
};

// Admission attempts that fail (a credential the host does not know), `flows` at a time, cycling
// through `sourceCount` sources from `firstSource` on, until stopped.
class AdmissionFlood : public std::enable_shared_from_this<AdmissionFlood> {
public:
    static std::shared_ptr<AdmissionFlood> start(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                                                 olvista::PairingCredential unknownCredential,
                                                 std::size_t sourceCount, std::size_t flows,
                                                 std::size_t firstSource = 0);
    // The flows finish their attempt under way and stop (see `isFinished`).
    void stop() { stopped_ = true; }
    bool isFinished() const { return running_ == 0; }
    // Attempts made (every one fails), and how many of them ended before the QUIC handshake did
    // (the host had no slot for them).
    std::uint64_t attempts() const { return attempts_; }
    std::uint64_t refusedConnections() const { return refusedConnections_; }

private:
    AdmissionFlood(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                   olvista::PairingCredential credential)
        : executor_(std::move(executor)), host_(std::move(host)), credential_(std::move(credential)) {}
    asio::awaitable<void> flow();

    asio::any_io_executor executor_;
    asio::ip::udp::endpoint host_;
    olvista::PairingCredential credential_;
    std::size_t sourceCount_ = 1;
    std::size_t firstSource_ = 0;
    std::size_t next_ = 0;
    bool stopped_ = false;
    int running_ = 0;
    std::uint64_t attempts_ = 0;
    std::uint64_t refusedConnections_ = 0;
};

}  // namespace testclient
