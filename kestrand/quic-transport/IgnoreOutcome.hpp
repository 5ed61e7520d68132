#pragma once

#include <asio/awaitable.hpp>

#include "platform/async/Task.hpp"

namespace kestrand {

// Waits until `task` has ended, whatever it ended with. Every caller has cancelled the task and
// must not end before it: a cancellation of the waiting coroutine does not cut the wait short, or
// the task would run on unowned, parked on waits nobody completes once its owner is gone, and keep
// the connection and everything its frames captured. Unlike Task::finished, it clears the waiter's
// recorded cancellation on each round.
asio::awaitable<void> ignoreOutcome(platform::Task<void> task);

}  // namespace kestrand
