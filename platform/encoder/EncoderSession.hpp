#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/encoder/VideoFrame.hpp"

namespace platform {

enum class EncoderCodec : std::uint8_t { h264, hevc };

enum class EncoderProfile : std::uint8_t { h264High, hevcMain };
enum class EncoderColorPrimaries : std::uint8_t { p3D65, bt2020 };
enum class EncoderTransferFunction : std::uint8_t { sRGB, smpteST2084PQ, hlg };
enum class EncoderYCbCrMatrix : std::uint8_t { bt709, bt2020 };

// The session properties an encoder user sets, each with the value type it takes.
enum class EncoderProperty : std::uint8_t {
    realTime,                            // bool
    profileLevel,                        // EncoderProfile
    colorPrimaries,                      // EncoderColorPrimaries
    transferFunction,                    // EncoderTransferFunction
    yCbCrMatrix,                         // EncoderYCbCrMatrix
    averageBitRate,                      // int64 bits per second
    dataRateLimits,                      // [bytes, seconds]
    expectedFrameRate,                   // int64 frames per second
    maxKeyFrameIntervalDuration,         // int64 seconds
    maxFrameDelayCount,                  // int64 frames
    maximizePowerEfficiency,             // bool
    prioritizeEncodingSpeedOverQuality,  // bool
    allowFrameReordering,                // bool
};

using EncoderPropertyValue = std::variant<bool, std::int64_t, std::vector<std::int64_t>, EncoderProfile,
                                          EncoderColorPrimaries, EncoderTransferFunction, EncoderYCbCrMatrix>;

// Status numbers of the encoder layer: 0 is success, anything else a failure (negative errno or
// library codes).
using EncoderStatus = std::int32_t;

// The stream description that comes with an encoded picture: the parameter sets (VPS, SPS, PPS for
// HEVC; SPS, PPS for H.264), without start codes, in that order.
struct EncoderFormatDescription {
    std::vector<std::vector<std::uint8_t>> parameterSets;
    std::optional<bool> fullRangeVideo;
    bool operator==(const EncoderFormatDescription&) const = default;
};

// One encoded picture as the session returned it: NAL units, each behind a 4-byte big-endian
// length, without in-band parameter sets or access-unit delimiters.
struct EncodedSample {
    std::vector<std::uint8_t> data;
    std::optional<std::int64_t> presentationTimestampNanoseconds;
    // The "not a sync sample" mark; absent means the session said nothing, which counts as a sync
    // sample.
    std::optional<bool> notSync;
    std::optional<EncoderFormatDescription> formatDescription;
};

// Called once per submitted frame, on the session's own thread: a non-zero status, or status 0
// with no sample when the session dropped the frame.
using EncoderOutputHandler = std::function<void(EncoderStatus status, std::optional<EncodedSample> sample)>;

// One compression session. Properties are stored by `setProperty` and take effect at `prepare`.
// Every session emits each frame before it accepts the next one: none holds frames for
// reordering or look-ahead.
class EncoderSession {
public:
    virtual ~EncoderSession() = default;

    virtual EncoderCodec codec() const = 0;

    // True for a hardware encoder, false for one known to be software, absent when the platform
    // cannot tell (the caller may then measure).
    virtual std::optional<bool> isHardware() const = 0;

    virtual EncoderStatus setProperty(EncoderProperty key, const EncoderPropertyValue& value) = 0;

    // Opens the encoder with the properties set so far (again when they changed since).
    virtual EncoderStatus prepare() = 0;

    // Submits one frame; a zero result means `handler` will be called exactly once.
    virtual EncoderStatus encode(VideoFramePtr frame, std::int64_t presentationTimestampNanoseconds,
                                 std::optional<std::int64_t> durationNanoseconds, bool forceKeyframe,
                                 EncoderOutputHandler handler) = 0;

    // Ends the session: frames not yet returned are answered with an error status or not at all,
    // and no handler runs after this returns.
    virtual void invalidate() = 0;
};

class EncoderSessionFactory {
public:
    virtual ~EncoderSessionFactory() = default;

    // What the platform declares of the encoder a session of this kind would run on, without
    // opening one: true for hardware, false for software, absent when only a session can tell.
    virtual std::optional<bool> isHardware(EncoderCodec /*codec*/, bool /*lowLatency*/) const {
        return std::nullopt;
    }

    // A new session, or null with `status` set when the platform cannot make one.
    virtual std::unique_ptr<EncoderSession> create(EncoderCodec codec, int width, int height, bool lowLatency,
                                                   EncoderStatus& status) = 0;
};

}  // namespace platform
