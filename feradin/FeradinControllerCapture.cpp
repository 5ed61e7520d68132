// The controller's capture pipeline: start, delivery of the encoder's output to the host service,
// failures and teardown. Every callback the pipeline gets carries the capture generation it was
// made for and does nothing once a stop, failure or newer start has moved the generation on.
#include <asio/post.hpp>

#include "feradin/FeradinController.hpp"
#include "feradin/LastRemoteInput.hpp"
#include "feradin/SampleBufferOutput.hpp"
#include "feradin/VideoColorFormat.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "platform/async/Waiter.hpp"
#include "shared/LockedHostAccessError.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// the start coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace feradin {

namespace {

using kestrand::LockedHostAccessError;

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error";
    }
}

// Turns a send's reply into the awaited outcome.
AgentDaemonConnection::SendReply completing(std::shared_ptr<platform::Waiter<void>> waiter) {
    return [waiter = std::move(waiter)](std::exception_ptr error, bool accepted,
                                        std::optional<std::string> text) {
        if (error) {
            waiter->fail(error);
        } else if (accepted) {
            waiter->resume();
        } else {
            waiter->fail(std::make_exception_ptr(LockedHostAccessError::captureUnavailable(
                text.value_or(std::string(FeradinController::rejectedDataText)))));
        }
    };
}

}  // namespace

asio::awaitable<void> FeradinController::beginCapture(kestrand::LockedCaptureRequest request) {
    const std::uint64_t generation = ++captureGeneration_;
    tearDownCapture();
    if (captureGeneration_ != generation)
        throw olvista::cancellationError();
    try {
        co_await performCaptureStart(request, generation);
    } catch (...) {
        if (captureGeneration_ == generation) {
            ++captureGeneration_;
            tearDownCapture();
        }
        throw;
    }
}

asio::awaitable<void> FeradinController::performCaptureStart(const kestrand::LockedCaptureRequest& request,
                                                             std::uint64_t generation) {
    if (!captureEnvironment_)
        throw LockedHostAccessError::captureUnavailable("screen capture is not available in this agent");
    const CaptureEnvironment environment = *captureEnvironment_;

    physicalInteractionMonitor_.arm();
    if (displayAssertion_)
        displayAssertion_->acquire(displayAssertionReason);
    if (environment.declareUserActivity)
        environment.declareUserActivity(userActivityReason);
    co_await waitForDisplayToWake(environment);

    const auto content = co_await ScreenCaptureCoordinator::discoverContent(*environment.source, {}, clock_);
    if (captureGeneration_ != generation)
        throw olvista::cancellationError();
    if (content.displays.empty())
        throw ScreenCaptureCoordinator::CaptureError(ScreenCaptureCoordinator::CaptureError::Code::noDisplay);
    const platform::CaptureDisplay display = content.displays.front();
    setInputDisplayBounds(DisplayBounds{static_cast<double>(display.x), static_cast<double>(display.y),
                                        static_cast<double>(display.width),
                                        static_cast<double>(display.height)});

    const std::int64_t pixelCount = std::int64_t{display.width} * display.height;
    std::function<bool()> isHighEnd = environment.isHighEnd;
    if (!isHighEnd)
        isHighEnd = [] { return false; };
    auto quality =
        QualitySettings::derive(request.qualityPreset, request.bitratePreset, pixelCount, isHighEnd);
    const auto plan = frameRatePlan(request.frameRatePreset, quality.framesPerSecond, display.refreshRate);
    quality.framesPerSecond = plan.encodeFramesPerSecond;

    // 4:2:0 encoders take only even sizes: an odd display is encoded one column or row larger, the
    // capture repeating its edge pixels there, so the client still sees all of the screen.
    const int encodedWidth = display.width + (display.width & 1);
    const int encodedHeight = display.height + (display.height & 1);
    VideoEncoder::Settings settings;
    settings.width = encodedWidth;
    settings.height = encodedHeight;
    settings.codec = request.codec;
    settings.quality = quality;
    settings.usesAdaptiveFrameRate = plan.usesAdaptiveFrameRate;
    settings.performancePreset = request.videoPerformancePreset;
    settings.frameRateController = AdaptiveVideoFrameRateController(
        plan.encodeFramesPerSecond, request.videoPerformancePreset, request.reducesMinorUpdates);

    const std::weak_ptr<FeradinController> weak = weak_from_this();
    const auto executor = mainExecutor_;
    auto failed = [weak, executor, generation](std::string text) {
        // Encoder and stream report on their own threads.
        asio::post(executor, [weak, generation, text = std::move(text)] {
            if (const auto self = weak.lock())
                self->captureDidFail(text, generation);
        });
    };
    VideoEncoder::Callbacks callbacks;
    callbacks.onConfig = [weak, display, generation](VideoEncoder::Config config) -> asio::awaitable<void> {
        if (const auto self = weak.lock())
            co_await self->handleEncoderConfiguration(std::move(config), display, generation);
    };
    callbacks.onFrame = [weak, generation](VideoEncoder::EncodedFrame frame) -> asio::awaitable<void> {
        if (const auto self = weak.lock())
            co_await self->handleEncodedFrame(std::move(frame), generation);
    };
    callbacks.onError = [failed](const VideoEncoderError& error) { failed(error.what()); };

    VideoEncoder::Environment encoderEnvironment;
    encoderEnvironment.sessionFactory = environment.encoderSessions;
    encoderEnvironment.clock = clock_;
    encoderEnvironment.encodeExecutor = environment.encodeExecutor;
    encoderEnvironment.deliveryExecutor = mainExecutor_;
    encoderEnvironment.lastRemoteInputUptimeNanoseconds = [] { return LastRemoteInput::read(); };
    const auto encoder = VideoEncoder::make(std::move(settings), std::move(callbacks), encoderEnvironment);

    const std::weak_ptr<VideoEncoder> weakEncoder = encoder;
    auto output = std::make_shared<SampleBufferOutput>(
        SampleBufferOutput::Callbacks{
            .onScreenSampleBuffer =
                [weakEncoder](platform::VideoFramePtr frame, ScreenFrameActivity activity) {
                    if (const auto running = weakEncoder.lock())
                        running->encode(std::move(frame), std::move(activity));
                },
            .onError = [failed](std::exception_ptr error) { failed(describe(error)); },
        },
        clock_);
    const auto coordinator = std::make_shared<ScreenCaptureCoordinator>(environment.source, display,
                                                                        content.excludedWindows, output);
    encoder_ = encoder;
    captureCoordinator_ = coordinator;

    std::exception_ptr failure;
    try {
        encoder->start();
        co_await coordinator->start(encodedWidth, encodedHeight,
                                    static_cast<int>(plan.captureFramesPerSecond), plan.capturesUnbounded,
                                    false, VideoColorFormat::standard());
        if (captureGeneration_ != generation)
            throw olvista::cancellationError();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // Undo: only the current generation owns the shared fields; the parts made here stop either way.
    if (captureGeneration_ == generation) {
        encoder_ = nullptr;
        captureCoordinator_ = nullptr;
        if (displayAssertion_)
            displayAssertion_->release();
    }
    encoder->stop();
    coordinator->stop();
    std::rethrow_exception(failure);
}

asio::awaitable<void> FeradinController::waitForDisplayToWake(const CaptureEnvironment& environment) {
    // A display that is on shows the login screen already; one that the declaration is waking
    // gets up to the settle delay. Where the display cannot tell, the whole delay is waited.
    if (!environment.displayIsOn) {
        co_await clock_.sleep(captureSettleDelay);
        co_return;
    }
    const std::uint64_t limit = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(captureSettleDelay).count());
    const std::uint64_t started = clock_.nowNanoseconds();
    while (!environment.displayIsOn()) {
        const std::uint64_t waited = clock_.nowNanoseconds() - started;
        if (waited >= limit)
            co_return;
        const auto poll = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(displayWakePollInterval).count());
        co_await clock_.sleep(std::chrono::nanoseconds(std::min(poll, limit - waited)));
    }
}

