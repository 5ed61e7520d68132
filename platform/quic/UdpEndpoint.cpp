/*
 * Runs one UDP socket on behalf of QUIC connections. open binds the socket with packet-info
 * options, so each received datagram reports its local address and ingress interface. A chain of
 * readiness waits drains batches with recvmmsg, splits GRO-joined runs back into datagrams and
 * passes each one to deliver. deliver gives every packet to a sole connection when one is set;
 * otherwise it routes by destination connection ID through routes_ and hands the rest to
 * onUnroutedPacket. send copies outgoing packets into a fixed queue, and flush writes that queue
 * with sendmmsg, joining runs to one peer into UDP_SEGMENT messages after a deferred flush has let
 * the batch grow.
 */
#include "platform/quic/UdpEndpoint.hpp"

#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "platform/network/NetError.hpp"
#include "platform/quic/QuicConnection.hpp"

namespace platform {
namespace {

// Keys the route map by the exact ID bytes and length.
std::string key(std::span<const std::uint8_t> id) {
    return std::string(id.begin(), id.end());
}

// Throws with the errno of a failed setsockopt, so open stops at any option it needs.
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
    // The socket's family follows the bind address.
    const auto protocol = address.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
    endpoint->socket_.open(protocol, error);
    if (error) {
        throw NetError(NetError::Domain::posix, error.value(), "socket");
    }
    const int fd = endpoint->socket_.native_handle();
    if (address.is_v6()) {
        // Lets an IPv6 socket take IPv4 peers too, as v4-mapped addresses, so one bind to the
        // any-address serves both families.
        setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
        // With packet info enabled, recvmmsg reports each datagram's local address and interface;
        // readPacketInfo needs these, or the datagram is skipped.
        setOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    }
    // Set on IPv6 sockets as well, because IPv4 datagrams arriving on a dual-stack socket report
    // IP_PKTINFO rather than IPV6_PKTINFO.
    setOption(fd, IPPROTO_IP, IP_PKTINFO, 1);
    // Runs of datagrams from one peer may arrive as one message (split again on receipt); kernels
    // without it deliver them one by one, as before.
    const int gro = 1;
    (void)::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &gro, sizeof gro);
    endpoint->socket_.non_blocking(true, error);
    endpoint->socket_.bind(asio::ip::udp::endpoint(address, port), error);
    if (error) {
        throw NetError(NetError::Domain::posix, error.value(), "bind");
    }
    // With port 0 the kernel picks the port. It is read back so that the local addresses built
    // from packet info carry the real port.
    endpoint->port_ = endpoint->socket_.local_endpoint(error).port();
    return endpoint;
}

// Queued packets are flushed before the close. After the close, send drops packets and the receive
// chain stops at its next check.
void UdpEndpoint::close() {
    std::error_code ignored;
    if (socket_.is_open()) {
        flush();
        socket_.close(ignored);
    }
}

void UdpEndpoint::startReceiving() {
    // Only the first call starts the receive chain.
    if (receiving_) {
        return;
    }
    receiving_ = true;
    // The chain holds only a weak pointer, so it never keeps the endpoint alive.
    receiveLoop(weak_from_this());
}

// Buffers for one recvmmsg batch; they are allocated on the first readable wakeup and reused
// afterwards.
struct UdpEndpoint::ReceiveSlots {
    std::array<std::array<std::uint8_t, receiveSlotSize>, receiveBatchSize> buffers;
    std::array<sockaddr_storage, receiveBatchSize> names;
    std::array<std::array<std::uint8_t, 256>, receiveBatchSize> controls;
    std::array<iovec, receiveBatchSize> vectors;
    std::array<mmsghdr, receiveBatchSize> headers;
    UdpPacket packet;  // reused, so its buffer is allocated once
};

