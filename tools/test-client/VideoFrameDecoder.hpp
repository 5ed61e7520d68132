#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "olvista/messages/StreamConfiguration.hpp"
#include "tools/test-client/DecodedFrame.hpp"

namespace fakes {
class TestVideoDecoder;
}

namespace testclient {

// Decodes the frames of one stream configuration (H.264 or HEVC, length-prefixed units, parameter
// sets from the configuration) with libavcodec.
class VideoFrameDecoder {
public:
    explicit VideoFrameDecoder(const olvista::control_message::StreamConfig& configuration);
    ~VideoFrameDecoder();
    VideoFrameDecoder(const VideoFrameDecoder&) = delete;
    VideoFrameDecoder& operator=(const VideoFrameDecoder&) = delete;

    // The picture, or nothing when the decoder refused the frame.
    std::optional<DecodedFrame> decode(std::span<const std::uint8_t> frame);

private:
    std::unique_ptr<fakes::TestVideoDecoder> decoder_;
};

}  // namespace testclient
