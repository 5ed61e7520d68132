#include "olvista/core/ProtocolClock.hpp"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace olvista {
namespace {

std::uint64_t readClock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Saturating: a deadline past the end of the clock is "never".
std::uint64_t deadlineAfter(std::uint64_t now, ProtocolClock::Duration duration) {
    std::uint64_t deadline = 0;
    if (__builtin_add_overflow(now, static_cast<std::uint64_t>(duration.count()), &deadline)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return deadline;
}

// Waits on a CLOCK_BOOTTIME timerfd with an absolute deadline, so time spent suspended counts
// towards the sleep. Asio's descriptor wait gives prompt cancellation through the coroutine's slot.
asio::awaitable<void> sleepOnBootClock(ProtocolClock::Duration duration) {
    auto executor = co_await asio::this_coro::executor;
    if (duration.count() <= 0) {
        co_return;
    }
    const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::system_category(), "timerfd_create");
    }
    asio::posix::stream_descriptor descriptor(executor, fd);
    std::uint64_t deadline = deadlineAfter(readClock(CLOCK_BOOTTIME), duration);
    const std::uint64_t maxSeconds = static_cast<std::uint64_t>(std::numeric_limits<time_t>::max() / 2);
    itimerspec expiry{};
    expiry.it_value.tv_sec = static_cast<time_t>(std::min(deadline / 1'000'000'000u, maxSeconds));
    expiry.it_value.tv_nsec = static_cast<long>(deadline % 1'000'000'000u);
    if (::timerfd_settime(fd, TFD_TIMER_ABSTIME, &expiry, nullptr) != 0) {
        throw std::system_error(errno, std::system_category(), "timerfd_settime");
    }
    co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

// A free coroutine holding its own reference to the operation, so the wait stays valid even when
// the clock value it was called on (possibly a temporary) is gone before the coroutine first runs.
asio::awaitable<void> sleepWithMappedCancellation(
    std::shared_ptr<const ProtocolClock::SleepFunction> operation, ProtocolClock::Duration duration) {
    try {
        co_await (*operation)(duration);
    } catch (const std::system_error& error) {
        if (error.code() == asio::error::operation_aborted) {
            throw cancellationError();
        }
        throw;
    }
}

}  // namespace

ProtocolClock::ProtocolClock(NowFunction nowNanoseconds, SleepFunction sleep)
    : now_(std::make_shared<const NowFunction>(std::move(nowNanoseconds))),
      sleep_(std::make_shared<const SleepFunction>(std::move(sleep))) {
    if (!*now_ || !*sleep_) {
        throw std::invalid_argument("ProtocolClock needs both operations");
    }
}

asio::awaitable<void> ProtocolClock::sleep(Duration duration) const {
    return sleepWithMappedCancellation(sleep_, duration);
}

std::system_error cancellationError() {
    return std::system_error(std::make_error_code(std::errc::operation_canceled));
}

bool isCancellation(const std::system_error& error) {
    return error.code() == std::errc::operation_canceled || error.code() == asio::error::operation_aborted;
}

const ProtocolClock& ProtocolClock::continuous() {
    static const ProtocolClock clock([] { return readClock(CLOCK_MONOTONIC); }, sleepOnBootClock);
    return clock;
}

}  // namespace olvista
