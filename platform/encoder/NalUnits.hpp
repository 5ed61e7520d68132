#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/encoder/EncoderSession.hpp"

namespace platform {

// The NAL units of an Annex B byte stream, without their start codes, in stream order.
std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> stream);

// The NAL unit type of a unit's first header byte(s).
int nalUnitType(EncoderCodec codec, std::span<const std::uint8_t> unit);

// True for parameter sets and access-unit delimiters, which travel in the stream configuration
// rather than in the frames.
bool isOutOfBandNalUnit(EncoderCodec codec, int type);

// An Annex B access unit as 4-byte big-endian length-prefixed NAL units, without the out-of-band
// units.
std::vector<std::uint8_t> lengthPrefixedFrame(EncoderCodec codec, std::span<const std::uint8_t> annexB);

// The parameter sets of an encoder's global header, in the order the stream configuration wants:
// VPS, SPS, PPS for HEVC; SPS, PPS for H.264. Other units are left out.
std::vector<std::vector<std::uint8_t>> parameterSetsFromExtradata(EncoderCodec codec,
                                                                  std::span<const std::uint8_t> extradata);

}  // namespace platform
