#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

class QuicConnection;

// One UDP datagram with the addresses it travelled between and the interface it arrived on.
struct UdpPacket {
    std::vector<std::uint8_t> bytes;
    sockaddr_storage local{};
    socklen_t localLength = 0;
    sockaddr_storage remote{};
    socklen_t remoteLength = 0;
    std::uint32_t interfaceIndex = 0;
};

// A UDP socket with per-packet local address and ingress interface (IP_PKTINFO / IPV6_RECVPKTINFO),
// and the routing of packets to QUIC connections by destination connection ID. Shared by the
// listener and the connections it accepted, so accepted connections outlive a cancelled listener.
// All use is on the endpoint's executor.
class UdpEndpoint : public std::enable_shared_from_this<UdpEndpoint> {
public:
    static constexpr std::size_t connectionIdLength = 18;

    // Binds `address` (any address of the family when empty) and `port`; IPv6 sockets are dual
    // stack. Throws NetError{posix}.
    static std::shared_ptr<UdpEndpoint> open(const asio::any_io_executor& executor,
                                             const asio::ip::address& address, std::uint16_t port);
    ~UdpEndpoint();

    void startReceiving();
    void close();
    bool isClosed() const { return !socket_.is_open(); }
    std::uint16_t port() const { return port_; }

    // Sends from `local` (with the ingress interface) to `remote`; send errors are dropped like
    // losses, which QUIC recovers from. Packets are queued in order and leave in batches: when the
    // batch is full, when `flush` is called, and otherwise a few turns of the executor later. A
    // batch is one sendmmsg, in which consecutive packets of one size to one peer travel as one
    // UDP_SEGMENT (GSO) message where the kernel offers it; the order never changes.
    void send(const sockaddr* local, socklen_t localLength, const sockaddr* remote, socklen_t remoteLength,
              std::uint32_t interfaceIndex, std::span<const std::uint8_t> bytes);
    void flush();

    static constexpr std::size_t sendBatchSize = 64;
    // Each receive slot holds the largest UDP payload, which with UDP_GRO may be a run of
    // same-sized datagrams from one peer that the kernel kept together.
    static constexpr std::size_t receiveBatchSize = 8;
    static constexpr std::size_t receiveSlotSize = 65536;

    // Routing.
    void setSoleConnection(std::weak_ptr<QuicConnection> connection) { sole_ = std::move(connection); }
    void addRoute(std::span<const std::uint8_t> connectionId, std::weak_ptr<QuicConnection> connection);
    void removeRoute(std::span<const std::uint8_t> connectionId);
    // Packets no connection claims (new Initials) go here; dropped when unset.
    std::function<void(UdpPacket&)> onUnroutedPacket;
    // Packets from an interface this rejects are dropped before anything else sees them.
    std::function<bool(std::uint32_t interfaceIndex)> admitsInterface;

private:
    explicit UdpEndpoint(const asio::any_io_executor& executor);
    void deliver(UdpPacket& packet);
    void deferFlush();
    static void receiveLoop(std::weak_ptr<UdpEndpoint> weak);

    struct OutgoingPacket {
        std::vector<std::uint8_t> bytes;
        sockaddr_storage remote{};
        socklen_t remoteLength = 0;
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))]{};
        std::size_t controlLength = 0;
    };
    struct ReceiveSlots;

    asio::ip::udp::socket socket_;
    std::uint16_t port_ = 0;
    bool receiving_ = false;
    std::vector<OutgoingPacket> outgoing_ = std::vector<OutgoingPacket>(sendBatchSize);
    std::size_t queued_ = 0;
    bool flushScheduled_ = false;
    bool segmentation_ = true;  // UDP GSO, until the kernel has refused it a few times
    int segmentationRefusals_ = 0;
    static constexpr int maximumSegmentationRefusals = 3;
    std::size_t queuedAtDeferral_ = 0;
    int flushDeferrals_ = 0;
    static constexpr int maximumFlushDeferrals = 8;
    std::unique_ptr<ReceiveSlots> receiveSlots_;
    std::weak_ptr<QuicConnection> sole_;
    std::map<std::string, std::weak_ptr<QuicConnection>> routes_;
};

}  // namespace platform
