/*
 * Helpers for tests that drive coroutines on an asio io_context by hand. `launch` wraps an
 * awaitable in a coroutine that stores its value or exception, then a done flag, in a shared
 * `Launched` record. `settle` runs whatever is ready, after which the test reads the record.
 * `codeOf`, `nativeCode` and `isCancelled` rethrow a captured exception only to sort it by type.
 */
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "kestrand/quic-transport/QUICOutboundAdmissionGate.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/Task.hpp"

namespace kestrand::testing {

// One coroutine run on the test's context, with its outcome.
template <class T>
struct Launched {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    // Set only after `value` or `error` has been stored, so a test checks it after `settle` before
    // reading either.
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr error;
    platform::Task<void> task;
};

template <class T>
std::shared_ptr<Launched<T>> launch(asio::io_context& context, asio::awaitable<T> operation) {
    auto run = std::make_shared<Launched<T>>();
    // The lambda is a coroutine, so `op` and `out` are passed as parameters: parameters are copied
    // into the coroutine frame, whereas captures would dangle once the temporary lambda is gone.
    auto body = [](asio::awaitable<T> op, std::shared_ptr<Launched<T>> out) -> asio::awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(op);
                out->value = std::monostate{};
            } else {
                out->value = co_await std::move(op);
            }
        } catch (...) {
            out->error = std::current_exception();
        }
        out->done = true;
    }(std::move(operation), run);
    run->task = platform::Task<void>::start(context, std::move(body));
    return run;
}

// Runs every handler that is ready now.
inline void settle(asio::io_context& context) {
    // After a run or poll has used up its work the context counts as stopped, and `poll` would
    // return at once; `restart` clears that, so each `settle` runs the ready handlers again.
    context.restart();
    context.poll();
}

// The code of an error of type E, if the error is one.
template <class E>
std::optional<typename E::Code> codeOf(const std::exception_ptr& error) {
    // Calling `rethrow_exception` on a null pointer is undefined, so no error returns nullopt
    // first.
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return e.code;
    } catch (...) {
        return std::nullopt;
    }
}

// True only for a `std::system_error` that `olvista::isCancellation` accepts; null or any other
// type gives false.
inline bool isCancelled(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::system_error& e) {
        return olvista::isCancellation(e);
    } catch (...) {
    }
    return false;
}

inline std::optional<QUICNativeTransportError::Code> nativeCode(const std::exception_ptr& error) {
    return codeOf<QUICNativeTransportError>(error);
}

}  // namespace kestrand::testing
