/*
 * Wraps a decoder built from one stream configuration and turns each picture it returns into a
 * DecodedFrame, moving the plane buffers out rather than copying them.
 */
#include "tools/test-client/VideoFrameDecoder.hpp"

#include "tests/fakes/TestVideoDecoder.hpp"

namespace testclient {

VideoFrameDecoder::VideoFrameDecoder(const olvista::control_message::StreamConfig& configuration)
    : decoder_(std::make_unique<fakes::TestVideoDecoder>(
          configuration.codec != olvista::control_message::VideoCodec::h264, configuration.parameterSets)) {}

VideoFrameDecoder::~VideoFrameDecoder() = default;

std::optional<DecodedFrame> VideoFrameDecoder::decode(std::span<const std::uint8_t> frame) {
    auto picture = decoder_->decode(frame);
    // A picture with zero or negative width or height counts as refused, just like no picture.
    if (!picture || picture->width <= 0 || picture->height <= 0) {
        return std::nullopt;
    }
    DecodedFrame decoded;
    decoded.width = picture->width;
    decoded.height = picture->height;
    decoded.luma = std::move(picture->luma);
    decoded.cb = std::move(picture->cb);
    decoded.cr = std::move(picture->cr);
    decoded.isKeyframe = picture->isKeyframe;
    return decoded;
}

}  // namespace testclient