namespace {

// The local address and ingress interface of a received packet, from its IP_PKTINFO or
// IPV6_PKTINFO (false when there is none), and the size of its datagrams when UDP_GRO joined
// several (0 otherwise).
bool readPacketInfo(msghdr& message, std::uint16_t port, UdpPacket& packet, std::size_t& segmentSize) {
    // Reset first, because `packet` is reused for every datagram and must not keep an earlier
    // datagram's local address or interface.
    packet.localLength = 0;
    packet.interfaceIndex = 0;
    segmentSize = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            // A non-positive size counts as no segmentation, so the datagram is delivered whole.
            segmentSize = size > 0 ? static_cast<std::size_t>(size) : 0;
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            packet.interfaceIndex = static_cast<std::uint32_t>(info.ipi_ifindex);
            if (packet.remote.ss_family == AF_INET6) {
                // A v4 peer on a dual-stack socket: keep the local address in the same
                // (v4-mapped) family as the remote one.
                sockaddr_in6 local{};
                local.sin6_family = AF_INET6;
                // Bytes 10 and 11 set to 0xff, followed by the IPv4 address in bytes 12 to 15,
                // form the standard ::ffff:a.b.c.d mapped address.
                local.sin6_addr.s6_addr[10] = 0xff;
                local.sin6_addr.s6_addr[11] = 0xff;
                std::memcpy(&local.sin6_addr.s6_addr[12], &info.ipi_addr, 4);
                local.sin6_port = htons(port);
                std::memcpy(&packet.local, &local, sizeof local);
                packet.localLength = sizeof local;
            } else {
                sockaddr_in local{};
                local.sin_family = AF_INET;
                local.sin_addr = info.ipi_addr;
                local.sin_port = htons(port);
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
            local.sin6_port = htons(port);
            // A link-local source address is only usable together with its interface, so the
            // interface index becomes its scope ID.
            if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) {
                local.sin6_scope_id = info.ipi6_ifindex;
            }
            std::memcpy(&packet.local, &local, sizeof local);
            packet.localLength = sizeof local;
        }
    }
    // False when no packet info arrived; the receive loop then skips the datagram.
    return packet.localLength != 0;
}

}  // namespace

void UdpEndpoint::receiveLoop(std::weak_ptr<UdpEndpoint> weak) {
    auto self = weak.lock();
    if (!self || !self->socket_.is_open()) {
        return;
    }
    // Each wakeup re-arms the wait at its end through receiveLoop. A wait error, a destroyed
    // endpoint or a closed socket ends the chain.
    self->socket_.async_wait(asio::ip::udp::socket::wait_read, [weak](std::error_code error) {
        auto endpoint = weak.lock();
        if (error || !endpoint || !endpoint->socket_.is_open()) {
            return;
        }
        if (!endpoint->receiveSlots_) {
            endpoint->receiveSlots_ = std::make_unique<ReceiveSlots>();
        }
        auto& slots = *endpoint->receiveSlots_;
        // Drain a bounded number of batches, then yield to other work before waiting again.
        for (int batch = 0; batch < 2 && endpoint->socket_.is_open(); ++batch) {
            for (std::size_t i = 0; i < receiveBatchSize; ++i) {
                // The headers are rebuilt for every batch, because recvmmsg overwrites
                // msg_namelen, msg_controllen and msg_flags.
                slots.vectors[i] = {slots.buffers[i].data(), slots.buffers[i].size()};
                msghdr& message = slots.headers[i].msg_hdr;
                message = {};
                message.msg_name = &slots.names[i];
                message.msg_namelen = sizeof slots.names[i];
                message.msg_iov = &slots.vectors[i];
                message.msg_iovlen = 1;
                message.msg_control = slots.controls[i].data();
                message.msg_controllen = slots.controls[i].size();
                slots.headers[i].msg_len = 0;
            }
            // MSG_DONTWAIT keeps the executor from blocking: an emptied socket returns EAGAIN
            // instead.
            const int count = ::recvmmsg(endpoint->socket_.native_handle(), slots.headers.data(),
                                         static_cast<unsigned>(receiveBatchSize), MSG_DONTWAIT, nullptr);
            if (count <= 0) {
                break;  // EAGAIN, or an error the next wait reports again
            }
            for (int i = 0; i < count && endpoint->socket_.is_open(); ++i) {
                msghdr& message = slots.headers[static_cast<std::size_t>(i)].msg_hdr;
                if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
                    continue;  // larger than any packet a peer may send us
                }
                UdpPacket& packet = slots.packet;
                std::memcpy(&packet.remote, message.msg_name, message.msg_namelen);
                packet.remoteLength = message.msg_namelen;
                std::size_t segmentSize = 0;
                if (!readPacketInfo(message, endpoint->port_, packet, segmentSize)) {
                    continue;  // no local address: cannot be answered on the right path
                }
                // When admitsInterface is set, it filters by ingress interface index before any
                // routing.
                if (endpoint->admitsInterface && !endpoint->admitsInterface(packet.interfaceIndex)) {
                    continue;
                }
                const auto* data = slots.buffers[static_cast<std::size_t>(i)].data();
                const std::size_t length = slots.headers[static_cast<std::size_t>(i)].msg_len;
                // With GRO, every segmentSize bytes is one datagram and the last may be shorter.
                // For example, 3000 bytes with segment size 1200 are delivered as 1200, 1200 and
                // 600 bytes.
                const std::size_t step = segmentSize > 0 ? segmentSize : length;
                // The socket is checked again on each datagram, because code reached through
                // deliver may close the endpoint.
                for (std::size_t offset = 0; offset < length && endpoint->socket_.is_open(); offset += step) {
                    packet.bytes.assign(data + offset, data + offset + std::min(step, length - offset));
                    endpoint->deliver(packet);
                }
            }
            // A short batch means the socket is drained; only a full batch goes on to a second
            // recvmmsg.
            if (static_cast<std::size_t>(count) < receiveBatchSize) {
                break;
            }
        }
        receiveLoop(weak);
    });
}

