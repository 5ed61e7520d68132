#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/encoder/EncoderSession.hpp"

struct AVCodecContext;
struct AVCodec;

namespace platform {

// A software session on libavcodec: libx264 for H.264, libx265 for HEVC. Every configuration runs
// without B-frames, look-ahead or frame threading (zero-latency tuning), so each frame comes out
// before the next goes in; properties that would let the encoder hold frames are refused. Frames
// are encoded on one worker thread per session, which also calls the output handlers.
class LibavEncoderSession final : public EncoderSession {
public:
    // Null with `status` set when the codec is not available.
    static std::unique_ptr<LibavEncoderSession> create(EncoderCodec codec, int width, int height,
                                                       EncoderStatus& status);
    ~LibavEncoderSession() override;

    EncoderCodec codec() const override { return codec_; }
    // What libavcodec declares of the encoder: libx264 and libx265 run on the processor. Answering
    // keeps the caller from timing test frames instead, which on a busy machine can rate a software
    // encoder as hardware and switch codecs on a whim.
    std::optional<bool> isHardware() const override;
    EncoderStatus setProperty(EncoderProperty key, const EncoderPropertyValue& value) override;
    EncoderStatus prepare() override;
    EncoderStatus encode(VideoFramePtr frame, std::int64_t presentationTimestampNanoseconds,
                         std::optional<std::int64_t> durationNanoseconds, bool forceKeyframe,
                         EncoderOutputHandler handler) override;
    void invalidate() override;

    // The parameter sets of the open encoder (empty before `prepare`).
    std::vector<std::vector<std::uint8_t>> currentParameterSets() const;

private:
    struct Properties {
        bool realTime = true;
        EncoderProfile profile = EncoderProfile::h264High;
        EncoderColorPrimaries primaries = EncoderColorPrimaries::p3D65;
        EncoderTransferFunction transfer = EncoderTransferFunction::sRGB;
        EncoderYCbCrMatrix matrix = EncoderYCbCrMatrix::bt709;
        std::int64_t bitRate = 8'000'000;
        std::int64_t maxRate = 0;
        std::int64_t framesPerSecond = 60;
        std::int64_t keyFrameIntervalSeconds = 30;
        bool powerEfficient = false;
        bool speedOverQuality = false;
        bool operator==(const Properties&) const = default;
    };

    struct Job {
        VideoFramePtr frame;
        std::int64_t presentationTimestampNanoseconds = 0;
        bool forceKeyframe = false;
        EncoderOutputHandler handler;
    };

    LibavEncoderSession(EncoderCodec codec, const AVCodec* encoder, int width, int height);
    void run(const std::shared_ptr<std::atomic<bool>>& releasedByWorker);
    void encodeJob(Job& job);
    EncoderStatus openLocked();
    void closeLocked();

    const EncoderCodec codec_;
    const AVCodec* const encoder_;
    const int width_;
    const int height_;

    mutable std::mutex contextMutex_;  // the codec context and its properties
    Properties properties_;
    std::optional<Properties> openedWith_;
    AVCodecContext* context_ = nullptr;
    std::vector<std::vector<std::uint8_t>> parameterSets_;
    std::int64_t lastInputMicroseconds_ = -1;

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Job> jobs_;
    bool invalidated_ = false;
    // Set when the session is destroyed from one of its own output handlers: the worker then
    // leaves without touching the session again.
    std::shared_ptr<std::atomic<bool>> releasedByWorker_ = std::make_shared<std::atomic<bool>>(false);
    std::thread worker_;
};

class LibavEncoderSessionFactory final : public EncoderSessionFactory {
public:
    // libavcodec states each encoder's capabilities; libx264 and libx265 run on the processor.
    std::optional<bool> isHardware(EncoderCodec codec, bool lowLatency) const override;
    std::unique_ptr<EncoderSession> create(EncoderCodec codec, int width, int height, bool lowLatency,
                                           EncoderStatus& status) override;
};

}  // namespace platform
