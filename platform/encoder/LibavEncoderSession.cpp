/*
 * Runs libx264 or libx265 through libavcodec behind the EncoderSession interface. setProperty
 * stores checked values, prepare opens a codec context from them, and encode only queues a job.
 * One worker thread started in the constructor takes jobs in order: it wraps the frame's planes,
 * sends the frame, drains the packets into one EncodedSample and calls the handler. queueMutex_
 * guards the job queue and the invalidated flag; contextMutex_ guards the properties, context and
 * parameter sets. invalidate stops the worker, joining or detaching it, and then frees the
 * context.
 */
#include "platform/encoder/LibavEncoderSession.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/encoder/NalUnits.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace platform {

namespace {

// Input pts are counted in microseconds; encodeJob converts the caller's nanoseconds to this base.
constexpr AVRational microsecondTimeBase{1, 1'000'000};

const char* encoderName(EncoderCodec codec) {
    return codec == EncoderCodec::hevc ? "libx265" : "libx264";
}

// Keeps a frame's planes alive for as long as libavcodec references them.
void releaseFrameStorage(void* opaque, std::uint8_t*) {
    // Runs when libavcodec drops its last reference to the buffer, releasing the VideoFramePtr
    // copy that kept the planes.
    delete static_cast<VideoFramePtr*>(opaque);
}

// Each buffer holds its own copy of the frame pointer, so the planes stay valid as long as any
// AVFrame or packet refers to them. The buffer is marked read-only, so libavcodec must not write
// into it in place. If creation fails, the copy is deleted here, since no release callback will
// come.
AVBufferRef* referencePlanes(const VideoFramePtr& frame, const std::uint8_t* data, std::size_t size) {
    auto* holder = new VideoFramePtr(frame);
    AVBufferRef* buffer = av_buffer_create(const_cast<std::uint8_t*>(data), size, releaseFrameStorage, holder,
                                           AV_BUFFER_FLAG_READONLY);
    if (!buffer) {
        delete holder;
    }
    return buffer;
}

struct FrameDeleter {
    // av_frame_free also unreferences buf[], which is what finally releases the frame storage.
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// An AVFrame over the capture's NV12 planes: shared as they are for H.264; for HEVC (whose encoder
// takes planar 4:2:0) the luma plane is shared and the chroma plane split into Cb and Cr.
FramePtr makeInputFrame(EncoderCodec codec, const VideoFramePtr& source) {
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        return nullptr;
    }
    frame->width = source->width;
    frame->height = source->height;
    // Rounded up for odd sizes: a width of 1281 gives 641 chroma samples per row.
    const int chromaRows = (source->height + 1) / 2;
    const int chromaWidth = (source->width + 1) / 2;
    frame->buf[0] = referencePlanes(
        source, source->luma,
        static_cast<std::size_t>(source->lumaStride) * static_cast<std::size_t>(source->height));
    // An early null return still frees the AVFrame and every buffer already attached, through
    // FrameDeleter.
    if (!frame->buf[0]) {
        return nullptr;
    }
    frame->data[0] = const_cast<std::uint8_t*>(source->luma);
    frame->linesize[0] = source->lumaStride;
    if (codec == EncoderCodec::h264) {
        frame->format = AV_PIX_FMT_NV12;
        frame->buf[1] = referencePlanes(
            source, source->chroma,
            static_cast<std::size_t>(source->chromaStride) * static_cast<std::size_t>(chromaRows));
        if (!frame->buf[1]) {
            return nullptr;
        }
        frame->data[1] = const_cast<std::uint8_t*>(source->chroma);
        frame->linesize[1] = source->chromaStride;
        return frame;
    }
    frame->format = AV_PIX_FMT_YUV420P;
    // The HEVC chroma planes are copies in fresh buffers whose rows are padded to a multiple of 32
    // bytes. A width of 1280 gives 640 samples, already aligned; 1000 gives 500, padded to 512.
    const int planeStride = (chromaWidth + 31) & ~31;
    for (int plane = 1; plane <= 2; ++plane) {
        frame->buf[plane] =
            av_buffer_alloc(static_cast<std::size_t>(planeStride) * static_cast<std::size_t>(chromaRows));
        if (!frame->buf[plane]) {
            return nullptr;
        }
        frame->data[plane] = frame->buf[plane]->data;
        frame->linesize[plane] = planeStride;
    }
    // Each NV12 chroma row interleaves the samples, Cb at even bytes and Cr at odd ones; they are
    // split into the two planes.
    for (int y = 0; y < chromaRows; ++y) {
        const std::uint8_t* in = source->chroma + static_cast<std::ptrdiff_t>(y) * source->chromaStride;
        std::uint8_t* cb = frame->data[1] + static_cast<std::ptrdiff_t>(y) * planeStride;
        std::uint8_t* cr = frame->data[2] + static_cast<std::ptrdiff_t>(y) * planeStride;
        for (int x = 0; x < chromaWidth; ++x) {
            cb[x] = in[2 * x];
            cr[x] = in[2 * x + 1];
        }
    }
    return frame;
}

// libx265 costs several times libx264's time per picture at the same preset, and its "superfast"
// cannot keep up with a 60 Hz screen on a few cores: it runs one preset faster, which still keeps
// a login screen sharp.
const char* presetFor(EncoderCodec codec, bool speedOverQuality, bool powerEfficient) {
    // Speed over quality always wins. Otherwise HEVC runs one preset faster than H.264 in each
    // mode: superfast against veryfast when power-efficient, ultrafast against superfast when not.
    if (speedOverQuality) {
        return "ultrafast";
    }
    if (codec == EncoderCodec::hevc) {
        return powerEfficient ? "superfast" : "ultrafast";
    }
    return powerEfficient ? "veryfast" : "superfast";
}

AVColorPrimaries avPrimaries(EncoderColorPrimaries primaries) {
    // Anything but BT.2020 is taken as P3 D65 (SMPTE 432).
    return primaries == EncoderColorPrimaries::bt2020 ? AVCOL_PRI_BT2020 : AVCOL_PRI_SMPTE432;
}

AVColorTransferCharacteristic avTransfer(EncoderTransferFunction transfer) {
    switch (transfer) {
        case EncoderTransferFunction::smpteST2084PQ:
            return AVCOL_TRC_SMPTE2084;
        case EncoderTransferFunction::hlg:
            return AVCOL_TRC_ARIB_STD_B67;
        case EncoderTransferFunction::sRGB:
            break;
    }
    // sRGB, and any value not listed above, maps to IEC 61966-2-1.
    return AVCOL_TRC_IEC61966_2_1;
}

AVColorSpace avMatrix(EncoderYCbCrMatrix matrix) {
    return matrix == EncoderYCbCrMatrix::bt2020 ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_BT709;
}

}  // namespace

