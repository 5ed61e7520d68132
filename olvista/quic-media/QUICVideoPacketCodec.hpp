/*
 * Declares the frame codec's size limits and its single error code; two errors compare equal
 * whenever their codes match.
 */
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "olvista/core/Error.hpp"
#include "olvista/messages/MediaPayloads.hpp"

namespace olvista {

struct QUICVideoPacketError : Error {
    enum class Code { invalidPacket };
    explicit QUICVideoPacketError(Code code) : Error("invalid video packet"), code(code) {}
    Code code;
    friend bool operator==(const QUICVideoPacketError& left, const QUICVideoPacketError& right) noexcept {
        return left.code == right.code;
    }
};

// One encoded video frame on the wire: timestamp (8), keyframe flag (1), length (4), then the data.
struct QUICVideoPacketCodec {
    static constexpr std::int64_t headerByteCount = 13;
    static constexpr std::int64_t maximumPacketByteCount = 67'108'864;
    // The data limit leaves room for the header, so an encoded packet never exceeds
    // `maximumPacketByteCount`: 67,108,851 data bytes plus 13 header bytes.
    static constexpr std::int64_t maximumEncodedByteCount = maximumPacketByteCount - headerByteCount;

    static std::vector<std::uint8_t> encode(const VideoFramePayload& payload);
    static VideoFramePayload decode(std::span<const std::uint8_t> bytes);
};

}  // namespace olvista
