#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>

namespace platform {

// Where the QUIC library's connection state lives. The library takes most of a connection's memory
// in a dozen blocks of 4 to 12 KB that it sizes up front and fills little by little: a handshake
// that stalls after its first flight writes the first page of most of them and never the rest.
// From the heap those blocks would be resident in full, since the heap hands out memory that
// earlier connections wrote. So each such block gets pages of its own, mapped once and kept for the
// next block of the same size: a page no connection ever wrote stays out of memory, and a stalled
// handshake costs the host what it wrote rather than what the library set aside. Smaller requests
// go to the heap. Thread-safe.
class QuicConnectionMemory {
public:
    // The allocator to hand the library for a connection.
    static const ngtcp2_mem* forConnections();

    // Requests of this many bytes or more get pages of their own.
    static constexpr std::size_t pagedFrom = 4'096;
    // Freed blocks kept for reuse, in bytes of address space; beyond it they are unmapped, so that
    // a host that has been flooded gives its memory back.
    static constexpr std::size_t keptMost = 8 * 1'024 * 1'024;

    // For tests: the blocks mapped now, in use or kept, and those kept for reuse.
    struct Counts {
        std::size_t mapped = 0;
        std::size_t kept = 0;
    };
    static Counts counts();
};

}  // namespace platform
