#include "tools/test-client/UdpLossRelay.hpp"

#include <stdexcept>

namespace testclient {

BurstLossModel::BurstLossModel(std::uint64_t seed, double lossRate, double meanBurstLength) : random_(seed) {
    if (!(lossRate >= 0 && lossRate < 1) || !(meanBurstLength >= 1)) {
        throw std::invalid_argument("loss rate must be in [0, 1) and the mean burst at least 1");
    }
    // A burst ends after each dropped packet with probability 1 / mean; bursts start so that the
    // share of time in a burst equals the loss rate.
    leaveBurst_ = 1.0 / meanBurstLength;
    enterBurst_ = lossRate * leaveBurst_ / (1.0 - lossRate);
}

bool BurstLossModel::dropsNext() {
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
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
    std::shared_ptr<UdpLossRelay> relay(
        new UdpLossRelay(std::move(executor), host, std::move(towardsClient), std::move(towardsHost)));
    relay->receiveFromClient();
    relay->receiveFromHost();
    return relay;
}

UdpLossRelay::UdpLossRelay(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                           std::optional<BurstLossModel> towardsClient,
                           std::optional<BurstLossModel> towardsHost)
    : host_(host),
      clientSide_(executor, asio::ip::udp::endpoint(host.address(), 0)),
      hostSide_(executor, asio::ip::udp::endpoint(host.address(), 0)),
      towardsClient_(std::move(towardsClient)),
      towardsHost_(std::move(towardsHost)) {}

UdpLossRelay::~UdpLossRelay() {
    stop();
}

asio::ip::udp::endpoint UdpLossRelay::endpoint() const {
    return clientSide_.local_endpoint();
}

void UdpLossRelay::stop() {
    asio::error_code ignored;
    clientSide_.close(ignored);
    hostSide_.close(ignored);
}

void UdpLossRelay::receiveFromClient() {
    clientSide_.async_receive_from(
        asio::buffer(fromClient_), sender_,
        [weak = weak_from_this()](const asio::error_code& error, std::size_t length) {
            auto self = weak.lock();
            if (!self || error == asio::error::operation_aborted || !self->clientSide_.is_open()) {
                return;
            }
            if (!error) {
                self->client_ = self->sender_;
                if (self->towardsHost_ && self->towardsHost_->dropsNext()) {
                    ++self->statistics_.droppedToHost;
                } else {
                    asio::error_code ignored;
                    self->hostSide_.send_to(asio::buffer(self->fromClient_.data(), length), self->host_, 0,
                                            ignored);
                    ++self->statistics_.forwardedToHost;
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
            if (!error && self->client_ && self->hostSender_ == self->host_) {
                if (self->towardsClient_ && self->towardsClient_->dropsNext()) {
                    ++self->statistics_.droppedToClient;
                } else {
                    asio::error_code ignored;
                    self->clientSide_.send_to(asio::buffer(self->fromHost_.data(), length), *self->client_, 0,
                                              ignored);
                    ++self->statistics_.forwardedToClient;
                }
            }
            self->receiveFromHost();
        });
}

}  // namespace testclient
