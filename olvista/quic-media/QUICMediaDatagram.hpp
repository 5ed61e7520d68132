#pragma once

#include <cstdint>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-media/SharedBytes.hpp"

namespace olvista {

// The wire byte of a media kind; any other byte is not a kind.
enum class QUICMediaKind : std::uint8_t {
    video = 1,
    audio = 2,
};

struct QUICMediaSurface {
    // The main display. Audio always travels on it.
    static constexpr std::uint32_t display = 0;
};

// What every fragment of one frame repeats.
struct QUICMediaMetadata {
    QUICMediaKind kind = QUICMediaKind::video;
    UUID sessionIdentifier{};
    std::uint32_t surfaceIdentifier = 0;
    std::uint64_t configurationEpoch = 0;
    std::uint64_t frameSequenceNumber = 0;
    std::uint64_t presentationTimestamp = 0;
    bool isKeyframe = false;

    friend bool operator==(const QUICMediaMetadata&, const QUICMediaMetadata&) = default;
};

// One whole encoded unit: a video packet or an audio packet.
struct QUICMediaFrame {
    QUICMediaMetadata metadata;
    SharedBytes encodedData;

    friend bool operator==(const QUICMediaFrame&, const QUICMediaFrame&) = default;
};

// One fragment of a frame, as carried by one datagram.
struct QUICMediaDatagram {
    QUICMediaMetadata metadata;
    std::uint32_t totalByteCount = 0;
    std::uint32_t fragmentOffset = 0;
    std::uint16_t fragmentIndex = 0;
    std::uint16_t fragmentCount = 0;
    SharedBytes encodedData;

    friend bool operator==(const QUICMediaDatagram&, const QUICMediaDatagram&) = default;
};

}  // namespace olvista
