/*
 * Relays UDP between one client and a fixed host. The client sends to a socket bound beside the
 * host's address, and each datagram passes an optional burst loss model and then a delay line
 * before a second socket sends it to the host. Replies from the host go back the same way to
 * whoever sent to the relay last. The two receive loops re-arm themselves while holding only a
 * weak pointer, so start() must create the owning shared pointer before they begin.
 */
#include "tools/test-client/UdpLossRelay.hpp"

#include <stdexcept>

namespace testclient {

BurstLossModel::BurstLossModel(std::uint64_t seed, double lossRate, double meanBurstLength) : random_(seed) {
    // Written as negated comparisons so that a NaN rate or burst length also fails the check and
    // throws.
    if (!(lossRate >= 0 && lossRate < 1) || !(meanBurstLength >= 1)) {
        throw std::invalid_argument("loss rate must be in [0, 1) and the mean burst at least 1");
    }
    // A burst ends after each dropped packet with probability 1 / mean; bursts start so that the
    // share of time in a burst equals the loss rate.
    leaveBurst_ = 1.0 / meanBurstLength;
    // For example, rate 0.1 and mean 2 give leave 0.5 and enter 0.1 × 0.5 / 0.9 ≈ 0.056, and the
    // steady share of time in a burst is 0.056 / (0.056 + 0.5) = 0.1.
    enterBurst_ = lossRate * leaveBurst_ / (1.0 - lossRate);
}

bool BurstLossModel::dropsNext() {
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // The state moves before this packet's fate is decided, so the packet that starts a burst is
    // dropped and the one that ends it gets through. Each call makes exactly one random draw.
    if (inBurst_) {
        if (uniform(random_) < leaveBurst_) {
            inBurst_ = false;
        }
    } else if (uniform(random_) < enterBurst_) {
        inBurst_ = true;
    }
    return inBurst_;
}

std::shared_ptr<UdpLossRelay> UdpLossRelay::start(asio::any_io_executor executor,
                                                  asio::ip::udp::endpoint host,
                                                  std::optional<BurstLossModel> towardsClient,
                                                  std::optional<BurstLossModel> towardsHost) {
    Options options;
    options.lossTowardsClient = std::move(towardsClient);
    options.lossTowardsHost = std::move(towardsHost);
    return start(std::move(executor), std::move(host), std::move(options));
}

std::shared_ptr<UdpLossRelay> UdpLossRelay::start(asio::any_io_executor executor,
                                                  asio::ip::udp::endpoint host, Options options) {
    // Built with new because the constructor is private. The receives start only after the shared
    // pointer owns the relay, since weak_from_this() would be empty inside the constructor.
    std::shared_ptr<UdpLossRelay> relay(new UdpLossRelay(std::move(executor), host, std::move(options)));
    relay->receiveFromClient();
    relay->receiveFromHost();
    return relay;
}

UdpLossRelay::UdpLossRelay(asio::any_io_executor executor, asio::ip::udp::endpoint host, Options options)
    : host_(host),
      clientSide_(executor, asio::ip::udp::endpoint(host.address(), 0)),
      hostSide_(executor, asio::ip::udp::endpoint(options.hostSideAddress.value_or(host.address()), 0)),
      towardsClient_(std::move(options.lossTowardsClient)),
      towardsHost_(std::move(options.lossTowardsHost)),
      lineToHost_(executor, options.delayTowardsHost,
                  [this](std::span<const std::uint8_t> datagram) {
                      asio::error_code ignored;
                      // Send errors are ignored, and the datagram is still counted as forwarded.
                      hostSide_.send_to(asio::buffer(datagram.data(), datagram.size()), host_, 0, ignored);
                      ++statistics_.forwardedToHost;
                  }),
      lineToClient_(executor, options.delayTowardsClient, [this](std::span<const std::uint8_t> datagram) {
          asio::error_code ignored;
          // client_ is read when the datagram is delivered, so after the delay it goes to the
          // newest client. Host datagrams are queued only once client_ has been set.
          clientSide_.send_to(asio::buffer(datagram.data(), datagram.size()), *client_, 0, ignored);
          ++statistics_.forwardedToClient;
      }) {}

UdpLossRelay::~UdpLossRelay() {
    stop();
}

asio::ip::udp::endpoint UdpLossRelay::endpoint() const {
    return clientSide_.local_endpoint();
}

void UdpLossRelay::stop() {
    lineToHost_.close();
    lineToClient_.close();
    asio::error_code ignored;
    clientSide_.close(ignored);
    hostSide_.close(ignored);
}

void UdpLossRelay::receiveFromClient() {
    clientSide_.async_receive_from(
        asio::buffer(fromClient_), sender_,
        [weak = weak_from_this()](const asio::error_code& error, std::size_t length) {
            auto self = weak.lock();
            // Ends the loop, with no re-arm, when the relay is gone, when stop() aborts pending
            // receives, or when the socket is closed.
            if (!self || error == asio::error::operation_aborted || !self->clientSide_.is_open()) {
                return;
            }
            // Any other error skips this datagram but keeps the loop receiving.
            if (!error) {
                self->client_ = self->sender_;
                if (self->towardsHost_ && self->towardsHost_->dropsNext()) {
                    ++self->statistics_.droppedToHost;
                } else if (!self->lineToHost_.push({self->fromClient_.data(), length})) {
                    ++self->statistics_.overflowedToHost;
                }
            }
            self->receiveFromClient();
        });
}

void UdpLossRelay::receiveFromHost() {
    hostSide_.async_receive_from(
        asio::buffer(fromHost_), hostSender_,
        [weak = weak_from_this()](const asio::error_code& error, std::size_t length) {
            auto self = weak.lock();
            if (!self || error == asio::error::operation_aborted || !self->hostSide_.is_open()) {
                return;
            }
            // Datagrams from any endpoint other than the host, or arriving before a client has
            // spoken, are discarded and not counted.
            if (!error && self->client_ && self->hostSender_ == self->host_) {
                if (self->towardsClient_ && self->towardsClient_->dropsNext()) {
                    ++self->statistics_.droppedToClient;
                } else if (!self->lineToClient_.push({self->fromHost_.data(), length})) {
                    ++self->statistics_.overflowedToClient;
                }
            }
            self->receiveFromHost();
        });
}

}  // namespace testclient
