#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform::testing {

// A UDP relay on ::1 between one client and a host, which the test steers: it keeps every datagram
// the client sent, can hold the client's datagrams back, let them through, send any of them again
// (as an attacker who saw them could), and drop what the host sends. The host sees every datagram
// from the relay's own address, replays included. The receives in flight share the relay's state,
// so the relay may go before the io_context has run their completions.
class DatagramRelay {
public:
    DatagramRelay(asio::io_context& context, asio::ip::udp::endpoint host)
        : state_(std::make_shared<State>(context, std::move(host))) {
        receiveFromClient(state_);
        receiveFromHost(state_);
    }
    ~DatagramRelay() {
        asio::error_code ignored;
        state_->towardsClient.close(ignored);
        state_->towardsHost.close(ignored);
    }
    DatagramRelay(const DatagramRelay&) = delete;
    DatagramRelay& operator=(const DatagramRelay&) = delete;

    // Where the client sends.
    asio::ip::udp::endpoint endpoint() const { return state_->towardsClient.local_endpoint(); }

    // Every datagram the client sent, in order, held ones included.
    const std::vector<std::vector<std::uint8_t>>& fromClient() const { return state_->fromClient; }
    std::size_t fromHostCount() const { return state_->fromHost; }

    // While held, the client's datagrams wait; `release` sends those waiting on, in order.
    void hold() { state_->holding = true; }
    void release() {
        state_->holding = false;
        for (const auto index : state_->held) {
            toHost(state_->fromClient[index]);
        }
        state_->held.clear();
    }
    // Sends the client's datagram `index` to the host (again).
    void resend(std::size_t index) { toHost(state_->fromClient.at(index)); }
    // Sends bytes of the test's own to the host, from the relay's address.
    void toHost(const std::vector<std::uint8_t>& bytes) { state_->toHost(bytes); }
    // While set, what the host sends never reaches the client.
    void dropFromHost(bool drop) { state_->droppingFromHost = drop; }

private:
    struct State {
        State(asio::io_context& context, asio::ip::udp::endpoint hostEndpoint)
            : host(std::move(hostEndpoint)),
              towardsClient(context, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0)),
              towardsHost(context, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0)) {}
        void toHost(const std::vector<std::uint8_t>& bytes) {
            asio::error_code ignored;
            towardsHost.send_to(asio::buffer(bytes), host, 0, ignored);
        }

        asio::ip::udp::endpoint host;
        asio::ip::udp::socket towardsClient;
        asio::ip::udp::socket towardsHost;
        std::optional<asio::ip::udp::endpoint> client;
        asio::ip::udp::endpoint sender;
        std::array<std::uint8_t, 65'536> clientBuffer{};
        std::array<std::uint8_t, 65'536> hostBuffer{};
        std::vector<std::vector<std::uint8_t>> fromClient;
        std::vector<std::size_t> held;
        std::size_t fromHost = 0;
        bool holding = false;
        bool droppingFromHost = false;
    };

    static void receiveFromClient(std::shared_ptr<State> state) {
        auto& socket = state->towardsClient;
        socket.async_receive_from(
            asio::buffer(state->clientBuffer), state->sender,
            [state](const asio::error_code& error, std::size_t length) {
                if (error == asio::error::operation_aborted || !state->towardsClient.is_open()) {
                    return;
                }
                if (!error) {
                    state->client = state->sender;
                    state->fromClient.emplace_back(
                        state->clientBuffer.begin(),
                        state->clientBuffer.begin() + static_cast<std::ptrdiff_t>(length));
                    if (state->holding) {
                        state->held.push_back(state->fromClient.size() - 1);
                    } else {
                        state->toHost(state->fromClient.back());
                    }
                }
                receiveFromClient(state);
            });
    }
    static void receiveFromHost(std::shared_ptr<State> state) {
        auto& socket = state->towardsHost;
        socket.async_receive(
            asio::buffer(state->hostBuffer), [state](const asio::error_code& error, std::size_t length) {
                if (error == asio::error::operation_aborted || !state->towardsHost.is_open()) {
                    return;
                }
                if (!error) {
                    ++state->fromHost;
                    if (state->client && !state->droppingFromHost) {
                        asio::error_code ignored;
                        state->towardsClient.send_to(asio::buffer(state->hostBuffer.data(), length),
                                                     *state->client, 0, ignored);
                    }
                }
                receiveFromHost(state);
            });
    }

    std::shared_ptr<State> state_;
};

}  // namespace platform::testing
