#include "bench/admission-flood/SweepNetwork.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace admissionsweep {
namespace {

bool ip(const std::string& arguments) {
    return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

bool writeSetting(const std::string& path, const std::string& value) {
    std::ofstream file(path);
    file << value << "\n";
    file.flush();
    return static_cast<bool>(file);
}

// Whether a datagram from `from` reaches a socket on the loopback address of its family and the
// answer comes back: the route and the bind both hold.
bool answers(const std::string& from) {
    try {
        asio::io_context context;
        const auto source = asio::ip::make_address(from);
        const auto loopback = source.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                             : asio::ip::address(asio::ip::address_v4::loopback());
        asio::ip::udp::socket server(context, asio::ip::udp::endpoint(loopback, 0));
        asio::ip::udp::socket client(context, asio::ip::udp::endpoint(source, 0));
        const timeval limit{1, 0};
        ::setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte = 'x';
        client.send_to(asio::buffer(&byte, 1), server.local_endpoint());
        asio::ip::udp::endpoint sender;
        server.receive_from(asio::buffer(&byte, 1), sender);
        server.send_to(asio::buffer(&byte, 1), sender);
        client.receive(asio::buffer(&byte, 1));
        return sender.address() == source;
    } catch (const std::exception&) {
        return false;
    }
}

// Room for the sockets of thousands of connections held open at once (three each: the attacker's
// client and both ends of its relay).
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    rlimit wanted{65'536, std::max<rlim_t>(limit.rlim_max, 65'536)};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string hex(std::size_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

}  // namespace

std::string SweepNetwork::enter() {
    if (::geteuid() != 0) {
        return "a network namespace needs root";
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        return "unshare(CLONE_NEWNET) failed: namespaces are not allowed here";
    }
    raiseDescriptorLimit();
    if (!ip("link set lo up")) {
        return "cannot bring lo up (is iproute2 installed?)";
    }
    // Every address of these prefixes is local, and a socket may bind any of them.
    if (!ip("-6 route add local 2001:db8:100::/40 dev lo") ||
        !ip("-6 route add local 2001:db8:b::/48 dev lo") ||
        !ip("-6 route add local 2001:db8:2000::/36 dev lo")) {
        return "the kernel refused a local route for the IPv6 prefixes";
    }
    if (!writeSetting("/proc/sys/net/ipv6/ip_nonlocal_bind", "1")) {
        return "cannot set net.ipv6.ip_nonlocal_bind";
    }
    for (const auto& from :
         {attackers(true, cellCount - 1).address(65'535), attackers(false, cellCount - 1).address(255),
          owner(true, cellCount - 1), owner(false, cellCount - 1),
          strangerOwner(true, cellCount - 1, strangerTries - 1),
          strangerOwner(false, cellCount - 1, strangerTries - 1)}) {
        if (!answers(from)) {
            return "datagrams from " + from + " do not come back";
        }
    }
    return {};
}

testclient::SourceSpace SweepNetwork::attackers(bool ipv6, std::size_t cell) {
    if (cell >= cellCount) {
        throw std::out_of_range("the sweep has addresses for 200 cells");
    }
    if (ipv6) {
        return testclient::SourceSpace::freshSlash64s("2001:db8:1" +
                                                      (cell < 16 ? "0" + hex(cell) : hex(cell)));
    }
    return testclient::SourceSpace::ipv4RoundRobin(static_cast<std::uint8_t>(10 + cell));
}

std::string SweepNetwork::owner(bool ipv6, std::size_t cell) {
    if (cell >= cellCount) {
        throw std::out_of_range("the sweep has addresses for 200 cells");
    }
    return ipv6 ? "2001:db8:b:" + hex(cell) + "::1" : "127.0." + std::to_string(1 + cell) + ".1";
}

std::string SweepNetwork::strangerOwner(bool ipv6, std::size_t cell, std::size_t attempt) {
    if (cell >= cellCount || attempt >= strangerTries) {
        throw std::out_of_range("the sweep has stranger addresses for 200 cells of 8 tries");
    }
    if (ipv6) {
        char group[8];
        std::snprintf(group, sizeof group, "2%03zx", cell * strangerTries + attempt);
        return "2001:db8:" + std::string(group) + "::1";
    }
    return "127." + std::to_string(220 + attempt) + "." + std::to_string(cell) + ".1";
}

}  // namespace admissionsweep