std::unique_ptr<LibavEncoderSession> LibavEncoderSession::create(EncoderCodec codec, int width, int height,
                                                                 EncoderStatus& status) {
    // The encoders' own chatter (capabilities, statistics) is not for the agent's output.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    // The encoder is looked up by name, so a libavcodec built without that library fails here with
    // AVERROR_ENCODER_NOT_FOUND.
    const AVCodec* encoder = avcodec_find_encoder_by_name(encoderName(codec));
    if (!encoder) {
        status = AVERROR_ENCODER_NOT_FOUND;
        return nullptr;
    }
    // Both encoders want even sizes for 4:2:0.
    if (width < 16 || height < 16 || width % 2 != 0 || height % 2 != 0) {
        status = AVERROR(EINVAL);
        return nullptr;
    }
    status = 0;
    return std::unique_ptr<LibavEncoderSession>(new LibavEncoderSession(codec, encoder, width, height));
}

LibavEncoderSession::LibavEncoderSession(EncoderCodec codec, const AVCodec* encoder, int width, int height)
    : codec_(codec), encoder_(encoder), width_(width), height_(height) {
    // The default profile matches the codec, so prepare succeeds without a profileLevel call.
    properties_.profile = codec == EncoderCodec::hevc ? EncoderProfile::hevcMain : EncoderProfile::h264High;
    // The worker gets its own copy of the shared flag, so it can still read the flag after the
    // session is destroyed from inside a handler.
    worker_ = std::thread([this, released = releasedByWorker_] { run(released); });
}

