#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "platform/async/Waiter.hpp"

namespace kestrand {

// The close of a media lane or surface runs once: the first caller does the work, a caller that
// comes while it runs waits for it, and every caller returns only once the close is done. Used on
// its owner's executor.
class CloseOnce {
public:
    // True for the caller that closes, which then calls `finish`; false for every other caller,
    // once the close is done, even when that caller is cancelled meanwhile.
    asio::awaitable<bool> begin();
    // The close is done: every caller waiting in `begin` goes on.
    void finish();
    // Throws QUICMediaConnectionError::Code::closed once the close has begun, and the cancellation
    // error when the calling task was cancelled.
    asio::awaitable<void> ensureOpen() const;

    bool hasBegun() const noexcept { return hasBegun_; }
    bool isDone() const noexcept { return isDone_; }

private:
    bool hasBegun_ = false;
    bool isDone_ = false;
    std::vector<std::shared_ptr<platform::Waiter<void>>> waiters_;
};

}  // namespace kestrand
