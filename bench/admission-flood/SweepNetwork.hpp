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
//   attackers, fresh /64s     2001:db8:1cc::/48 for cell cc (all within 2001:db8:100::/40)
//   attackers, 256 IPv4 /24s  127.B.N.7, with a second byte B of the cell's own (IPv4Blocks)
//   the owner's neighbours    fresh addresses of the owner's /64 (2001:db8:bccc:1:a11:0:x:y), or
//                             the owner's IPv4 address on other ports
//   a crowd of 2,000 /24s     127.A.B.7, in eight second bytes of the cell's own (IPv4Blocks)
//   a crowd of 2,000 /32s     3fff:XXXX::7, 2,048 /32s of 3fff::/16 for each such cell
//   attackers, fresh /32s     every /32 of sixteen /16s for each such run, one connection each:
//                             3fc0::/16 to 3fcf::/16, then 3fd0::/16 to 3fdf::/16 (3fc0::/11)
//   owner                     2001:db8:bccc:1::1 (ccc = cell, a /48 of its own) or
//                             127.(cell / 255).(1 + cell % 255).1
//   owner as a stranger       2001:db8:2ccc::1 (ccc = 8 x cell + try) or 127.(220 + try).cell.1
//
// so the owner shares no /24, /64 or /48 with any attacker but its own neighbours, and no /32 with
// the crowds (it shares the /32 of the other IPv6 attackers, as a customer of the same provider
// would). As a stranger it comes from a network of its own on each try, one the host has never
// admitted a client from.
class SweepNetwork {
public:
    // Enters a new network namespace and sets it up; must run before the process starts a thread.
    // Returns why it could not (not root, no namespaces, a route the kernel refused, an address that
    // does not answer), or nothing when it did.
    static std::string enter();

    // Cells and the baselines (cell 0) each get addresses of their own; at most this many, of which
    // the first 256 alone have fresh /64s and stranger addresses.
    static constexpr std::size_t cellCount = 320;
    static constexpr std::size_t slash64Cells = 256;

    static testclient::SourceSpace freshSlash64s(std::size_t cell);
    // The `run`th space of fresh /32s (at most 2): 1,048,576 connections before one repeats.
    static constexpr std::size_t freshSlash32Runs = 2;
    static testclient::SourceSpace freshSlash32s(std::size_t run);
    static testclient::SourceSpace ownerSlash64Neighbours(std::size_t cell);
    static testclient::SourceSpace ownerNatNeighbours(std::size_t cell);
    // The `crowd`th crowd of 2,000 /32s (at most 32).
    static constexpr std::size_t crowdSize = 2'000;
    static testclient::SourceSpace ipv6Crowd(std::size_t crowd);
    static std::string owner(bool ipv6, std::size_t cell);
    // For the first 256 cells.
    static constexpr std::size_t strangerTries = 8;
    static std::string strangerOwner(bool ipv6, std::size_t cell, std::size_t attempt);

    // Hands out the second bytes of 127/8 that IPv4 attackers take, each to one cell: never 0 and 1
    // (the owners'), nor 220 to 227 (the strangers').
    class IPv4Blocks {
    public:
        // 256 addresses in 256 /24s, round-robin.
        testclient::SourceSpace roundRobin();
        // 2,000 /24s, one address each, round-robin.
        testclient::SourceSpace crowd();

    private:
        std::uint32_t take(std::uint32_t blocks);
        std::uint32_t next_ = 2;
    };
};

}  // namespace admissionsweep
