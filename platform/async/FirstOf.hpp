#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

namespace detail {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
asio::awaitable<RaceValue<T>> asRaceValue(asio::awaitable<T> operation) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(operation);
    }
}

}  // namespace detail

// Runs two operations at once; the first to finish, with a result or an error, wins. The loser is
// cancelled and awaited before this returns, so nothing it owns outlives the race. The result holds
// the winner's value at its index (void operations give std::monostate); a winner's error is
// rethrown. Cancelling the racing coroutine cancels both operations.
template <class A, class B>
asio::awaitable<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> firstOf(asio::awaitable<A> a,
                                                                                  asio::awaitable<B> b) {
    using Result = std::variant<detail::RaceValue<A>, detail::RaceValue<B>>;
    auto executor = co_await asio::this_coro::executor;
    auto [order, errorA, valueA, errorB, valueB] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, detail::asRaceValue(std::move(a)), asio::experimental::deferred),
            asio::co_spawn(executor, detail::asRaceValue(std::move(b)), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (errorA) {
            std::rethrow_exception(errorA);
        }
        co_return Result(std::in_place_index<0>, std::move(valueA));
    }
    if (errorB) {
        std::rethrow_exception(errorB);
    }
    co_return Result(std::in_place_index<1>, std::move(valueB));
}

}  // namespace platform
