/*
 * make() builds the relay and starts one receive loop per socket. Each loop copies a datagram out
 * of its fixed buffer, asks drops() with that direction's own burst counter, and counts the
 * result. It then forwards the datagram from the opposite socket, either at once or after a timer,
 * and re-arms. Every handler holds a shared_ptr to the relay, so the relay outlives all pending
 * operations. stop() closes both sockets, which ends the loops.
 */
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace testsupport {

// An in-process UDP relay between one client and one server on loopback, for tests that need loss:
// each direction drops datagrams at random (from a fixed seed), in bursts, and delays what it
// passes. The client sends to `port()`; the relay forwards to the target from its own socket and
// sends the answers back to wherever the client last sent from. Runs on the test's context.
class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
public:
    struct Direction {
        // Drawn against once per datagram outside a burst. At 0 no random number is drawn at all.
        double dropProbability = 0;
        // Once a datagram is dropped, this many more after it are dropped too.
        std::size_t burstLength = 0;
        // Zero sends in the receive handler itself, and any other value goes through a
        // steady_timer.
        std::chrono::milliseconds delay{0};
    };
    struct Profile {
        Direction toServer;
        Direction toClient;
    };
    // Counted per direction. Answers from the server that arrive before any client has sent are
    // neither forwarded nor dropped, so they are not counted.
    struct Counts {
        std::uint64_t forwarded = 0;
        std::uint64_t dropped = 0;
    };

    static std::shared_ptr<UdpRelay> make(asio::io_context& context, asio::ip::udp::endpoint target,
                                          std::uint32_t seed = 1) {
        // Built with new because the constructor is private. The receive loops call
        // shared_from_this(), so they can only start once a shared_ptr owns the relay.
        auto relay = std::shared_ptr<UdpRelay>(new UdpRelay(context, std::move(target), seed));
        relay->receiveFromClient();
        relay->receiveFromServer();
        return relay;
    }

    // Both sockets are bound to port 0, so the port is whatever the system assigned.
    std::uint16_t port() const { return front_.local_endpoint().port(); }
    void setProfile(const Profile& profile) { profile_ = profile; }
    const Counts& toServer() const { return toServerCounts_; }
    const Counts& toClient() const { return toClientCounts_; }

    // Closing cancels the pending receives, whose handlers then see an error and return without
    // re-arming. That lets go of their references to the relay.
    void stop() {
        asio::error_code ignored;
        front_.close(ignored);
        back_.close(ignored);
    }

private:
    using Datagram = std::vector<std::uint8_t>;
    // Large enough for the biggest UDP payload, so no datagram is cut short.
    static constexpr std::size_t largestDatagram = 65'536;

    // Both sockets bind to the target's address, so a loopback target gives a relay on loopback in
    // the same address family.
    UdpRelay(asio::io_context& context, asio::ip::udp::endpoint target, std::uint32_t seed)
        : context_(context),
          target_(std::move(target)),
          front_(context, asio::ip::udp::endpoint(target_.address(), 0)),
          back_(context, asio::ip::udp::endpoint(target_.address(), 0)),
          random_(seed) {}

    // Whether this datagram is dropped, with the direction's burst state.
    bool drops(const Direction& direction, std::size_t& burstLeft) {
        // With burstLength 2, a drawn drop sets burstLeft to 2. The next two datagrams are then
        // dropped here without a draw, giving three drops in a row before drawing resumes.
        if (burstLeft > 0) {
            --burstLeft;
            return true;
        }
        if (direction.dropProbability > 0 &&
            std::uniform_real_distribution<double>(0, 1)(random_) < direction.dropProbability) {
            burstLeft = direction.burstLength;
            return true;
        }
        return false;
    }

    void forward(asio::ip::udp::socket& socket, asio::ip::udp::endpoint to, Datagram bytes,
                 std::chrono::milliseconds delay) {
        auto self = shared_from_this();
        auto payload = std::make_shared<Datagram>(std::move(bytes));
        // The socket is captured by reference. That holds because self keeps the relay, and so the
        // socket member, alive. The payload is captured again in the completion handler so the
        // buffer lives until the send has finished.
        auto send = [self, &socket, to, payload] {
            // A delayed send can fire after stop(), and it then sends nothing.
            if (!socket.is_open()) {
                return;
            }
            socket.async_send_to(asio::buffer(*payload), to,
                                 [self, payload](asio::error_code, std::size_t) {});
        };
        if (delay.count() == 0) {
            send();
            return;
        }
        // The timer is owned by its own handler's capture, so it lives until it fires. A cancelled
        // wait skips the send.
        auto timer = std::make_shared<asio::steady_timer>(context_, delay);
        timer->async_wait([timer, send](asio::error_code error) {
            if (!error) {
                send();
            }
        });
    }

    void receiveFromClient() {
        auto self = shared_from_this();
        front_.async_receive_from(
            asio::buffer(frontBuffer_), clientSender_, [self](asio::error_code error, std::size_t size) {
                if (error) {
                    return;
                }
                // Updated on every datagram, so answers follow the client to whatever address it
                // last sent from.
                self->client_ = self->clientSender_;
                // Copied out because frontBuffer_ is reused by the next receive, which starts
                // before a delayed send goes out.
                Datagram bytes(self->frontBuffer_.begin(),
                               self->frontBuffer_.begin() + static_cast<std::ptrdiff_t>(size));
                if (self->drops(self->profile_.toServer, self->toServerBurst_)) {
                    ++self->toServerCounts_.dropped;
                } else {
                    ++self->toServerCounts_.forwarded;
                    self->forward(self->back_, self->target_, std::move(bytes),
                                  self->profile_.toServer.delay);
                }
                // Re-armed whether the datagram was dropped or forwarded. Only an error ends the
                // loop.
                self->receiveFromClient();
            });
    }

    void receiveFromServer() {
        auto self = shared_from_this();
        back_.async_receive_from(
            asio::buffer(backBuffer_), serverSender_, [self](asio::error_code error, std::size_t size) {
                if (error) {
                    return;
                }
                Datagram bytes(self->backBuffer_.begin(),
                               self->backBuffer_.begin() + static_cast<std::ptrdiff_t>(size));
                // Until a client has sent something, there is nowhere to send answers, so they are
                // discarded.
                if (self->client_) {
                    if (self->drops(self->profile_.toClient, self->toClientBurst_)) {
                        ++self->toClientCounts_.dropped;
                    } else {
                        ++self->toClientCounts_.forwarded;
                        self->forward(self->front_, *self->client_, std::move(bytes),
                                      self->profile_.toClient.delay);
                    }
                }
                self->receiveFromServer();
            });
    }

    asio::io_context& context_;
    asio::ip::udp::endpoint target_;
    asio::ip::udp::socket front_;
    asio::ip::udp::socket back_;
    std::mt19937 random_;
    Profile profile_;
    std::size_t toServerBurst_ = 0;
    std::size_t toClientBurst_ = 0;
    Counts toServerCounts_;
    Counts toClientCounts_;
    std::optional<asio::ip::udp::endpoint> client_;
    // Written by the pending async_receive_from, so it must be a member that lives as long as that
    // operation.
    asio::ip::udp::endpoint clientSender_;
    asio::ip::udp::endpoint serverSender_;
    std::array<std::uint8_t, largestDatagram> frontBuffer_{};
    std::array<std::uint8_t, largestDatagram> backBuffer_{};
};

}  // namespace testsupport
