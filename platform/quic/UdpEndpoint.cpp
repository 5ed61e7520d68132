#include "platform/quic/UdpEndpoint.hpp"

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "platform/network/NetError.hpp"
#include "platform/quic/QuicConnection.hpp"

namespace platform {
namespace {

std::string key(std::span<const std::uint8_t> id) {
    return std::string(id.begin(), id.end());
}

void setOption(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        throw NetError(NetError::Domain::posix, errno, "setsockopt");
    }
}

}  // namespace

UdpEndpoint::UdpEndpoint(const asio::any_io_executor& executor) : socket_(executor) {}

UdpEndpoint::~UdpEndpoint() {
    close();
}

std::shared_ptr<UdpEndpoint> UdpEndpoint::open(const asio::any_io_executor& executor,
                                               const asio::ip::address& address, std::uint16_t port) {
    std::shared_ptr<UdpEndpoint> endpoint(new UdpEndpoint(executor));
    std::error_code error;
    const auto protocol = address.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
    endpoint->socket_.open(protocol, error);
    if (error) {
        throw NetError(NetError::Domain::posix, error.value(), "socket");
    }
    const int fd = endpoint->socket_.native_handle();
    if (address.is_v6()) {
        setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
        setOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    }
    setOption(fd, IPPROTO_IP, IP_PKTINFO, 1);
    endpoint->socket_.non_blocking(true, error);
    endpoint->socket_.bind(asio::ip::udp::endpoint(address, port), error);
    if (error) {
        throw NetError(NetError::Domain::posix, error.value(), "bind");
    }
    endpoint->port_ = endpoint->socket_.local_endpoint(error).port();
    return endpoint;
}

void UdpEndpoint::close() {
    std::error_code ignored;
    if (socket_.is_open()) {
        socket_.close(ignored);
    }
}

void UdpEndpoint::startReceiving() {
    if (receiving_) {
        return;
    }
    receiving_ = true;
    receiveLoop(weak_from_this());
}

void UdpEndpoint::receiveLoop(std::weak_ptr<UdpEndpoint> weak) {
    auto self = weak.lock();
    if (!self || !self->socket_.is_open()) {
        return;
    }
    self->socket_.async_wait(asio::ip::udp::socket::wait_read, [weak](std::error_code error) {
        auto endpoint = weak.lock();
        if (error || !endpoint || !endpoint->socket_.is_open()) {
            return;
        }
        // Drain a bounded batch, then yield to other work before waiting again.
        for (int i = 0; i < 64 && endpoint->socket_.is_open(); ++i) {
            UdpPacket packet;
            auto& scratch = endpoint->scratch_;
            iovec iov{scratch.data(), scratch.size()};
            alignas(cmsghdr) std::uint8_t control[256];
            msghdr message{};
            message.msg_name = &packet.remote;
            message.msg_namelen = sizeof packet.remote;
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(endpoint->socket_.native_handle(), &message, MSG_DONTWAIT);
            if (n < 0) {
                break;  // EAGAIN, or an error the next wait reports again
            }
            packet.bytes.assign(scratch.begin(), scratch.begin() + n);
            packet.remoteLength = message.msg_namelen;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    packet.interfaceIndex = static_cast<std::uint32_t>(info.ipi_ifindex);
                    if (packet.remote.ss_family == AF_INET6) {
                        // A v4 peer on a dual-stack socket: keep the local address in the same
                        // (v4-mapped) family as the remote one.
                        sockaddr_in6 local{};
                        local.sin6_family = AF_INET6;
                        local.sin6_addr.s6_addr[10] = 0xff;
                        local.sin6_addr.s6_addr[11] = 0xff;
                        std::memcpy(&local.sin6_addr.s6_addr[12], &info.ipi_addr, 4);
                        local.sin6_port = htons(endpoint->port_);
                        std::memcpy(&packet.local, &local, sizeof local);
                        packet.localLength = sizeof local;
                    } else {
                        sockaddr_in local{};
                        local.sin_family = AF_INET;
                        local.sin_addr = info.ipi_addr;
                        local.sin_port = htons(endpoint->port_);
                        std::memcpy(&packet.local, &local, sizeof local);
                        packet.localLength = sizeof local;
                    }
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    packet.interfaceIndex = info.ipi6_ifindex;
                    sockaddr_in6 local{};
                    local.sin6_family = AF_INET6;
                    local.sin6_addr = info.ipi6_addr;
                    local.sin6_port = htons(endpoint->port_);
                    if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) {
                        local.sin6_scope_id = info.ipi6_ifindex;
                    }
                    std::memcpy(&packet.local, &local, sizeof local);
                    packet.localLength = sizeof local;
                }
            }
            if (packet.localLength == 0) {
                continue;  // no local address: cannot be answered on the right path
            }
            if (endpoint->admitsInterface && !endpoint->admitsInterface(packet.interfaceIndex)) {
                continue;
            }
            endpoint->deliver(packet);
        }
        receiveLoop(weak);
    });
}

