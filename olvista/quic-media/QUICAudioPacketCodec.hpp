#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "olvista/quic-media/QUICAudioPacket.hpp"

namespace olvista {

// The BQA1 audio packet: signature, flags (bit 0 silence), three reserved bytes, sequence number,
// sample position and sample count, then the PCM. The epoch travels with the carrier.
struct QUICAudioPacketCodec {
    static constexpr std::uint32_t signature = 0x42514131;  // "BQA1"
    static constexpr std::size_t headerByteCount = 28;
    static constexpr std::size_t maximumPacketByteCount = 32'796;

    static std::vector<std::uint8_t> encode(const QUICAudioPacket& packet,
                                            const QUICAudioConfiguration& configuration,
                                            std::uint64_t configurationEpoch);
    static QUICAudioPacket decode(std::span<const std::uint8_t> bytes,
                                  const QUICAudioConfiguration& configuration,
                                  std::uint64_t configurationEpoch);
};

}  // namespace olvista
