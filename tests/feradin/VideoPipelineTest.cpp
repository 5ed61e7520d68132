// The whole media path on a private X server: capture, conversion, encoding with libavcodec,
// delivery, and a decode of what was delivered compared with what was drawn.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "fakes/TestVideoDecoder.hpp"
#include "fakes/XvfbServer.hpp"
#include "feradin/ScreenCaptureCoordinator.hpp"
#include "feradin/VideoEncoder.hpp"
#include "platform/capture/X11ScreenCaptureSource.hpp"
#include "platform/encoder/LibavEncoderSession.hpp"
#include "platform/encoder/NalUnits.hpp"

// Sanitizer settings of this test program (read only by sanitizer builds):
// - libx265 keeps a few buffers of every encoder until the process ends;
// - Asio's per-thread recycling of coroutine frames releases an aligned allocation made on one
//   thread with a plain delete on another, which the allocator-mismatch check misreads.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer reads this string once at startup; each line is one suppression, and a "leak:"
    // pattern silences every leak whose stack passes through a matching module.
    return "leak:libx265.so\n";
}
// AddressSanitizer applies these options to the whole test program, so the allocation/deallocation
// mismatch check is off everywhere, not only for Asio's coroutine frames.
extern "C" const char* __asan_default_options() {
    return "alloc_dealloc_mismatch=0";
}

namespace feradin {
namespace {

using namespace std::chrono_literals;
using Codec = VideoEncoder::Codec;

// Used for the Xvfb screen, the encoder settings and the expected-luma grid alike; 320 and 240 are
// both multiples of 16 (20 by 15 blocks).
constexpr int screenWidth = 320;
constexpr int screenHeight = 240;

struct Drawn {
    fakes::X11Painter::Rect rect;  // screen coordinates
};

// What the screen shows: a black root with a window of coloured blocks (on 16-pixel boundaries, so
// that chroma subsampling does not blur the edges).
const std::vector<fakes::X11Painter::Rect> blocks{{32, 32, 128, 96, 0x3070D0},
                                                  {48, 48, 48, 32, 0xF0D020},
                                                  {112, 64, 32, 48, 0x20C040},
                                                  {176, 32, 96, 160, 0xC03030}};

// Records what the encoder delivers, shared between the context thread that runs the callbacks and
// the test thread. Every member is guarded by mutex_, and each accessor returns a copy so the
// caller can inspect it without holding the lock.
class Deliveries {
public:
    void addConfig(VideoEncoder::Config config) {
        std::lock_guard guard(mutex_);
        // order_ keeps config and frame deliveries interleaved in arrival order, which is what
        // lets the test check that the config came first and a keyframe second.
        order_.push_back("config");
        config_ = std::move(config);
        changed_.notify_all();
    }
    void addFrame(VideoEncoder::EncodedFrame frame) {
        std::lock_guard guard(mutex_);
        order_.push_back(frame.isKeyframe ? "key" : "delta");
        frames_.push_back(std::move(frame));
        changed_.notify_all();
    }
    // Returns false only if the limit (10 s by default) passes first. The predicate is checked
    // under the lock before waiting, so frames delivered before the call count, and spurious
    // wakeups are ignored.
    bool waitForFrames(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return frames_.size() >= count; });
    }
    std::size_t frameCount() {
        std::lock_guard guard(mutex_);
        return frames_.size();
    }
    std::vector<std::string> order() {
        std::lock_guard guard(mutex_);
        return order_;
    }
    std::optional<VideoEncoder::Config> config() {
        std::lock_guard guard(mutex_);
        return config_;
    }
    std::vector<VideoEncoder::EncodedFrame> frames() {
        std::lock_guard guard(mutex_);
        return frames_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> order_;
    std::optional<VideoEncoder::Config> config_;
    std::vector<VideoEncoder::EncodedFrame> frames_;
};

class VideoPipelineTest : public ::testing::TestWithParam<Codec> {
protected:
    // Skips the test when no Xvfb server starts; in that case runner_ is never started, and
    // TearDown finds nothing to stop or join.
    void SetUp() override {
        server_ = fakes::XvfbServer::start(screenWidth, screenHeight);
        if (!server_) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        painter_ = std::make_unique<fakes::X11Painter>(server_->displayName());
        painter_->openWindow(blocks[0]);
        for (std::size_t i = 1; i < blocks.size(); ++i) {
            auto block = blocks[i];
            // Only blocks 1 and 2 sit inside the first window and are translated into its
            // coordinates. For example, blocks[1] at (48,48) becomes (16,16). Block 3 is skipped
            // here because it gets its own window on a second connection.
            if (i < 3) {  // inside the window: window coordinates
                block.x = static_cast<std::int16_t>(block.x - blocks[0].x);
                block.y = static_cast<std::int16_t>(block.y - blocks[0].y);
                painter_->fill(block);
            }
        }
        other_ = std::make_unique<fakes::X11Painter>(server_->displayName());
        other_->openWindow(blocks[3]);
        // context_.run() would return at once with no work queued; guard_ keeps it running until
        // TearDown resets the guard.
        runner_ = std::thread([this] { context_.run(); });
    }

