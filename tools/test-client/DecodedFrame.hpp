#pragma once

#include <cstdint>
#include <vector>

namespace testclient {

// One decoded picture: 8-bit 4:2:0 planes in BT.709 video range, as the host's encoder tags them.
struct DecodedFrame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> luma;  // width × height
    std::vector<std::uint8_t> cb;    // (width / 2) × (height / 2)
    std::vector<std::uint8_t> cr;
    bool isKeyframe = false;
    std::uint64_t presentationTimestamp = 0;
    std::uint64_t configurationEpoch = 0;
    // When the client received the frame's last byte (the client's clock).
    std::uint64_t receivedAtNanoseconds = 0;

    // Interleaved 8-bit RGB, width × height × 3.
    std::vector<std::uint8_t> rgb() const;
    // How many luma samples differ from `other`'s by more than `threshold`; every sample when the
    // sizes differ. Tells a frame that shows a change from one that only re-encodes the same picture.
    std::size_t changedSamples(const DecodedFrame& other, int threshold) const;
};

}  // namespace testclient