void UdpEndpoint::deliver(UdpPacket& packet) {
    if (auto sole = sole_.lock()) {
        sole->receivePacket(packet);
        return;
    }
    ngtcp2_version_cid vc{};
    const int rc =
        ngtcp2_pkt_decode_version_cid(&vc, packet.bytes.data(), packet.bytes.size(), connectionIdLength);
    if (rc != 0 && rc != NGTCP2_ERR_VERSION_NEGOTIATION) {
        return;
    }
    auto route = routes_.find(key({vc.dcid, vc.dcidlen}));
    if (route != routes_.end()) {
        if (auto connection = route->second.lock()) {
            connection->receivePacket(packet);
            return;
        }
        routes_.erase(route);
    }
    if (onUnroutedPacket) {
        onUnroutedPacket(packet);
    }
}

void UdpEndpoint::addRoute(std::span<const std::uint8_t> connectionId,
                           std::weak_ptr<QuicConnection> connection) {
    routes_[key(connectionId)] = std::move(connection);
}

void UdpEndpoint::removeRoute(std::span<const std::uint8_t> connectionId) {
    routes_.erase(key(connectionId));
}

void UdpEndpoint::send(const sockaddr* local, socklen_t, const sockaddr* remote, socklen_t remoteLength,
                       std::uint32_t interfaceIndex, std::span<const std::uint8_t> bytes) {
    if (!socket_.is_open()) {
        return;
    }
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))]{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(remote);
    message.msg_namelen = remoteLength;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    // Reply from the address and interface the peer used, so the path follows the ingress interface.
    if (local != nullptr) {
        message.msg_control = control;
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
        if (local->sa_family == AF_INET6) {
            const auto* local6 = reinterpret_cast<const sockaddr_in6*>(local);
            if (IN6_IS_ADDR_V4MAPPED(&local6->sin6_addr)) {
                in_pktinfo info{};
                info.ipi_ifindex = static_cast<int>(interfaceIndex);
                std::memcpy(&info.ipi_spec_dst, &local6->sin6_addr.s6_addr[12], 4);
                c->cmsg_level = IPPROTO_IP;
                c->cmsg_type = IP_PKTINFO;
                c->cmsg_len = CMSG_LEN(sizeof info);
                std::memcpy(CMSG_DATA(c), &info, sizeof info);
                message.msg_controllen = CMSG_SPACE(sizeof info);
            } else {
                in6_pktinfo info{};
                info.ipi6_ifindex = interfaceIndex;
                info.ipi6_addr = local6->sin6_addr;
                c->cmsg_level = IPPROTO_IPV6;
                c->cmsg_type = IPV6_PKTINFO;
                c->cmsg_len = CMSG_LEN(sizeof info);
                std::memcpy(CMSG_DATA(c), &info, sizeof info);
                message.msg_controllen = CMSG_SPACE(sizeof info);
            }
        } else {
            in_pktinfo info{};
            info.ipi_ifindex = static_cast<int>(interfaceIndex);
            info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(local)->sin_addr;
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            message.msg_controllen = CMSG_SPACE(sizeof info);
        }
    }
    ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
}

}  // namespace platform
