/*
 * Test fixture that builds a VideoEncoder over a fake session factory, one io_context and a manual
 * clock starting at startTime. Its callbacks record every config, frame, error and log line. When
 * holdFrames or holdConfig is set, the onFrame or onConfig coroutine parks on a Waiter until
 * releaseHeldFrame or releaseHeldConfig resumes it. Tests call make() or start() first. capture(),
 * answer(), advance() and the release helpers each drain the context, so every step runs until
 * nothing is left to run before the next check.
 */
#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "fakes/Drain.hpp"
#include "fakes/FakeEncoderSession.hpp"
#include "fakes/ManualClock.hpp"
#include "feradin/VideoEncoder.hpp"
#include "platform/async/Waiter.hpp"

namespace feradin::testing {

// An encoder over the fake session on one io_context and a manual clock. Deliveries are recorded;
// a test can hold the frame hand-off open to see what happens meanwhile.
struct VideoEncoderHarness {
    static constexpr std::uint64_t startTime = 1'000'000'000'000;

    asio::io_context context;
    fakes::ManualClock clock{startTime};
    // Passed to the encoder through Environment and kept here, so tests can set its configure and
    // declares hooks before make() and inspect every session afterwards.
    std::shared_ptr<fakes::FakeEncoderSessionFactory> factory =
        std::make_shared<fakes::FakeEncoderSessionFactory>();
    VideoEncoder::Settings settings;
    std::vector<std::string> log;
    std::vector<std::string> deliveries;  // "config" or "frame <pts> key|delta"
    std::vector<VideoEncoder::Config> configs;
    std::vector<VideoEncoder::EncodedFrame> frames;
    std::vector<VideoEncoderError> errors;
    // Value returned by the environment's lastRemoteInputUptimeNanoseconds callback.
    std::uint64_t lastRemoteInput = 0;
    // When set, the next onFrame call makes a waiter, stores it in heldFrame and suspends on it.
    // Only the latest waiter is kept.
    bool holdFrames = false;
    std::shared_ptr<platform::Waiter<void>> heldFrame;
    // Same mechanism for onConfig, released by releaseHeldConfig.
    bool holdConfig = false;
    std::shared_ptr<platform::Waiter<void>> heldConfig;
    // Time onFrame adds to the clock, so the encoder measures a hand-off of this length.
    std::chrono::nanoseconds frameHandOffTime{0};
    // Empty until make(); tests may reset it to destroy the encoder mid-test.
    std::shared_ptr<VideoEncoder> encoder;

    // Defaults for every test that does not change settings before make(): a 64x48 H.264 encoder
    // at standard quality.
    VideoEncoderHarness() {
        settings.width = 64;
        settings.height = 48;
        settings.codec = VideoEncoder::Codec::h264;
        settings.quality = QualitySettings::standard();
        // The 60 here is the framesPerSecond that the output test expects in the configuration.
        settings.frameRateController =
            AdaptiveVideoFrameRateController(60, kestrand::VideoPerformancePreset::balanced, false);
    }

    // Lets every parked task finish, so that nothing is left suspended when the context goes.
    ~VideoEncoderHarness() {
        // Stopped and released before any waiter is resumed, so a resumed task finds no encoder to
        // go on with.
        if (encoder) {
            encoder->stop();
            encoder.reset();
        }
        // Cleared before the releases, so a resumed task that reaches another hand-off does not
        // park again.
        holdFrames = false;
        holdConfig = false;
        releaseHeldConfig();
        releaseHeldFrame();
        drain();
    }

