#pragma once

#include <string>
#include <vector>

namespace remotelogin {

// A network namespace of the calling thread's own, and so of every thread and program it starts
// afterwards (a rig's host and agent among them), whose loopback takes the addresses hostile clients
// and the owner send from: all of 127/8, and the IPv6 prefixes given, routed to lo as local with
// non-local binds allowed. Needs root. Nothing sent in it leaves it.
struct PrivateNetwork {
    struct Setup {
        // "2001:db8:100::/40", ...
        std::vector<std::string> localIpv6Prefixes;
        // Addresses that must answer once it is set up: a datagram from each reaches the loopback
        // address of its family and the answer comes back.
        std::vector<std::string> mustAnswer;
    };

    // Enters a new namespace and sets it up. Returns why it could not (not root, no namespaces here,
    // a route the kernel refused, an address that does not answer), or nothing when it did. A thread
    // that entered stays in it, set up or not.
    static std::string enter(const Setup& setup);

    // Raises this process's limit of open descriptors (to 65,536 where it may), for waves that hold
    // thousands of connections (three sockets each) open at once.
    static void raiseDescriptorLimit();
};

}  // namespace remotelogin
