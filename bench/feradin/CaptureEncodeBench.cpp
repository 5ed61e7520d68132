// Per-frame cost of the media path at 1280x720 and 1920x1080 for H.264 and HEVC: reading the
// screen (MIT-SHM), converting it to NV12, and encoding it, each reported in milliseconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>

#include "fakes/XvfbServer.hpp"
#include "platform/capture/X11CaptureSession.hpp"
#include "platform/capture/X11ScreenCaptureSource.hpp"
#include "platform/encoder/LibavEncoderSession.hpp"

namespace {

using platform::EncoderCodec;

// Starts one 1920x1080 Xvfb on the first call and hands the same server to all four cases, since a
// function-local static is set up only once. When starting fails, the null result is kept, so
// every later call returns null and the case skips.
fakes::XvfbServer* sharedServer() {
    static std::unique_ptr<fakes::XvfbServer> server = [] {
        auto started = fakes::XvfbServer::start(1920, 1080);
        if (started) {
            // Something to look at: a few coloured windows.
            static fakes::X11Painter painter(started->displayName());
            painter.openWindow({100, 80, 900, 600, 0x3070D0});
            for (int i = 0; i < 12; ++i) {
                // Twelve rectangles step diagonally: i = 0 fills at (40, 30) in 0x102030, and i =
                // 11 fills at (700, 470) in 0x102030 × 12 = 0xC18240, which still fits in 24 bits.
                painter.fill({static_cast<std::int16_t>(40 + i * 60), static_cast<std::int16_t>(30 + i * 40),
                              120, 90, 0x102030u * static_cast<std::uint32_t>(i + 1)});
            }
        }
        return started;
    }();
    return server.get();
}

// Monotonic nanoseconds, used only to time the encode stage; grab and convert times come from the
// capture session itself.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each iteration grabs and converts a full frame, then encodes it and waits for the encoder's
// callback. The three stage totals are summed in nanoseconds and reported per frame.
void captureConvertEncode(benchmark::State& state, EncoderCodec codec, int width, int height) {
    auto* server = sharedServer();
    if (!server) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    const platform::CaptureDisplay display{"0", 0, 0, width, height, std::nullopt};
    platform::X11CaptureSession capture(server->displayName(), display, {width, height, 60, false, true});

    platform::EncoderStatus status = 0;
    auto session = platform::LibavEncoderSession::create(codec, width, height, status);
    if (!session) {
        state.SkipWithError("encoder unavailable");
        return;
    }
    session->setProperty(platform::EncoderProperty::averageBitRate, std::int64_t{20'000'000});
    session->setProperty(platform::EncoderProperty::dataRateLimits, std::vector<std::int64_t>{2'500'000, 1});
    session->setProperty(platform::EncoderProperty::expectedFrameRate, std::int64_t{60});
    // The properties above are set before prepare(), which comes last.
    session->prepare();

    double grab = 0;
    double convert = 0;
    double encode = 0;
    std::int64_t pts = 0;
    for (auto _ : state) {
        // Marking the whole screen dirty makes every capture read and convert the full area, even
        // though the painted screen never changes.
        capture.markAllDirty();
        auto sample = capture.capture();
        if (!sample) {
            state.SkipWithError("no frame");
            return;
        }
        const auto times = capture.lastStageTimes();
        grab += static_cast<double>(times.grabNanoseconds);
        convert += static_cast<double>(times.convertNanoseconds);

        // A fresh promise each iteration lets the loop block until the asynchronous encode
        // completes. The callback ignores status and sample, so a failed encode is still timed
        // like a successful one.
        std::promise<void> encoded;
        const std::int64_t startedAt = now();
        // Timestamps advance by the same 16,666,667 that is passed as the frame duration.
        pts += 16'666'667;
        session->encode(sample->image, pts, 16'666'667, false,
                        [&encoded](platform::EncoderStatus, std::optional<platform::EncodedSample>) {
                            encoded.set_value();
                        });
        encoded.get_future().wait();
        encode += static_cast<double>(now() - startedAt);
    }
    // kAvgIterations divides by the iteration count, and dividing by 1e6 turns nanoseconds into
    // milliseconds. For example, 30 iterations summing 150,000,000 ns report 5 ms.
    const auto perFrameMilliseconds = [&](double total) {
        return benchmark::Counter(total / 1e6, benchmark::Counter::kAvgIterations);
    };
    state.counters["grab_ms"] = perFrameMilliseconds(grab);
    state.counters["convert_ms"] = perFrameMilliseconds(convert);
    state.counters["encode_ms"] = perFrameMilliseconds(encode);
    session->invalidate();
}

BENCHMARK_CAPTURE(captureConvertEncode, h264_1280x720, EncoderCodec::h264, 1280, 720)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(captureConvertEncode, h264_1920x1080, EncoderCodec::h264, 1920, 1080)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(captureConvertEncode, hevc_1280x720, EncoderCodec::hevc, 1280, 720)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(captureConvertEncode, hevc_1920x1080, EncoderCodec::hevc, 1920, 1080)
    ->Unit(benchmark::kMillisecond);

}  // namespace