LibavEncoderSession::~LibavEncoderSession() {
    // The worker is stopped before any member is destroyed.
    invalidate();
}

std::optional<bool> LibavEncoderSession::isHardware() const {
    // The answer comes from libavcodec's hardware capability flag, which the two software encoders
    // named above do not set.
    return (encoder_->capabilities & AV_CODEC_CAP_HARDWARE) != 0;
}

// Each value is checked against the variant type its property takes. A wrong type or an
// out-of-range number answers EINVAL and leaves the stored properties as they were. Stored values
// take effect at the next prepare.
EncoderStatus LibavEncoderSession::setProperty(EncoderProperty key, const EncoderPropertyValue& value) {
    std::lock_guard guard(contextMutex_);
    const auto* flag = std::get_if<bool>(&value);
    const auto* number = std::get_if<std::int64_t>(&value);
    switch (key) {
        case EncoderProperty::realTime:
            // Only real-time operation is offered: anything else could hold frames.
            if (!flag || !*flag) {
                return AVERROR(EINVAL);
            }
            return 0;
        case EncoderProperty::profileLevel:
            if (const auto* profile = std::get_if<EncoderProfile>(&value)) {
                // An H.264 session accepts only h264High, and an HEVC session only hevcMain.
                const bool matches = (*profile == EncoderProfile::hevcMain) == (codec_ == EncoderCodec::hevc);
                if (!matches) {
                    return AVERROR(EINVAL);
                }
                properties_.profile = *profile;
                return 0;
            }
            return AVERROR(EINVAL);
        case EncoderProperty::colorPrimaries:
            if (const auto* primaries = std::get_if<EncoderColorPrimaries>(&value)) {
                properties_.primaries = *primaries;
                return 0;
            }
            return AVERROR(EINVAL);
        case EncoderProperty::transferFunction:
            if (const auto* transfer = std::get_if<EncoderTransferFunction>(&value)) {
                properties_.transfer = *transfer;
                return 0;
            }
            return AVERROR(EINVAL);
        case EncoderProperty::yCbCrMatrix:
            if (const auto* matrix = std::get_if<EncoderYCbCrMatrix>(&value)) {
                properties_.matrix = *matrix;
                return 0;
            }
            return AVERROR(EINVAL);
        case EncoderProperty::averageBitRate:
            if (!number || *number <= 0) {
                return AVERROR(EINVAL);
            }
            properties_.bitRate = *number;
            return 0;
        case EncoderProperty::dataRateLimits: {
            const auto* limits = std::get_if<std::vector<std::int64_t>>(&value);
            // The byte count is capped at INT64_MAX / 8 so that the conversion to bits below
            // cannot overflow.
            if (!limits || limits->size() != 2 || (*limits)[0] <= 0 || (*limits)[1] <= 0 ||
                (*limits)[0] > INT64_MAX / 8) {
                return AVERROR(EINVAL);
            }
            // [bytes, seconds] becomes bits per second: [500000, 2] gives 500000 * 8 / 2 =
            // 2000000.
            properties_.maxRate = (*limits)[0] * 8 / (*limits)[1];
            return 0;
        }
        case EncoderProperty::expectedFrameRate:
            if (!number || *number <= 0 || *number > 1000) {
                return AVERROR(EINVAL);
            }
            properties_.framesPerSecond = *number;
            return 0;
        case EncoderProperty::maxKeyFrameIntervalDuration:
            if (!number || *number <= 0 || *number > 3600) {
                return AVERROR(EINVAL);
            }
            properties_.keyFrameIntervalSeconds = *number;
            return 0;
        case EncoderProperty::maxFrameDelayCount:
            // Only zero is accepted, and nothing is stored; the encoder runs without frame delay
            // whatever is asked.
            return number && *number == 0 ? 0 : AVERROR(EINVAL);
        case EncoderProperty::maximizePowerEfficiency:
            if (!flag) {
                return AVERROR(EINVAL);
            }
            properties_.powerEfficient = *flag;
            return 0;
        case EncoderProperty::prioritizeEncodingSpeedOverQuality:
            if (!flag) {
                return AVERROR(EINVAL);
            }
            properties_.speedOverQuality = *flag;
            return 0;
        case EncoderProperty::allowFrameReordering:
            // Reordering means B-frames, which hold frames back.
            return flag && !*flag ? 0 : AVERROR(EINVAL);
    }
    // Reached only by a key value outside the enum.
    return AVERROR(EINVAL);
}