    // Builds the encoder without starting it, so tests that expect start() to throw can call it
    // inside a try.
    void make() {
        VideoEncoder::Callbacks callbacks;
        callbacks.onConfig = [this](VideoEncoder::Config config) -> asio::awaitable<void> {
            deliveries.push_back("config");
            configs.push_back(std::move(config));
            if (holdConfig) {
                heldConfig = platform::Waiter<void>::make();
                // The local copy keeps the waiter alive while suspended, even after a release
                // exchanges the field away.
                auto waiter = heldConfig;
                co_await waiter->wait();
            }
        };
        callbacks.onFrame = [this](VideoEncoder::EncodedFrame frame) -> asio::awaitable<void> {
            deliveries.push_back("frame " + std::to_string(frame.presentationTimestamp) +
                                 (frame.isKeyframe ? " key" : " delta"));
            frames.push_back(std::move(frame));
            // Advanced before any hold, so the measured hand-off equals frameHandOffTime
            // regardless of how long a test holds it.
            clock.advance(frameHandOffTime);
            if (holdFrames) {
                heldFrame = platform::Waiter<void>::make();
                auto waiter = heldFrame;
                co_await waiter->wait();
            }
        };
        callbacks.onError = [this](const VideoEncoderError& error) { errors.push_back(error); };
        VideoEncoder::Environment environment;
        environment.sessionFactory = factory;
        environment.clock = clock.clock();
        // Encoding and delivery share this one context, so a single drain() runs both.
        environment.encodeExecutor = context.get_executor();
        environment.deliveryExecutor = context.get_executor();
        environment.lastRemoteInputUptimeNanoseconds = [this] { return lastRemoteInput; };
        environment.log = [this](const std::string& line) { log.push_back(line); };
        environment.probeFrameTimeout = std::chrono::milliseconds(5);
        encoder = VideoEncoder::make(settings, callbacks, environment);
    }

    void start() {
        make();
        encoder->start();
    }

    // The newest session the factory made; after a fallback, earlier sessions stay reachable in
    // factory->sessions.
    fakes::FakeEncoderSessionState& session() { return factory->last(); }

    // Each call copies one shared 64x48 frame, so every submission carries its own timestamp; pts
    // may be empty.
    static platform::VideoFramePtr frame(std::optional<std::int64_t> pts) {
        static const auto base = platform::makeOwnedVideoFrame(64, 48, nullptr);
        auto copy = std::make_shared<platform::VideoFrame>(*base);
        copy->presentationTimestampNanoseconds = pts;
        return copy;
    }

    static ScreenFrameActivity changed(double ratio = 1.0) { return {ratio, 0.5, 0.5, {}}; }

    void drain() { fakes::drain(context); }

    // Captures a frame and lets the encode loop run.
    void capture(std::optional<std::int64_t> pts, ScreenFrameActivity activity = changed()) {
        // The activity is moved in, because each capture supplies a fresh one.
        encoder->encode(frame(pts), std::move(activity));
        drain();
    }

    // Answers submission `index` of the running session and lets the delivery run.
    void answer(std::size_t index, bool keyframe) {
        auto& s = session();
        // The sample reuses the submitted timestamp, so deliveries report the captured pts. at()
        // throws if index was never submitted.
        const auto pts = s.submissions.at(index).presentationTimestampNanoseconds;
        s.answer(index, 0, fakes::fakeSample(pts, keyframe));
        drain();
    }

    void releaseHeldConfig() {
        // exchange empties the field first, so a second release finds nothing to resume; this is
        // why the destructor may call both release helpers unconditionally.
        if (auto waiter = std::exchange(heldConfig, nullptr)) {
            waiter->resume();
        }
        drain();
    }

    void releaseHeldFrame() {
        if (auto waiter = std::exchange(heldFrame, nullptr)) {
            waiter->resume();
        }
        drain();
    }

    void advance(std::chrono::nanoseconds step) {
        clock.advance(step);
        drain();
    }

    bool logged(const std::string& prefix) const {
        for (const auto& line : log) {
            // rfind with position 0 only matches at the start, making this a prefix test.
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    std::size_t loggedCount(const std::string& prefix) const {
        std::size_t count = 0;
        for (const auto& line : log) {
            // Counts every line that starts with prefix, so repeated warnings each add one.
            count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }
};

}  // namespace feradin::testing
