#include "platform/capture/X11ScreenCaptureStream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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
    // The cursor is polled at the tick rate; unbounded capture polls it at 120 Hz.
    const std::int64_t idlePoll = interval > 0 ? interval : 1'000'000'000 / 120;
    std::int64_t nextTick = monotonicNanoseconds();
    while (!stopping_) {
        const std::int64_t now = monotonicNanoseconds();
        session->pollEvents();
        const bool due =
            configuration_.unbounded ? (session->hasDamage() || now >= nextTick) : now >= nextTick;
        if (due) {
            if (auto sample = session->capture()) {
                if (output_.onScreenSample) {
                    output_.onScreenSample(std::move(*sample));
                }
            }
            nextTick = std::max(nextTick + idlePoll, monotonicNanoseconds());
            if (session->hasError()) {
                break;
            }
            continue;
        }
        pollfd fds[2] = {{session->fileDescriptor(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const auto waitMs =
            static_cast<int>(std::max<std::int64_t>(0, (nextTick - now + 999'999) / 1'000'000));
        ::poll(fds, 2, waitMs);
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