void UdpEndpoint::deliver(UdpPacket& packet) {
    // While a sole connection is set, it takes every packet without any decoding.
    if (auto sole = sole_.lock()) {
        sole->receivePacket(packet);
        return;
    }
    ngtcp2_version_cid vc{};
    // connectionIdLength is the destination ID length assumed for short headers.
    // NGTCP2_ERR_VERSION_NEGOTIATION still fills in the destination ID, so such packets are routed
    // or passed on; any other decode error drops the packet.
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
        // A route whose connection is gone is erased here, and the packet falls through to
        // onUnroutedPacket.
        routes_.erase(route);
    }
    if (onUnroutedPacket) {
        onUnroutedPacket(packet);
    }
}

void UdpEndpoint::addRoute(std::span<const std::uint8_t> connectionId,
                           std::weak_ptr<QuicConnection> connection) {
    // Replaces any earlier route for the same ID.
    routes_[key(connectionId)] = std::move(connection);
}

void UdpEndpoint::removeRoute(std::span<const std::uint8_t> connectionId) {
    routes_.erase(key(connectionId));
}

void UdpEndpoint::send(const sockaddr* local, socklen_t, const sockaddr* remote, socklen_t remoteLength,
                       std::uint32_t interfaceIndex, std::span<const std::uint8_t> bytes) {
    // A remote address longer than sockaddr_storage would not fit into packet.remote, so such a
    // packet is dropped.
    if (!socket_.is_open() || remoteLength > sizeof(sockaddr_storage)) {
        return;
    }
    // A full queue is flushed before it takes another packet.
    if (queued_ == outgoing_.size()) {
        flush();
    }
    OutgoingPacket& packet = outgoing_[queued_++];
    // The bytes are copied into the queue, so the caller may reuse its buffer as soon as send
    // returns.
    packet.bytes.assign(bytes.begin(), bytes.end());
    std::memcpy(&packet.remote, remote, remoteLength);
    packet.remoteLength = remoteLength;
    packet.controlLength = 0;
    // Reply from the address and interface the peer used, so the path follows the ingress interface.
    if (local != nullptr) {
        std::memset(packet.control, 0, sizeof packet.control);
        cmsghdr* c = reinterpret_cast<cmsghdr*>(packet.control);
        if (local->sa_family == AF_INET6) {
            const auto* local6 = reinterpret_cast<const sockaddr_in6*>(local);
            // A v4-mapped local address means an IPv4 peer on a dual-stack socket. Its source goes
            // out as IP_PKTINFO with the embedded IPv4 address, reversing what readPacketInfo
            // built.
            if (IN6_IS_ADDR_V4MAPPED(&local6->sin6_addr)) {
                in_pktinfo info{};
                info.ipi_ifindex = static_cast<int>(interfaceIndex);
                std::memcpy(&info.ipi_spec_dst, &local6->sin6_addr.s6_addr[12], 4);
                c->cmsg_level = IPPROTO_IP;
                c->cmsg_type = IP_PKTINFO;
                c->cmsg_len = CMSG_LEN(sizeof info);
                std::memcpy(CMSG_DATA(c), &info, sizeof info);
                packet.controlLength = CMSG_SPACE(sizeof info);
            } else {
                in6_pktinfo info{};
                info.ipi6_ifindex = interfaceIndex;
                info.ipi6_addr = local6->sin6_addr;
                c->cmsg_level = IPPROTO_IPV6;
                c->cmsg_type = IPV6_PKTINFO;
                c->cmsg_len = CMSG_LEN(sizeof info);
                std::memcpy(CMSG_DATA(c), &info, sizeof info);
                packet.controlLength = CMSG_SPACE(sizeof info);
            }
        } else {
            in_pktinfo info{};
            info.ipi_ifindex = static_cast<int>(interfaceIndex);
            info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(local)->sin_addr;
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            packet.controlLength = CMSG_SPACE(sizeof info);
        }
    }
    // Flushed at once when this packet filled the queue. Otherwise one deferred flush per batch is
    // scheduled, with its counters started from the current queue length.
    if (queued_ == outgoing_.size()) {
        flush();
        return;
    }
    if (!flushScheduled_) {
        flushScheduled_ = true;
        flushDeferrals_ = 0;
        queuedAtDeferral_ = queued_;
        deferFlush();
    }
}

