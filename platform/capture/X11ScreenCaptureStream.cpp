#include "platform/capture/X11ScreenCaptureStream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <vector>

#include "platform/capture/CaptureError.hpp"
#include "platform/capture/X11CaptureSession.hpp"

namespace platform {

namespace {

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

X11ScreenCaptureStream::X11ScreenCaptureStream(std::optional<std::string> displayName, CaptureDisplay display,
                                               CaptureConfiguration configuration, CaptureOutput output)
    : displayName_(std::move(displayName)),
      display_(std::move(display)),
      configuration_(configuration),
      output_(std::move(output)) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

X11ScreenCaptureStream::~X11ScreenCaptureStream() {
    stop();
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

void X11ScreenCaptureStream::start(std::function<void(std::exception_ptr)> completion) {
    if (thread_.joinable() || wakeFd_ < 0) {
        completion(std::make_exception_ptr(
            CaptureError(CaptureError::Code::resourceFailed, "The capture stream cannot be started")));
        return;
    }
    thread_ =
        std::thread([this, completion = std::move(completion)]() mutable { run(std::move(completion)); });
}

void X11ScreenCaptureStream::stop() {
    stopping_ = true;
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void X11ScreenCaptureStream::run(std::function<void(std::exception_ptr)> completion) {
    std::optional<X11CaptureSession> session;
    try {
        session.emplace(displayName_, display_, configuration_);
    } catch (...) {
        completion(std::current_exception());
        return;
    }
    completion(nullptr);

    const std::int64_t interval = configuration_.unbounded || configuration_.framesPerSecond <= 0
                                      ? 0
                                      : 1'000'000'000 / configuration_.framesPerSecond;
    // Where the session cannot follow the cursor by events, it is polled once per frame interval
    // (120 Hz when unbounded). Where it can, the thread sleeps until something happens, but for a
    // look every quarter second: a pointer another client warps makes no motion event.
    const std::int64_t cursorPoll = session->followsCursorByEvents() ? 250'000'000
                                    : interval > 0                   ? interval
                                                                     : 1'000'000'000 / 120;
    // A change is grabbed as soon as it arrives if the last grab is at least one frame interval old,
    // and otherwise at the next slot, so a change never waits for an unrelated tick.
    std::int64_t lastGrab = std::numeric_limits<std::int64_t>::min() / 2;
    std::int64_t nextCursorPoll = monotonicNanoseconds();
    while (!stopping_) {
        std::int64_t now = monotonicNanoseconds();
        session->pollEvents();
        const bool changed = session->hasDamage() || session->cursorMayHaveChanged();
        const std::int64_t nextSlot = lastGrab + interval;
        // Grabs stay at least one interval apart, whatever brought them about.
        const std::int64_t wakeAt = changed ? nextSlot : std::max(nextSlot, nextCursorPoll);
        if (now >= wakeAt) {
            auto sample = session->capture();
            if (sample || changed) {
                // A change that found no free buffer retries at the next slot, not at once.
                lastGrab = now;
            }
            nextCursorPoll = now + cursorPoll;
            if (sample && output_.onScreenSample) {
                output_.onScreenSample(std::move(*sample));
            }
            if (session->hasError()) {
                break;
            }
            continue;
        }
        pollfd fds[2] = {{session->fileDescriptor(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        now = monotonicNanoseconds();
        const std::int64_t wait = std::max<std::int64_t>(0, wakeAt - now);
        const timespec timeout{static_cast<time_t>(wait / 1'000'000'000),
                               static_cast<long>(wait % 1'000'000'000)};
        ::ppoll(fds, 2, &timeout, nullptr);
        if (session->hasError()) {
            break;
        }
    }
    if (!stopping_ && session->hasError() && output_.onStopped) {
        output_.onStopped(std::make_exception_ptr(
            CaptureError(CaptureError::Code::connectionLost, "The X connection was lost while capturing")));
    }
}

}  // namespace platform
