/*
 * Helpers shared by the QUIC media tests: the limit rows for video and audio connections, a fixed
 * session identifier, a repeating byte pattern and a builder for video metadata. They return fresh
 * values on each call, so tests can change them freely.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "olvista/quic-media/QUICDatagramLimits.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"

namespace olvista::testing {

// The two rows the host's media connections use.
inline QUICDatagramLimits videoLimits() {
    return QUICDatagramLimits(67'108'864, 92'010'848 - 262'144, 8, 65'535, 131'070, 256, 150'000'000);
}
inline QUICDatagramLimits audioLimits() {
    return QUICDatagramLimits(32'796, 262'144, 32, 512, 2'048, 256, 40'000'000);
}

inline UUID sessionA() {
    return {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};
}

// Bytes 0, 1, 2, ... wrapping at 251 (a prime, so patterns never line up with strides).
inline std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Values stay between 0 and 250; the seed shifts where the cycle starts.
        bytes[i] = static_cast<std::uint8_t>((i + seed) % 251);
    }
    return bytes;
}

inline QUICMediaMetadata videoMetadata(std::uint64_t sequence, bool keyframe = false, std::uint64_t epoch = 1,
                                       std::uint32_t surface = 0) {
    // The timestamp comes from the sequence number: sequence 3 gives 3,000,000. Taking the
    // sequence mod 1,000,000,000 caps the product below 10^15, well inside 64 bits.
    return {.kind = QUICMediaKind::video,
            .sessionIdentifier = sessionA(),
            .surfaceIdentifier = surface,
            .configurationEpoch = epoch,
            .frameSequenceNumber = sequence,
            .presentationTimestamp = sequence % 1'000'000'000 * 1'000'000,
            .isKeyframe = keyframe};
}

}  // namespace olvista::testing
