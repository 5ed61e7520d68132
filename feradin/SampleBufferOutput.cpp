/*
 * Adapts capture samples for the encoder. Each complete sample is summarised as frame activity and
 * passed with its image to the frame callback. The callback's run time is measured, and a slow run
 * is logged at most once a second. Stream errors are logged, then forwarded to the error callback.
 */
#include "feradin/SampleBufferOutput.hpp"

namespace feradin {

namespace {

ScreenRect toScreenRect(const platform::PixelRect& rect) {
    return {rect.x, rect.y, rect.width, rect.height};
}

// A null pointer or a non-std exception both give "unknown error".
std::string describe(std::exception_ptr error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
    }
    return "unknown error";
}

}  // namespace

ScreenFrameActivity SampleBufferOutput::frameActivity(const platform::ScreenSample& sample) {
    // An absent dirty list stays absent rather than empty, so the summary reports unmeasured
    // instead of unchanged.
    std::optional<std::vector<ScreenRect>> dirty;
    if (sample.dirtyRects) {
        dirty.emplace();
        for (const auto& rect : *sample.dirtyRects) {
            dirty->push_back(toScreenRect(rect));
        }
    }
    std::optional<ScreenRect> content;
    if (sample.contentRect) {
        content = toScreenRect(*sample.contentRect);
    }
    std::optional<int> width;
    std::optional<int> height;
    if (sample.image) {
        width = sample.image->width;
        height = sample.image->height;
    }
    return feradin::frameActivity(dirty, content, width, height);
}

void SampleBufferOutput::didOutputSample(const platform::ScreenSample& sample) {
    // Idle and other incomplete samples carry no new picture.
    if (!sample.image || sample.status != platform::ScreenSample::Status::complete) {
        return;
    }
    const std::uint64_t startedAt = clock_.nowNanoseconds();
    auto activity = frameActivity(sample);
    if (callbacks_.onScreenSampleBuffer) {
        callbacks_.onScreenSampleBuffer(sample.image, std::move(activity));
    }
    const std::uint64_t now = clock_.nowNanoseconds();
    // A clock that steps backwards reads as zero elapsed time, never as a huge unsigned value.
    const std::uint64_t elapsed = now >= startedAt ? now - startedAt : 0;
    // A 9 ms callback logs "9000 us" only if the last warning was at least 1 s ago; a backwards
    // clock step counts as 0 s since that warning.
    if (elapsed >= slowCallbackNanoseconds &&
        (now >= lastLatencyWarningNanoseconds_ ? now - lastLatencyWarningNanoseconds_ : 0) >= 1'000'000'000) {
        lastLatencyWarningNanoseconds_ = now;
        log("BRIVONCAPTURE/HOST Slow capture frame callback: " + std::to_string(elapsed / 1000) + " us");
    }
}

void SampleBufferOutput::didStopWithError(std::exception_ptr error) {
    log("BRIVONCAPTURE/HOST Capture stream stopped with error: " + describe(error));
    if (callbacks_.onError) {
        callbacks_.onError(error);
    }
}

}  // namespace feradin
