#pragma once

#include <cstdint>
#include <vector>

namespace olvista {

// One run of audio sample frames. (Stand-in until the session messages land; same shape.)
struct AudioFramePayload {
    std::uint64_t presentationTimestamp = 0;
    std::uint64_t sequenceNumber = 0;
    std::uint32_t sampleRate = 0;
    std::uint8_t channelCount = 0;
    std::uint32_t frameCount = 0;
    std::vector<std::uint8_t> encodedData;

    friend bool operator==(const AudioFramePayload&, const AudioFramePayload&) = default;
};

}  // namespace olvista