EncoderStatus LibavEncoderSession::prepare() {
    // Locks contextMutex_ and then queueMutex_; no other path holds both at once.
    std::lock_guard guard(contextMutex_);
    {
        std::lock_guard queueGuard(queueMutex_);
        if (invalidated_) {
            return AVERROR_EXIT;
        }
    }
    // An open context with unchanged properties is kept, so calling prepare again is cheap; any
    // change since the last successful open reopens the context.
    if (context_ && openedWith_ == properties_) {
        return 0;
    }
    return openLocked();
}

void LibavEncoderSession::closeLocked() {
    avcodec_free_context(&context_);
    openedWith_.reset();
    // The parameter sets go too, so a failed reopen leaves no stale ones for currentParameterSets
    // or new samples.
    parameterSets_.clear();
}

EncoderStatus LibavEncoderSession::openLocked() {
    // Every open starts from a fresh context. A failure at any step below leaves the session
    // closed, so encode refuses frames until a later prepare succeeds.
    closeLocked();
    context_ = avcodec_alloc_context3(encoder_);
    if (!context_) {
        return AVERROR(ENOMEM);
    }
    const auto& p = properties_;
    context_->width = width_;
    context_->height = height_;
    context_->pix_fmt = codec_ == EncoderCodec::h264 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    context_->time_base = microsecondTimeBase;
    context_->framerate = AVRational{static_cast<int>(p.framesPerSecond), 1};
    context_->bit_rate = p.bitRate;
    if (p.maxRate > 0) {
        context_->rc_max_rate = p.maxRate;
        // The rate-control buffer is one second at the maximum rate, clamped to fit an int.
        context_->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(p.maxRate, INT32_MAX));
    }
    // The keyframe interval in frames: 2 seconds at 60 fps gives 120.
    context_->gop_size =
        static_cast<int>(std::min<std::int64_t>(p.keyFrameIntervalSeconds * p.framesPerSecond, INT32_MAX));
    context_->max_b_frames = 0;
    // With a global header the parameter sets go into extradata, where they are read back below,
    // instead of into each keyframe.
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    context_->color_primaries = avPrimaries(p.primaries);
    context_->color_trc = avTransfer(p.transfer);
    context_->colorspace = avMatrix(p.matrix);
    // Limited range, which is why every sample's description carries fullRangeVideo false.
    context_->color_range = AVCOL_RANGE_MPEG;
    // Slice threads only: frame threads would hold frames. A picture is done when its slowest slice
    // is, and x264's own count (one and a half threads per core, a dozen on an eight-core host) makes
    // the last slice late whenever the host is busy; up to four slices keep most of the gain.
    context_->thread_type = FF_THREAD_SLICE;
    // hardware_concurrency may report 0, which the clamp raises to 1. A 16-core host gets 4
    // threads, a 2-core host 2, and power-efficient mode always uses 1.
    context_->thread_count =
        p.powerEfficient ? 1 : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));

    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", presetFor(codec_, p.speedOverQuality, p.powerEfficient), 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    // Forced keyframes become IDR pictures, so a decoder can start afresh at one.
    av_dict_set(&options, "forced-idr", "1", 0);
    if (codec_ == EncoderCodec::h264) {
        av_dict_set(&options, "profile", "high", 0);
        // Screen content moves by whole pixels, if at all: a full-pixel motion search finds it,
        // and without sub-pixel refinement libx264 keeps no interpolated copies of its reference
        // pictures (7 MB at 1280x800). Nor does a screen fade, and keyframes come when asked and
        // at the longest keyframe interval, not at scene cuts: without adaptive quantisation,
        // scene-cut detection and weighted prediction libx264 no longer analyses every picture
        // whole (a sixth less of the agent's processor time while someone types).
        av_dict_set(&options, "x264-params",
                    "rc-lookahead=0:sync-lookahead=0:bframes=0:sliced-threads=1:subme=0:aq-mode=0:"
                    "scenecut=0:weightp=0",
                    0);
    } else {
        av_dict_set(&options, "profile", "main", 0);
        // Rows in wavefront (libx265's own parallelism within a picture) on a pool as large as
        // libx264's slice threads; no look-ahead, B-frames or frame threads, which hold frames.
        const std::string params = "rc-lookahead=0:frame-threads=1:bframes=0:open-gop=0:wpp=1:pools=" +
                                   std::to_string(context_->thread_count) + ":log-level=error";
        av_dict_set(&options, "x265-params", params.c_str(), 0);
    }
    const int status = avcodec_open2(context_, encoder_, &options);
    // avcodec_open2 leaves the options it did not take in the dictionary; they are freed here
    // along with the rest.
    av_dict_free(&options);
    if (status < 0) {
        closeLocked();
        return status;
    }
    // An encoder that still reports a delay would hold frames back; such a session is refused.
    if (context_->has_b_frames != 0 || context_->max_b_frames != 0) {
        closeLocked();
        return AVERROR(EINVAL);
    }
    // Without extradata the parameter set list stays empty, and samples carry an empty list.
    if (context_->extradata && context_->extradata_size > 0) {
        parameterSets_ = parameterSetsFromExtradata(
            codec_, std::span<const std::uint8_t>(context_->extradata,
                                                  static_cast<std::size_t>(context_->extradata_size)));
    }
    openedWith_ = properties_;
    // Reset so that the first frame after a reopen may take any timestamp.
    lastInputMicroseconds_ = -1;
    return 0;
}

