#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "olvista/core/PairingCredential.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "platform/quic/QuicConnection.hpp"

namespace testclient {

// Hostile clients of the host's direct QUIC service, for tests and benchmarks of its admission: each
// flow comes from its own address, as an attacker with many addresses would. Every call runs on the
// executor given. Flows that pause between steps do so on the clock given (a manual clock in tests
// on the session clock), the steady clock when none is.

// The client side of an attacker at `from`: it talks to anyone (no certificate check) and gives up
// its handshake after five seconds.
platform::ClientParameters attackerParameters(const std::string& from);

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

// What a source heard back from the host, by the kinds of QUIC packets in each datagram.
struct HostPacketCounts {
    std::uint64_t retries = 0;
    // Datagrams carrying a Handshake packet: the host was doing a handshake with the source.
    std::uint64_t handshakes = 0;
    std::uint64_t datagrams = 0;
};

// The kinds of the long-header packets coalesced in one datagram from a server.
struct LongHeaderKinds {
    bool initial = false;
    bool handshake = false;
    bool retry = false;
};
LongHeaderKinds longHeaderKinds(std::span<const std::uint8_t> datagram);

// A QUIC client at `from` that talks to the host through a relay of its own: the relay sends to the
// host from `from`, and passes back what the host sends, or (`passesOnlyRetries`) only its Retry
// packets. Such a client answers the host's Retry, proving its address, and then never finishes
// its handshake, since it hears nothing more. `reconnect` begins a new connection from the same
// address and drops the one before without a word, as a sender refreshing a stalled handshake
// does.
class RelayedSource : public std::enable_shared_from_this<RelayedSource> {
public:
    static std::shared_ptr<RelayedSource> open(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                                               const std::string& from, bool passesOnlyRetries);
    ~RelayedSource();
    void reconnect();
    void stop();
    const std::shared_ptr<platform::QuicConnection>& connection() const { return connection_; }
    const HostPacketCounts& hostPackets() const { return hostPackets_; }

private:
    RelayedSource(asio::any_io_executor executor, asio::ip::udp::endpoint host, const std::string& from,
                  bool passesOnlyRetries);
    void receiveFromClient();
    void receiveFromHost();

    asio::any_io_executor executor_;
    asio::ip::udp::endpoint host_;
    bool passesOnlyRetries_;
    asio::ip::udp::socket towardsHost_;
    asio::ip::udp::socket towardsClient_;
    std::optional<asio::ip::udp::endpoint> client_;
    asio::ip::udp::endpoint sender_;
    std::array<std::uint8_t, 65'536> buffer_{};
    std::array<std::uint8_t, 65'536> hostBuffer_{};
    std::shared_ptr<platform::QuicConnection> connection_;
    HostPacketCounts hostPackets_;
};

// Keeps a stalled handshake going from each of `sources`: one that proved its address and will
// never finish, replaced by a new one from the same address every `interval`, until stopped.
class HandshakeRefresher : public std::enable_shared_from_this<HandshakeRefresher> {
public:
    static std::shared_ptr<HandshakeRefresher> start(
        asio::any_io_executor executor, asio::ip::udp::endpoint host, std::vector<std::string> sources,
        std::chrono::milliseconds interval, std::optional<olvista::ProtocolClock> clock = std::nullopt);
    void stop();
    bool isFinished() const { return running_ == 0; }
    std::uint64_t handshakesBegun() const { return begun_; }
    // What the host sent back to all of them.
    HostPacketCounts hostPackets() const;

private:
    HandshakeRefresher(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                       std::optional<olvista::ProtocolClock> clock)
        : executor_(std::move(executor)), host_(std::move(host)), clock_(std::move(clock)) {}
    asio::awaitable<void> refresh(std::shared_ptr<RelayedSource> source, std::chrono::milliseconds interval);

    asio::any_io_executor executor_;
    asio::ip::udp::endpoint host_;
    std::optional<olvista::ProtocolClock> clock_;
    std::vector<std::shared_ptr<RelayedSource>> sources_;
    bool stopped_ = false;
    int running_ = 0;
    std::uint64_t begun_ = 0;
};

// Keeps, from each of `sources`, one connection that completes its handshake and then sends its
// admission request's header a byte every `interval`, so the request is never whole before the
// host's first-stream deadline; a new one as soon as the host ends or refuses it, until stopped.
class TrickleStream : public std::enable_shared_from_this<TrickleStream> {
public:
    static std::shared_ptr<TrickleStream> start(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                                                std::vector<std::string> sources,
                                                std::chrono::milliseconds interval,
                                                std::optional<olvista::ProtocolClock> clock = std::nullopt);
    // Ends every connection; the flows finish soon after (see `isFinished`).
    void stop();
    bool isFinished() const { return running_ == 0; }
    std::uint64_t connectionsOpened() const { return opened_; }
    std::uint64_t bytesSent() const { return bytesSent_; }

private:
    TrickleStream(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                  std::optional<olvista::ProtocolClock> clock)
        : executor_(std::move(executor)), host_(std::move(host)), clock_(std::move(clock)) {}
    asio::awaitable<void> trickle(std::string source, std::chrono::milliseconds interval);

    asio::any_io_executor executor_;
    asio::ip::udp::endpoint host_;
    std::optional<olvista::ProtocolClock> clock_;
    bool stopped_ = false;
    int running_ = 0;
    std::uint64_t opened_ = 0;
    std::uint64_t bytesSent_ = 0;
    std::vector<std::weak_ptr<platform::QuicConnection>> open_;
};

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
                                              std::size_t firstBlindSource,
                                              std::optional<olvista::ProtocolClock> clock = std::nullopt);
    // Ends every silent connection; the flows finish soon after (see `isFinished`).
    void stop();
    bool isFinished() const { return running_ == 0; }
    const Counts& counts() const { return counts_; }

private:
    StallStream(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                std::optional<olvista::ProtocolClock> clock)
        : executor_(std::move(executor)), host_(std::move(host)), clock_(std::move(clock)) {}
    asio::awaitable<void> keepSilent(std::string source);
    asio::awaitable<void> sendFirstInitials(std::chrono::milliseconds interval, std::size_t firstSource);

    asio::any_io_executor executor_;
    asio::ip::udp::endpoint host_;
    std::optional<olvista::ProtocolClock> clock_;
    bool stopped_ = false;
    int running_ = 0;
    Counts counts_;
    std::vector<std::weak_ptr<platform::QuicConnection>> open_;
};

// Admission attempts that fail (a credential the host does not know), `flows` at a time, cycling
// through `sourceCount` sources from `firstSource` on (or through the sources given), until stopped.
class AdmissionFlood : public std::enable_shared_from_this<AdmissionFlood> {
public:
    static std::shared_ptr<AdmissionFlood> start(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                                                 olvista::PairingCredential unknownCredential,
                                                 std::size_t sourceCount, std::size_t flows,
                                                 std::size_t firstSource = 0);
    static std::shared_ptr<AdmissionFlood> start(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                                                 olvista::PairingCredential unknownCredential,
                                                 std::vector<std::string> sources, std::size_t flows);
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
    std::vector<std::string> sources_;
    std::size_t next_ = 0;
    bool stopped_ = false;
    int running_ = 0;
    std::uint64_t attempts_ = 0;
    std::uint64_t refusedConnections_ = 0;
};

}  // namespace testclient
