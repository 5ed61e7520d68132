#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace olvista {

// The length-prefixed record codec of the framed session protocol.
struct FrameCodec {
    // The direction a framed record travels in; a direction is installed together with a key.
    enum class RecordDirection : std::uint8_t {
        clientToHost = 0,
        hostToClient = 1,
    };

    static constexpr std::array<RecordDirection, 2> allRecordDirections{RecordDirection::clientToHost,
                                                                        RecordDirection::hostToClient};

    static constexpr std::optional<RecordDirection> recordDirection(std::uint8_t rawValue) {
        switch (rawValue) {
            case 0:
                return RecordDirection::clientToHost;
            case 1:
                return RecordDirection::hostToClient;
            default:
                return std::nullopt;
        }
    }
};

constexpr std::uint8_t rawValue(FrameCodec::RecordDirection direction) {
    return static_cast<std::uint8_t>(direction);
}

}  // namespace olvista