std::vector<std::vector<std::uint8_t>> LibavEncoderSession::currentParameterSets() const {
    std::lock_guard guard(contextMutex_);
    // A copy is returned under the lock, so a concurrent reopen cannot change it under the caller.
    return parameterSets_;
}

EncoderStatus LibavEncoderSession::encode(VideoFramePtr frame, std::int64_t presentationTimestampNanoseconds,
                                          std::optional<std::int64_t>, bool forceKeyframe,
                                          EncoderOutputHandler handler) {
    // The frame is checked on the caller's thread; it is only queued here, and the handler runs
    // later on the worker.
    if (!frame || frame->width != width_ || frame->height != height_ || !frame->luma || !frame->chroma) {
        return AVERROR(EINVAL);
    }
    {
        std::lock_guard guard(contextMutex_);
        // A session not yet prepared, or closed after a failed open, refuses frames. The context
        // can still go away before the job runs; encodeJob answers that case.
        if (!context_) {
            return AVERROR(EINVAL);
        }
    }
    std::lock_guard guard(queueMutex_);
    if (invalidated_) {
        return AVERROR_EXIT;
    }
    jobs_.push_back(
        Job{std::move(frame), presentationTimestampNanoseconds, forceKeyframe, std::move(handler)});
    queueChanged_.notify_one();
    return 0;
}

