#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>

#include "tools/test-client/DelayLine.hpp"

namespace testclient {

// Decides, packet by packet, which packets a lossy path drops: a two-state (Gilbert) model whose
// bad state drops everything, so losses come in bursts. Seeded, so a run can be repeated.
class BurstLossModel {
public:
    // `lossRate` is the long-run share of dropped packets (0 ≤ lossRate < 1); `meanBurstLength` the
    // mean number of packets a burst drops (≥ 1).
    BurstLossModel(std::uint64_t seed, double lossRate, double meanBurstLength);

    bool dropsNext();

private:
    std::mt19937_64 random_;
    double enterBurst_;
    double leaveBurst_;
    bool inBurst_ = false;
};

// A UDP relay on loopback between a client and a host: the client talks to `endpoint()`, the relay
// forwards to the host and back, dropping packets in either direction by its loss models and
// delaying those it keeps by a fixed one-way delay, as a long lossy network path does. One client
// at a time (the last address that sent to it).
class UdpLossRelay : public std::enable_shared_from_this<UdpLossRelay> {
public:
    struct Statistics {
        std::uint64_t forwardedToHost = 0;
        std::uint64_t forwardedToClient = 0;
        // Lost on the path by the loss model.
        std::uint64_t droppedToHost = 0;
        std::uint64_t droppedToClient = 0;
        // Dropped because a direction already held as many bytes as it may (see DelayLine).
        std::uint64_t overflowedToHost = 0;
        std::uint64_t overflowedToClient = 0;
    };

    struct Options {
        std::optional<BurstLossModel> lossTowardsClient;
        std::optional<BurstLossModel> lossTowardsHost;
        std::chrono::milliseconds delayTowardsClient{0};
        std::chrono::milliseconds delayTowardsHost{0};
        // The address the host sees the client at (it must be local, or bindable); the host's own
        // address when empty.
        std::optional<asio::ip::address> hostSideAddress;
    };

    static std::shared_ptr<UdpLossRelay> start(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                                               std::optional<BurstLossModel> towardsClient,
                                               std::optional<BurstLossModel> towardsHost = std::nullopt);
    // Throws std::system_error when the host side cannot bind its address.
    static std::shared_ptr<UdpLossRelay> start(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                                               Options options);
    ~UdpLossRelay();

    // The address the client connects to (same family and loopback address as the host).
    asio::ip::udp::endpoint endpoint() const;
    const Statistics& statistics() const { return statistics_; }
    void stop();

private:
    UdpLossRelay(asio::any_io_executor executor, asio::ip::udp::endpoint host, Options options);
    void receiveFromClient();
    void receiveFromHost();

    asio::ip::udp::endpoint host_;
    asio::ip::udp::socket clientSide_;
    asio::ip::udp::socket hostSide_;
    std::optional<asio::ip::udp::endpoint> client_;
    std::optional<BurstLossModel> towardsClient_;
    std::optional<BurstLossModel> towardsHost_;
    DelayLine lineToHost_;
    DelayLine lineToClient_;
    std::array<std::uint8_t, 65'536> fromClient_{};
    std::array<std::uint8_t, 65'536> fromHost_{};
    asio::ip::udp::endpoint sender_;
    asio::ip::udp::endpoint hostSender_;
    Statistics statistics_;
};

}  // namespace testclient