    // The coordinator is stopped on the context thread where it was started, and the promise
    // blocks until that has happened. Only after that is the encoder stopped and the work guard
    // released, so run() can return and the join ends.
    void TearDown() override {
        if (coordinator_) {
            std::promise<void> stopped;
            asio::post(context_, [&] {
                coordinator_->stop();
                stopped.set_value();
            });
            stopped.get_future().wait();
        }
        if (encoder_) {
            encoder_->stop();
        }
        guard_.reset();
        if (runner_.joinable()) {
            runner_.join();
        }
    }

    // Wires the pipeline end to end: the capture source feeds SampleBufferOutput, which forwards
    // to the encoder, which calls back into deliveries_. Encoding and delivery both run on the
    // single context_ thread.
    void startPipeline(Codec codec) {
        VideoEncoder::Settings settings;
        settings.width = screenWidth;
        settings.height = screenHeight;
        settings.codec = codec;
        settings.quality = QualitySettings::standard();
        // At 30 frames per second this budget gives about 133,000 bits per frame.
        settings.quality.bitrate = 4'000'000;
        settings.quality.framesPerSecond = 30;
        settings.frameRateController =
            AdaptiveVideoFrameRateController(30, kestrand::VideoPerformancePreset::balanced, false);
        VideoEncoder::Callbacks callbacks;
        callbacks.onConfig = [this](VideoEncoder::Config config) -> asio::awaitable<void> {
            deliveries_.addConfig(std::move(config));
            co_return;
        };
        callbacks.onFrame = [this](VideoEncoder::EncodedFrame frame) -> asio::awaitable<void> {
            deliveries_.addFrame(std::move(frame));
            co_return;
        };
        // Counted so the test can require zero errors; the counter is atomic because the test
        // thread reads it while callbacks run elsewhere.
        callbacks.onError = [this](const VideoEncoderError&) { ++errors_; };
        VideoEncoder::Environment environment;
        environment.sessionFactory = std::make_shared<platform::LibavEncoderSessionFactory>();
        environment.encodeExecutor = context_.get_executor();
        environment.deliveryExecutor = context_.get_executor();
        environment.log = [this](const std::string& line) {
            std::lock_guard guard(logMutex_);
            log_.push_back(line);
        };
        encoder_ = VideoEncoder::make(settings, callbacks, environment);
        encoder_->start();
        // libavcodec's encoders are known to be software: the requested codec is kept, and no test
        // frames are timed (their timing on a busy machine once switched H.264 requests to HEVC).
        ASSERT_EQ(encoder_->snapshot().codec, codec);
        {
            std::lock_guard guard(logMutex_);
            for (const auto& line : log_) {
                // rfind with position 0 only matches at the start of the line, so npos here means
                // the line does not begin with the probe message.
                EXPECT_EQ(line.rfind("Video encoder probe", 0), std::string::npos) << line;
            }
        }

        auto source = std::make_shared<platform::X11ScreenCaptureSource>(server_->displayName());
        const auto content = source->shareableContent();
        // The output's callback holds only a weak reference, so it never keeps the encoder alive.
        // Frames that arrive after the encoder is gone are dropped.
        std::weak_ptr<VideoEncoder> weak = encoder_;
        auto output = std::make_shared<SampleBufferOutput>(
            SampleBufferOutput::Callbacks{
                [weak](platform::VideoFramePtr frame, ScreenFrameActivity activity) {
                    if (auto encoder = weak.lock()) {
                        encoder->encode(std::move(frame), std::move(activity));
                    }
                },
                {}},
            olvista::ProtocolClock::continuous());
        coordinator_ = std::make_unique<ScreenCaptureCoordinator>(source, content.displays.front(),
                                                                  std::vector<std::uint32_t>{}, output);
        // Keeps the pointer out of the captured pictures, which are compared pixel by pixel with
        // the drawn blocks.
        coordinator_->desiredShowsCursor = false;
        std::promise<std::exception_ptr> started;
        // The completion handler receives a null exception_ptr on success. The blocking get()
        // below holds the test thread until start has finished on the context thread.
        asio::co_spawn(
            context_,
            coordinator_->start(screenWidth, screenHeight, 30, false, false, VideoColorFormat::standard()),
            [&](std::exception_ptr error) { started.set_value(error); });
        ASSERT_EQ(started.get_future().get(), nullptr);
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(context_);
    std::thread runner_;
    std::unique_ptr<fakes::XvfbServer> server_;
    std::unique_ptr<fakes::X11Painter> painter_;
    std::unique_ptr<fakes::X11Painter> other_;
    std::shared_ptr<VideoEncoder> encoder_;
    std::unique_ptr<ScreenCaptureCoordinator> coordinator_;
    Deliveries deliveries_;
    std::atomic<int> errors_{0};
    std::mutex logMutex_;  // the encoder also logs from its own threads
    std::vector<std::string> log_;
};

// Later blocks win over earlier ones, matching the drawing order. For example, (50,50) lies in
// both blocks[0] and blocks[1] and yields 0xF0D020, while any point outside every block stays
// black (0).
std::uint32_t expectedColour(int x, int y) {
    std::uint32_t colour = 0;  // black root
    for (const auto& block : blocks) {
        if (x >= block.x && x < block.x + block.width && y >= block.y && y < block.y + block.height) {
            colour = block.rgb;
        }
    }
    return colour;
}

TEST_P(VideoPipelineTest, DeliversWhatWasDrawn) {
    const bool hevc = GetParam() == Codec::hevc;
    startPipeline(GetParam());
    ASSERT_TRUE(deliveries_.waitForFrames(1));
    // An idle screen yields few frames.
    std::this_thread::sleep_for(300ms);
    // Counts every frame since start, including the first, so an idle screen may account for at
    // most three in total.
    EXPECT_LE(deliveries_.frameCount(), 3u);
    // A changing one many.
    const auto beforeChanges = deliveries_.frameCount();
    // Paints ten 8×8 white squares along the top of the second window at window x = 0, 8, …, 72,
    // one every 40 ms, and then expects at least six new frames.
    for (int i = 0; i < 10; ++i) {
        other_->fill({static_cast<std::int16_t>(i * 8), 0, 8, 8, 0xFFFFFF});
        std::this_thread::sleep_for(40ms);
    }
    ASSERT_TRUE(deliveries_.waitForFrames(beforeChanges + 6));
    // A requested keyframe comes as an IDR picture.
    const auto beforeRequest = deliveries_.frameCount();
    encoder_->requestKeyframe();
    ASSERT_TRUE(deliveries_.waitForFrames(beforeRequest + 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(errors_, 0);

    const auto order = deliveries_.order();
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "config");
    EXPECT_EQ(order[1], "key");
    // A keyframe request must not produce a second configuration.
    EXPECT_EQ(std::count(order.begin(), order.end(), "config"), 1);
    const auto config = deliveries_.config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->codec, GetParam());
    EXPECT_EQ(config->width, screenWidth);
    // HEVC carries VPS, SPS and PPS; H.264 carries SPS and PPS.
    EXPECT_EQ(config->parameterSets.size(), hevc ? 3u : 2u);
    EXPECT_EQ(config->colorMetadata, olvista::control_message::ColorMetadata::displayP3SDR);

    const auto frames = deliveries_.frames();
    // Presentation timestamps must rise strictly across every delivered frame, including the
    // requested keyframe.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GT(frames[i].presentationTimestamp, frames[i - 1].presentationTimestamp);
    }
    // The search starts at the first frame delivered after the request, so the initial keyframe
    // cannot satisfy it.
    const auto requested = std::find_if(frames.begin() + static_cast<std::ptrdiff_t>(beforeRequest),
                                        frames.end(), [](const auto& frame) { return frame.isKeyframe; });
    ASSERT_NE(requested, frames.end());
    const auto encoderCodec = hevc ? platform::EncoderCodec::hevc : platform::EncoderCodec::h264;
    const auto requestedUnits = fakes::TestVideoDecoder::annexB(requested->data);
    ASSERT_TRUE(requestedUnits);
    for (const auto unit : platform::splitAnnexB(*requestedUnits)) {
        const int type = platform::nalUnitType(encoderCodec, unit);
        // Only picture-slice units are checked: HEVC types below 32 and H.264 types 1–5. The
        // assertion then demands IDR slices, which are types 19 or 20 in HEVC and 5 in H.264;
        // parameter sets and other units are skipped.
        if (hevc ? type < 32 : (type >= 1 && type <= 5)) {
            EXPECT_TRUE(hevc ? (type == 19 || type == 20) : type == 5) << "NAL type " << type;
        }
    }

