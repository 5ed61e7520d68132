/*
 * Turns encoder Annex B output into the forms the stream configuration and the frames use. The
 * byte stream is scanned for 3- or 4-byte start codes and cut into NAL units, and each unit's type
 * is read from its header. From there an access unit is rewritten with 4-byte big-endian lengths,
 * leaving out parameter sets and delimiters, or the parameter sets are collected from extradata in
 * a fixed rank order. The functions keep no state, and the spans they return point into the
 * caller's buffer, so they stay valid only while that buffer does.
 */
#include "platform/encoder/NalUnits.hpp"

#include <algorithm>

namespace platform {

namespace {

// Position and length of the start code at or after `from`, if any.
bool findStartCode(std::span<const std::uint8_t> stream, std::size_t from, std::size_t& position,
                   std::size_t& length) {
    // At least three bytes must remain. A 00 00 00 01 code fails the 3-byte test at its first zero
    // and is then matched there as a 4-byte code, so its full length is reported.
    for (std::size_t i = from; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0) {
            if (stream[i + 2] == 1) {
                position = i;
                length = 3;
                return true;
            }
            if (i + 4 <= stream.size() && stream[i + 2] == 0 && stream[i + 3] == 1) {
                position = i;
                length = 4;
                return true;
            }
        }
    }
    return false;
}

// The ranks are 0 to 2 for HEVC VPS, SPS and PPS (types 32 to 34), and 0 to 1 for H.264 SPS and
// PPS (types 7 and 8); -1 tells the caller to drop the unit.
int parameterSetRank(EncoderCodec codec, int type) {
    if (codec == EncoderCodec::hevc) {
        switch (type) {
            case 32:
                return 0;  // VPS
            case 33:
                return 1;  // SPS
            case 34:
                return 2;  // PPS
            default:
                return -1;
        }
    }
    switch (type) {
        case 7:
            return 0;  // SPS
        case 8:
            return 1;  // PPS
        default:
            return -1;
    }
}

}  // namespace

std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> stream) {
    std::vector<std::span<const std::uint8_t>> units;
    std::size_t position = 0;
    std::size_t length = 0;
    if (!findStartCode(stream, 0, position, length)) {
        return units;
    }
    // Bytes before the first start code belong to no unit and are skipped; with no start code at
    // all the result is empty.
    std::size_t begin = position + length;
    // `begin` can equal the stream size when a start code ends the stream; that pass then yields
    // no unit and stops.
    while (begin <= stream.size()) {
        std::size_t next = 0;
        std::size_t nextLength = 0;
        const bool more = findStartCode(stream, begin, next, nextLength);
        std::size_t end = more ? next : stream.size();
        // Trailing zero bytes belong to the next start code, not to this unit.
        while (end > begin && stream[end - 1] == 0) {
            --end;
        }
        // Adjacent start codes, or a unit made only of zeros, give nothing.
        if (end > begin) {
            units.push_back(stream.subspan(begin, end - begin));
        }
        if (!more) {
            break;
        }
        begin = next + nextLength;
    }
    return units;
}

int nalUnitType(EncoderCodec codec, std::span<const std::uint8_t> unit) {
    if (unit.empty()) {
        return -1;
    }
    // For HEVC the type is the six bits after the first header bit: 0x40 gives (0x40 >> 1) & 0x3F
    // = 32. For H.264 it is the low five bits: 0x67 & 0x1F = 7.
    return codec == EncoderCodec::hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
}

bool isOutOfBandNalUnit(EncoderCodec codec, int type) {
    if (codec == EncoderCodec::hevc) {
        // These ranges cover VPS, SPS, PPS and the access-unit delimiter (32 to 35) for HEVC, and
        // SPS, PPS and the delimiter (7 to 9) for H.264.
        return type >= 32 && type <= 35;
    }
    return type >= 7 && type <= 9;
}

std::vector<std::uint8_t> lengthPrefixedFrame(EncoderCodec codec, std::span<const std::uint8_t> annexB) {
    std::vector<std::uint8_t> output;
    output.reserve(annexB.size() + 16);
    for (const auto unit : splitAnnexB(annexB)) {
        if (isOutOfBandNalUnit(codec, nalUnitType(codec, unit))) {
            continue;
        }
        // The prefix is the unit size as four big-endian bytes, so a 300-byte unit is written as
        // 00 00 01 2C.
        const auto size = static_cast<std::uint32_t>(unit.size());
        output.push_back(static_cast<std::uint8_t>(size >> 24));
        output.push_back(static_cast<std::uint8_t>(size >> 16));
        output.push_back(static_cast<std::uint8_t>(size >> 8));
        output.push_back(static_cast<std::uint8_t>(size));
        output.insert(output.end(), unit.begin(), unit.end());
    }
    return output;
}

std::vector<std::vector<std::uint8_t>> parameterSetsFromExtradata(EncoderCodec codec,
                                                                  std::span<const std::uint8_t> extradata) {
    std::vector<std::pair<int, std::vector<std::uint8_t>>> ranked;
    for (const auto unit : splitAnnexB(extradata)) {
        const int rank = parameterSetRank(codec, nalUnitType(codec, unit));
        if (rank >= 0) {
            ranked.emplace_back(rank, std::vector<std::uint8_t>(unit.begin(), unit.end()));
        }
    }
    // The sort is stable, so units of equal rank, such as two SPS, keep their stream order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::vector<std::uint8_t>> sets;
    for (auto& [rank, unit] : ranked) {
        sets.push_back(std::move(unit));
    }
    return sets;
}

}  // namespace platform
