/*
 * Gives the calling thread a network namespace of its own for the rig and checks that it works.
 * enter refuses without root, unshares the network namespace, raises the descriptor limit, brings
 * loopback up, routes each IPv6 prefix to lo as local and allows non-local binds. It then checks
 * that a datagram from each required address gets an answer. The first step that fails ends it
 * with a reason; an empty string means success.
 */
#include "tools/remote-login-rig/PrivateNetwork.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdlib>
#include <exception>

namespace remotelogin {
namespace {

// Runs a command from the calling thread, whose child shares its namespace.
bool run(const std::string& command) {
    // std::system returns 0 only when the shell exits with status 0; output is discarded, so a
    // failure shows only as false.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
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
        // Binding to `from` throws, so answers returns false, unless the address is local or
        // non-local binds are allowed.
        asio::ip::udp::socket client(context, asio::ip::udp::endpoint(source, 0));
        // A 1 s receive timeout on both sockets turns a lost datagram into an exception and false,
        // instead of a wait that never ends.
        const timeval limit{1, 0};
        ::setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte = 'x';
        client.send_to(asio::buffer(&byte, 1), server.local_endpoint());
        asio::ip::udp::endpoint sender;
        server.receive_from(asio::buffer(&byte, 1), sender);
        server.send_to(asio::buffer(&byte, 1), sender);
        client.receive(asio::buffer(&byte, 1));
        // The server must see `from` itself as the sender, not another local address the kernel
        // picked.
        return sender.address() == source;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string PrivateNetwork::enter(const Setup& setup) {
    if (::geteuid() != 0) {
        return "a network namespace needs root";
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        return "unshare(CLONE_NEWNET) failed: namespaces are not allowed here";
    }
    raiseDescriptorLimit();
    if (!run("ip link set lo up")) {
        return "cannot bring lo up (is iproute2 installed?)";
    }
    for (const auto& prefix : setup.localIpv6Prefixes) {
        if (!run("ip -6 route add local " + prefix + " dev lo")) {
            return "the kernel refused a local route for " + prefix;
        }
    }
    // Every address of those prefixes is local, and a socket may bind any of them.
    if (!setup.localIpv6Prefixes.empty() && !run("sysctl -qw net.ipv6.ip_nonlocal_bind=1")) {
        return "cannot set net.ipv6.ip_nonlocal_bind";
    }
    for (const auto& from : setup.mustAnswer) {
        if (!answers(from)) {
            return "datagrams from " + from + " do not come back";
        }
    }
    return {};
}

void PrivateNetwork::raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    // Asks for a soft limit of 65,536 and a hard limit no lower than the current one. Raising the
    // hard limit can fail without privilege; the soft limit is then lifted to the existing hard
    // limit, so soft 1,024 and hard 4,096 become 4,096 and 4,096. If getrlimit fails, nothing
    // changes.
    rlimit wanted{65'536, std::max<rlim_t>(limit.rlim_max, 65'536)};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace remotelogin
