#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/AsyncError.hpp"
#include "platform/async/FirstOf.hpp"

namespace platform {

// Races `operation` against a sleep on `clock`: returns the operation's result if it finishes
// first, otherwise cancels it and throws AsyncError{timedOut}.
template <class T>
asio::awaitable<T> withTimeout(olvista::ProtocolClock clock, olvista::ProtocolClock::Duration duration,
                               asio::awaitable<T> operation) {
    auto outcome = co_await firstOf(std::move(operation), clock.sleep(duration));
    if (outcome.index() == 1) {
        throw AsyncError(AsyncError::Code::timedOut);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(std::get<0>(outcome));
    }
}

}  // namespace platform