void UdpEndpoint::deferFlush() {
    // Deferred, not posted: a continuation of the work on this executor, which takes no lock and
    // wakes no one.
    asio::defer(socket_.get_executor(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->flushScheduled_) {
            return;
        }
        // A sender that adds a packet on every turn (one datagram per await) would otherwise leave
        // one packet per system call: while the batch still grows, wait a few more turns.
        if (self->queued_ != self->queuedAtDeferral_ && self->flushDeferrals_ < maximumFlushDeferrals) {
            ++self->flushDeferrals_;
            self->queuedAtDeferral_ = self->queued_;
            self->deferFlush();
            return;
        }
        // Cleared before flush, so that a send during or after the flush schedules a fresh
        // deferral.
        self->flushScheduled_ = false;
        self->flush();
    });
}

namespace {

// Compares both the destination bytes and the pktinfo control bytes, so packets joined into one
// message share the peer and the source path.
bool sameRoute(const sockaddr_storage& a, socklen_t aLength, const std::uint8_t* aControl,
               std::size_t aControlLength, const sockaddr_storage& b, socklen_t bLength,
               const std::uint8_t* bControl, std::size_t bControlLength) {
    return aLength == bLength && aControlLength == bControlLength && std::memcmp(&a, &b, aLength) == 0 &&
           std::memcmp(aControl, bControl, aControlLength) == 0;
}

// The most one UDP_SEGMENT message carries: the kernel's segment limit, and a UDP payload.
constexpr std::size_t maximumSegments = 64;
constexpr std::size_t maximumSegmentedBytes = 65'000;

}  // namespace