    // Decode everything; the first picture is a keyframe and the pictures show what was drawn.
    fakes::TestVideoDecoder decoder(hevc, config->parameterSets);
    std::optional<fakes::TestVideoDecoder::Picture> first;
    std::optional<fakes::TestVideoDecoder::Picture> last;
    // Every frame is decoded in order because delta frames depend on earlier ones. Only the first
    // and last pictures are kept.
    for (const auto& frame : frames) {
        auto picture = decoder.decode(frame.data);
        ASSERT_TRUE(picture);
        if (!first) {
            first = picture;
        }
        last = std::move(picture);
    }
    EXPECT_TRUE(first->isKeyframe);
    // Built in row-major order, 320 × 240 = 76,800 values, y outer and x inner.
    std::vector<double> expectedLuma;
    for (int y = 0; y < screenHeight; ++y) {
        for (int x = 0; x < screenWidth; ++x) {
            std::uint32_t colour = expectedColour(x, y);
            // The ten squares cover window x 0–79 and y 0–7, which at blocks[3]'s origin (176,32)
            // is screen x 176–255 and y 32–39.
            if (x >= blocks[3].x && x < blocks[3].x + 80 && y >= blocks[3].y && y < blocks[3].y + 8) {
                colour = 0xFFFFFF;  // the strip painted into the second window while running
            }
            double luma = 0, cb = 0, cr = 0;
            fakes::TestVideoDecoder::expectedYCbCr(colour, luma, cb, cr);
            expectedLuma.push_back(luma);
        }
    }
    // The comparison covers the luma plane only; chroma is spot-checked below.
    const double psnr = fakes::TestVideoDecoder::psnr(expectedLuma, last->luma);
    EXPECT_GT(psnr, 32.0);
    // Colours sit in the right chroma planes: the middle of each block.
    for (const auto& block : {blocks[1], blocks[2], blocks[3]}) {
        const int x = block.x + block.width / 2;
        const int y = block.y + block.height / 2;
        double luma = 0, cb = 0, cr = 0;
        fakes::TestVideoDecoder::expectedYCbCr(block.rgb, luma, cb, cr);
        EXPECT_NEAR(last->cbAt(x, y), cb, 4) << std::hex << block.rgb;
        EXPECT_NEAR(last->crAt(x, y), cr, 4) << std::hex << block.rgb;
    }
}

// The generator turns each parameter into a "h264" or "hevc" suffix on the test names.
INSTANTIATE_TEST_SUITE_P(Codecs, VideoPipelineTest, ::testing::Values(Codec::h264, Codec::hevc),
                         [](const auto& info) { return info.param == Codec::hevc ? "hevc" : "h264"; });

}  // namespace
}  // namespace feradin
