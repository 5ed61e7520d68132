#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "olvista/quic-media/QUICDatagramLimits.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"

namespace olvista {

// The BQD1 media datagram: a 68-byte big-endian header and one fragment's bytes.
//
// Layout rule: a frame of T bytes in C fragments has stride S = ceil(T / C), C must equal
// ceil(T / S), and fragment i starts at i * S and holds min(S, T - i * S) bytes. A receiver accepts
// exactly these layouts, from any sender.
struct QUICDatagramCodec {
    static constexpr std::int64_t headerByteCount = 68;
    static constexpr std::int64_t maximumDatagramByteCount = 65'535;
    static constexpr std::uint32_t signature = 0x42514431;  // "BQD1"

    // All fragments of a frame, in index order.
    static std::vector<QUICMediaDatagram> packetize(QUICMediaFrame frame,
                                                    std::int64_t maximumDatagramByteCount,
                                                    const QUICDatagramLimits& limits);
    // One datagram, in one buffer reserved at its final size.
    static std::vector<std::uint8_t> encode(const QUICMediaDatagram& datagram,
                                            std::int64_t maximumDatagramByteCount,
                                            const QUICDatagramLimits& limits);
    // The payload is copied out of `bytes` in one allocation.
    static QUICMediaDatagram decode(std::span<const std::uint8_t> bytes, const QUICDatagramLimits& limits);
    // Checks one fragment against the limits, the kind rule and the layout rule.
    static void validate(const QUICMediaDatagram& datagram, const QUICDatagramLimits& limits);

    // The kind rule: audio stays on the display surface and is never a keyframe.
    static void validateKind(const QUICMediaMetadata& metadata);
};

}  // namespace olvista
