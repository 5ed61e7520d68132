#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/test-client/SourceSpace.hpp"

namespace admissionsweep {

// The sweep's network: a namespace of this process's own (and so of the host's and agent's programs
// it starts), whose loopback takes every address the attackers and the owner send from. Each cell
// of the sweep has addresses of its own, since the host remembers a source's failures for a minute:
//
//   attackers, fresh /64s    2001:db8:1cc::/48 for cell cc (all within 2001:db8:100::/40)
//   attackers, IPv4          127.(10 + cell).N.7
//   owner                    2001:db8:b:cell::1 or 127.0.(1 + cell).1
//   owner as a stranger      2001:db8:2ccc::1 (ccc = 8 x cell + try) or 127.(220 + try).cell.1
//
// so the owner shares no /24, /64 or /48 with any attacker (it shares the /32 of the IPv6 ones, as
// a neighbour on the same provider would). As a stranger it comes from a network of its own on each
// try, one the host has never admitted a client from.
class SweepNetwork {
public:
    // Enters a new network namespace and sets it up; must run before the process starts a thread.
    // Returns why it could not (not root, no namespaces, a route the kernel refused, an address that
    // does not answer), or nothing when it did.
    static std::string enter();

    // Cells and the baselines (cell 0) each get addresses of their own; at most this many.
    static constexpr std::size_t cellCount = 200;

    static testclient::SourceSpace attackers(bool ipv6, std::size_t cell);
    static std::string owner(bool ipv6, std::size_t cell);
    static constexpr std::size_t strangerTries = 8;
    static std::string strangerOwner(bool ipv6, std::size_t cell, std::size_t attempt);
};

}  // namespace admissionsweep