void UdpEndpoint::flush() {
    // The queue is emptied before sending, so a packet that fails below is not tried again on a
    // later flush.
    const std::size_t count = queued_;
    queued_ = 0;
    queuedAtDeferral_ = 0;
    if (count == 0 || !socket_.is_open()) {
        return;
    }
    // Room for the copied pktinfo (the larger IPv6 form is assumed) plus one UDP_SEGMENT header.
    constexpr std::size_t controlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t));
    struct Message {
        std::size_t first = 0;
        std::size_t last = 0;  // one past
        alignas(cmsghdr) std::uint8_t control[controlSize]{};
    };
    std::array<iovec, sendBatchSize> vectors{};
    std::array<mmsghdr, sendBatchSize> headers{};
    std::array<Message, sendBatchSize> messages;
    std::size_t messageCount = 0;
    for (std::size_t i = 0; i < count;) {
        const OutgoingPacket& head = outgoing_[i];
        const std::size_t segment = head.bytes.size();
        std::size_t end = i + 1;
        std::size_t total = segment;
        // Consecutive packets to the same peer, all of the first one's size but the last, which
        // may be shorter, travel as one segmented message.
        while (segmentation_ && end < count && end - i < maximumSegments) {
            const OutgoingPacket& next = outgoing_[end];
            // Example with 1200-byte packets: 1200, 1200, 800 form one message with segment size
            // 1200, ending at the 800; a following 1300 would also end a run. The 65,000-byte cap
            // stops runs of 1200-byte packets at 54, because a 55th would bring the total to
            // 66,000.
            if (next.bytes.empty() || next.bytes.size() > segment ||
                total + next.bytes.size() > maximumSegmentedBytes ||
                !sameRoute(head.remote, head.remoteLength, head.control, head.controlLength, next.remote,
                           next.remoteLength, next.control, next.controlLength)) {
                break;
            }
            total += next.bytes.size();
            ++end;
            if (next.bytes.size() < segment) {
                break;
            }
        }
        Message& message = messages[messageCount];
        message.first = i;
        message.last = end;
        for (std::size_t k = i; k < end; ++k) {
            // vectors is indexed like outgoing_, so each message's iovecs are the contiguous range
            // from first to last.
            vectors[k] = {outgoing_[k].bytes.data(), outgoing_[k].bytes.size()};
        }
        std::size_t controlLength = head.controlLength;
        std::memcpy(message.control, head.control, head.controlLength);
        // Only runs of two or more packets get UDP_SEGMENT; a single packet goes as a plain
        // datagram.
        if (end - i > 1) {
            auto* c = reinterpret_cast<cmsghdr*>(message.control + controlLength);
            c->cmsg_level = IPPROTO_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size = static_cast<std::uint16_t>(segment);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
            controlLength += CMSG_SPACE(sizeof(std::uint16_t));
        }
        msghdr& header = headers[messageCount].msg_hdr;
        header = {};
        header.msg_name = const_cast<sockaddr_storage*>(&head.remote);
        header.msg_namelen = head.remoteLength;
        header.msg_iov = &vectors[i];
        header.msg_iovlen = end - i;
        header.msg_control = controlLength != 0 ? message.control : nullptr;
        header.msg_controllen = controlLength;
        ++messageCount;
        i = end;
    }
    std::size_t next = 0;
    while (next < messageCount) {
        // sendmmsg returns how many messages it sent; the loop resumes after them.
        const int sent = ::sendmmsg(socket_.native_handle(), headers.data() + next,
                                    static_cast<unsigned>(messageCount - next), MSG_DONTWAIT);
        if (sent > 0) {
            next += static_cast<std::size_t>(sent);
            continue;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
            break;  // the socket buffer is full: the rest are lost like on the wire
        }
        const Message& failed = messages[next];
        if (failed.last - failed.first > 1 && (error == EIO || error == EINVAL || error == EMSGSIZE ||
                                               error == EOPNOTSUPP || error == ENOPROTOOPT)) {
            // The kernel refused the segmented message (no GSO here, or a segment over the route's
            // MTU, as a path MTU probe may be): its packets go on their own, and after a few such
            // refusals every packet does.
            if (++segmentationRefusals_ >= maximumSegmentationRefusals) {
                segmentation_ = false;
            }
            // Each packet then goes with only its own pktinfo and without UDP_SEGMENT, using the
            // failed message's destination.
            for (std::size_t k = failed.first; k < failed.last; ++k) {
                msghdr single = headers[next].msg_hdr;
                single.msg_iov = &vectors[k];
                single.msg_iovlen = 1;
                single.msg_controllen = outgoing_[k].controlLength;
                single.msg_control = single.msg_controllen != 0 ? outgoing_[k].control : nullptr;
                ::sendmsg(socket_.native_handle(), &single, MSG_DONTWAIT);
            }
        }
        ++next;  // this message's destination failed; the ones after it may still go
    }
}

}  // namespace platform