// Jobs run one at a time in the order they were submitted. After invalidate, the worker exits and
// the jobs still queued are dropped without their handlers.
void LibavEncoderSession::run(const std::shared_ptr<std::atomic<bool>>& releasedByWorker) {
    for (;;) {
        Job job;
        {
            std::unique_lock guard(queueMutex_);
            queueChanged_.wait(guard, [this] { return invalidated_ || !jobs_.empty(); });
            if (invalidated_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        encodeJob(job);
        // The session may have been destroyed inside that job's handler; the flag is then true,
        // and the loop returns without touching any member.
        if (releasedByWorker->load()) {
            return;
        }
    }
}

void LibavEncoderSession::encodeJob(Job& job) {
    EncoderStatus status = 0;
    std::optional<EncodedSample> sample;
    {
        std::lock_guard guard(contextMutex_);
        // If invalidate or a failed reopen has freed the context since the job was queued, the job
        // answers EINVAL; a failed frame wrap answers ENOMEM.
        auto input = context_ ? makeInputFrame(codec_, job.frame) : nullptr;
        if (!input) {
            status = context_ ? AVERROR(ENOMEM) : AVERROR(EINVAL);
        } else {
            // The encoder counts in microseconds and needs them strictly increasing; the exact
            // nanosecond time travels beside the frame, which comes out before the next goes in.
            std::int64_t microseconds = job.presentationTimestampNanoseconds / 1000;
            // Frames at 1000400 ns and then 1000900 ns both come to 1000 µs, so the second goes in
            // as 1001.
            if (microseconds <= lastInputMicroseconds_) {
                microseconds = lastInputMicroseconds_ + 1;
            }
            lastInputMicroseconds_ = microseconds;
            input->pts = microseconds;
            input->pict_type = job.forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            input->color_primaries = context_->color_primaries;
            input->color_trc = context_->color_trc;
            input->colorspace = context_->colorspace;
            input->color_range = context_->color_range;
            status = avcodec_send_frame(context_, input.get());
            // The input is released right after sending; libavcodec keeps its own buffer
            // references for as long as it needs the planes.
            input.reset();
            PacketPtr packet(av_packet_alloc());
            // The loop drains until the encoder asks for more input. Only the first packet becomes
            // the sample, and any further one is discarded. If the packet allocation fails, the
            // handler gets status 0 with no sample, as for a dropped frame.
            while (status == 0 && packet) {
                const int received = avcodec_receive_packet(context_, packet.get());
                if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
                    break;
                }
                if (received < 0) {
                    status = received;
                    break;
                }
                if (!sample) {
                    EncodedSample encoded;
                    encoded.data = lengthPrefixedFrame(
                        codec_,
                        std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)));
                    encoded.presentationTimestampNanoseconds = job.presentationTimestampNanoseconds;
                    encoded.notSync = (packet->flags & AV_PKT_FLAG_KEY) == 0;
                    // Every sample carries the parameter sets from the last open.
                    encoded.formatDescription = EncoderFormatDescription{parameterSets_, false};
                    sample = std::move(encoded);
                }
                av_packet_unref(packet.get());
            }
        }
    }
    // The job's frame reference is dropped and contextMutex_ is already released before the
    // handler runs, so a handler may call back into the session.
    job.frame.reset();
    if (job.handler) {
        // A sample is passed on only with status 0.
        job.handler(status, status == 0 ? std::move(sample) : std::nullopt);
    }
}

void LibavEncoderSession::invalidate() {
    {
        std::lock_guard guard(queueMutex_);
        // Under queueMutex_, encode refuses any further frame and queued jobs are dropped. The
        // worker wakes, finishes the job it is running, including its handler, and exits.
        invalidated_ = true;
        jobs_.clear();
        queueChanged_.notify_all();
    }
    if (worker_.joinable()) {
        // The last owner may let go from inside an output handler, on the worker itself.
        if (worker_.get_id() == std::this_thread::get_id()) {
            releasedByWorker_->store(true);
            worker_.detach();
        } else {
            worker_.join();
        }
    }
    // The context is freed only after the worker has gone or been detached; a detached worker is
    // inside its handler and holds neither lock.
    std::lock_guard guard(contextMutex_);
    closeLocked();
}

std::optional<bool> LibavEncoderSessionFactory::isHardware(EncoderCodec codec, bool) const {
    // The answer comes from the same name lookup and capability flag that a session would use.
    const AVCodec* encoder = avcodec_find_encoder_by_name(encoderName(codec));
    if (!encoder) {
        return std::nullopt;  // no session can be made either
    }
    return (encoder->capabilities & AV_CODEC_CAP_HARDWARE) != 0;
}

std::unique_ptr<EncoderSession> LibavEncoderSessionFactory::create(EncoderCodec codec, int width, int height,
                                                                   bool, EncoderStatus& status) {
    // lowLatency is not passed on; the encoder lookup and size checks happen in
    // LibavEncoderSession::create.
    return LibavEncoderSession::create(codec, width, height, status);
}

}  // namespace platform