asio::awaitable<void> FeradinController::handleEncoderConfiguration(VideoEncoder::Config config,
                                                                    platform::CaptureDisplay display,
                                                                    std::uint64_t generation) {
    if (captureGeneration_ != generation)
        co_return;
    olvista::control_message::StreamConfig streamConfig;
    streamConfig.codec = config.codec;
    streamConfig.width = config.width;
    streamConfig.height = config.height;
    streamConfig.framesPerSecond = config.framesPerSecond;
    streamConfig.parameterSets = std::move(config.parameterSets);
    streamConfig.displayIdentifier = display.identifier;
    streamConfig.colorMetadata = config.colorMetadata;
    // The host builds the decoder from the parameter sets; the platform's own description stays here.
    streamConfig.formatDescriptionData = std::nullopt;
    streamConfig.displayPointWidth = static_cast<double>(display.width);
    streamConfig.displayPointHeight = static_cast<double>(display.height);

    std::vector<std::uint8_t> json;
    try {
        const std::string text = olvista::encodeJson(streamConfig);
        json.assign(text.begin(), text.end());
    } catch (const std::exception&) {
        if (captureGeneration_ == generation) {
            if (daemonConnection_)
                daemonConnection_->reportCaptureFailure(std::string(configurationEncodingFailure));
            ++captureGeneration_;
            tearDownCapture();
        }
        co_return;
    }
    try {
        co_await sendStreamConfiguration(std::move(json));
    } catch (const std::exception&) {
        endCaptureAfterSendFailure(generation);
    }
}

asio::awaitable<void> FeradinController::handleEncodedFrame(VideoEncoder::EncodedFrame frame,
                                                            std::uint64_t generation) {
    if (captureGeneration_ != generation)
        co_return;
    try {
        co_await sendVideoFrame(std::move(frame));
    } catch (const std::exception&) {
        endCaptureAfterSendFailure(generation);
    }
}

void FeradinController::endCaptureAfterSendFailure(std::uint64_t generation) {
    // The host service learns of the end from the failed send itself.
    if (captureGeneration_ != generation)
        return;
    ++captureGeneration_;
    tearDownCapture();
}

void FeradinController::captureDidFail(const std::string& text, std::uint64_t generation) {
    if (captureGeneration_ != generation)
        return;
    if (daemonConnection_)
        daemonConnection_->reportCaptureFailure(text);
    ++captureGeneration_;
    tearDownCapture();
}

asio::awaitable<void> FeradinController::sendStreamConfiguration(std::vector<std::uint8_t> json) {
    const auto connection = daemonConnection_;
    if (!connection)
        throw LockedHostAccessError(LockedHostAccessError::Code::daemonUnavailable);
    auto waiter = platform::Waiter<void>::make();
    connection->submitStreamConfiguration(std::move(json), completing(waiter));
    co_await waiter->wait();
}

asio::awaitable<void> FeradinController::sendVideoFrame(VideoEncoder::EncodedFrame frame) {
    const auto connection = daemonConnection_;
    if (!connection)
        throw LockedHostAccessError(LockedHostAccessError::Code::daemonUnavailable);
    auto waiter = platform::Waiter<void>::make();
    connection->submitVideoFrame(std::move(frame.data), frame.presentationTimestamp, frame.isKeyframe,
                                 completing(waiter));
    co_await waiter->wait();
}

}  // namespace feradin
