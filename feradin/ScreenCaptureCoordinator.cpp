/*
 * Finds the displays and the windows to exclude, and runs one capture stream. discoverContent
 * retries the source until every requested window is listed, or until the attempts run out. start
 * builds the configuration and creates the stream, whose callbacks reach the output through a weak
 * pointer. It then awaits the stream's start result. It keeps the stream only if no stop or later
 * start bumped the generation counter meanwhile. stop bumps that counter, clears the stored stream
 * and configuration, and stops the stream.
 */
#include "feradin/ScreenCaptureCoordinator.hpp"

#include <algorithm>

#include "platform/async/Waiter.hpp"

namespace feradin {

namespace {

// privacyWindowsUnavailable falls through to the text after the switch, which also serves any code
// outside the enum.
const char* captureErrorText(ScreenCaptureCoordinator::CaptureError::Code code) {
    switch (code) {
        case ScreenCaptureCoordinator::CaptureError::Code::noDisplay:
            return "No display is available for capture";
        case ScreenCaptureCoordinator::CaptureError::Code::configurationFailed:
            return "The capture configuration could not be created";
        case ScreenCaptureCoordinator::CaptureError::Code::privacyWindowsUnavailable:
            break;
    }
    return "The private display curtain could not be excluded from capture";
}

// Gives what() of a std::exception and "unknown error" for anything else.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
    }
    return "unknown error";
}

}  // namespace

ScreenCaptureCoordinator::CaptureError::CaptureError(Code code) : Error(captureErrorText(code)), code(code) {}

asio::awaitable<ScreenCaptureCoordinator::Content> ScreenCaptureCoordinator::discoverContent(
    platform::ScreenCaptureSource& source, std::set<std::uint32_t> excludingWindowIDs,
    olvista::ProtocolClock clock, std::function<void(const std::string&)> log) {
    // Each attempt either returns or records its failure; the last one rethrows instead of
    // sleeping, so ten attempts wait at most nine times 100 ms.
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            auto content = source.shareableContent();
            std::vector<std::uint32_t> kept;
            // Success needs every requested window listed: asking for {5, 9} while only 5 is
            // listed fails this attempt.
            for (const auto window : content.windowIdentifiers) {
                if (excludingWindowIDs.contains(window)) {
                    kept.push_back(window);
                }
            }
            if (kept.size() == excludingWindowIDs.size()) {
                co_return Content{std::move(content.displays), std::move(kept)};
            }
            failure = std::make_exception_ptr(CaptureError(CaptureError::Code::privacyWindowsUnavailable));
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt == discoveryAttempts - 1) {
            if (log) {
                log("BRIVONCAPTURE/HOST Capture content discovery failed after 10 attempts: " +
                    describe(failure));
            }
            std::rethrow_exception(failure);
        }
        co_await clock.sleep(discoveryRetryDelay);
    }
}

ScreenCaptureCoordinator::ScreenCaptureCoordinator(std::shared_ptr<platform::ScreenCaptureSource> source,
                                                   platform::CaptureDisplay display,
                                                   std::vector<std::uint32_t> excludedWindows,
                                                   std::shared_ptr<SampleBufferOutput> output,
                                                   std::function<void(const std::string&)> log)
    : source_(std::move(source)),
      display_(std::move(display)),
      excludedWindows_(std::move(excludedWindows)),
      output_(std::move(output)),
      log_(std::move(log)) {}

// A coordinator destroyed while its stream runs stops that stream first.
ScreenCaptureCoordinator::~ScreenCaptureCoordinator() {
    if (stream_) {
        stream_->stop();
    }
}

asio::awaitable<void> ScreenCaptureCoordinator::start(int width, int height, int framesPerSecond,
                                                      bool unbounded, bool, VideoColorFormat) {
    // While an earlier start is still awaiting, stream_ is null, so a second start proceeds; its
    // generation bump then cancels the earlier one.
    if (stream_) {
        co_return;
    }
    // Taken before the await; a stop or another start during the wait changes the counter, and the
    // check below then stops the new stream.
    const std::uint64_t generation = ++lifecycleGeneration_;

    platform::CaptureConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    // Unbounded capture asks for rate 0; a bounded rate below 1 becomes 1.
    configuration.framesPerSecond = unbounded ? 0 : std::max(framesPerSecond, 1);
    configuration.unbounded = unbounded;
    configuration.showsCursor = desiredShowsCursor;

    // The stream's callbacks hold the output, never the coordinator.
    std::weak_ptr<SampleBufferOutput> weakOutput = output_;
    // Once the output is gone, samples and errors arriving later are dropped.
    platform::CaptureOutput callbacks{[weakOutput](platform::ScreenSample sample) {
                                          if (auto output = weakOutput.lock()) {
                                              output->didOutputSample(sample);
                                          }
                                      },
                                      [weakOutput](std::exception_ptr error) {
                                          if (auto output = weakOutput.lock()) {
                                              output->didStopWithError(error);
                                          }
                                      }};
    std::unique_ptr<platform::ScreenCaptureStream> stream =
        source_->makeStream(display_, configuration, std::move(callbacks));

    auto started = platform::Waiter<std::exception_ptr>::make();
    // The completion handler hands the start result to the waiter, null on success, and the
    // coroutine awaits that result below.
    stream->start([started](std::exception_ptr error) { started->resume(std::move(error)); });
    std::exception_ptr failure;
    try {
        failure = co_await started->wait();
    } catch (...) {
        // The waiting task was cancelled: the stream may be running by now.
        stream->stop();
        throw;
    }
    // A failed start stops the half-made stream before rethrowing, so no stream is kept.
    if (failure) {
        stream->stop();
        std::rethrow_exception(failure);
    }
    if (lifecycleGeneration_ != generation) {
        stream->stop();
        throw olvista::cancellationError();
    }
    // Stream and configuration are stored only after every check, so isRunning turns true only for
    // a started, current stream.
    stream_ = std::move(stream);
    configuration_ = configuration;
    log("Capture started at " + std::to_string(width) + "x" + std::to_string(height) + ", maximum fps " +
        std::to_string(configuration.framesPerSecond) +
        ", audio false, dynamic range 0, pixel format 875704438");
}

void ScreenCaptureCoordinator::stop() {
    // Bumping first makes a start still awaiting its result discard the stream it gets; calling
    // stop while not running only bumps and logs.
    ++lifecycleGeneration_;
    auto stream = std::move(stream_);
    stream_.reset();
    configuration_.reset();
    if (stream) {
        stream->stop();
    }
    log("Capture stopped");
}

}  // namespace feradin
