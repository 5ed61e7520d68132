#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

namespace olvista {

// The one source of time for every timer, deadline and liveness decision of a session: a small,
// immutable, freely copied value of two operations. Production code uses `continuous()`; tests
// build one over a manual clock (tests/fakes/ManualClock.hpp) whose sleeps end only when the test
// advances time.
//
// Cancellation: `sleep` honours Asio's per-operation cancellation (a cancellation slot bound to the
// waiting coroutine, as `co_spawn` with `bind_cancellation_slot`, `platform::Task::cancel` or a
// lost race deliver it). A cancelled sleep ends at once and throws the cancellation error:
// `std::system_error` with code `std::errc::operation_canceled` (ECANCELED, generic category).
// Asio's own `operation_aborted` from the underlying wait is mapped to it, so callers see one error
// for every cancelled wait of the project; `isCancellation` recognises both forms.
class ProtocolClock {
public:
    using Duration = std::chrono::nanoseconds;
    using NowFunction = std::function<std::uint64_t()>;
    using SleepFunction = std::function<asio::awaitable<void>(Duration)>;

    // Builds a clock from any two such operations; both must be callable from any thread.
    ProtocolClock(NowFunction nowNanoseconds, SleepFunction sleep);

    // The production clock, created once on first use and shared:
    // - now: CLOCK_MONOTONIC, which does not advance while the machine is suspended;
    // - sleep: until CLOCK_BOOTTIME (which keeps counting during suspend) reaches the time of the
    //   call plus the duration.
    static const ProtocolClock& continuous();

    // The current time in nanoseconds of a monotonic clock.
    std::uint64_t nowNanoseconds() const { return (*now_)(); }

    // Suspends the calling coroutine for `duration`; zero or negative durations return at once
    // (after the usual cancellation check of `co_await`).
    asio::awaitable<void> sleep(Duration duration) const;

private:
    std::shared_ptr<const NowFunction> now_;
    std::shared_ptr<const SleepFunction> sleep_;
};

// The error every cancelled wait throws (ECANCELED).
std::system_error cancellationError();

// True for ECANCELED in the generic category and for Asio's operation_aborted.
bool isCancellation(const std::system_error& error);

}  // namespace olvista
