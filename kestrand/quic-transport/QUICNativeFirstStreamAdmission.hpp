#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

// A one-shot rendezvous between a stream's arrival (`admit`) and the guard that waits for it within
// a time-out (`wait`): whichever of arrival and expiry comes first decides, once, for both. Either
// call may come first. Errors are QUICInteractiveConnectionError: deadlineExceeded, or
// invalidConfiguration for a second admit or a second wait.
class QUICNativeFirstStreamAdmission {
public:
    enum class State { waiting, admitted, expired };

    explicit QUICNativeFirstStreamAdmission(olvista::ProtocolClock::Duration timeout);

    void admit();
    asio::awaitable<void> wait(olvista::ProtocolClock clock);

    State state() const;

private:
    struct Shared {
        std::mutex mutex;
        State state = State::waiting;
        bool hasWaiter = false;
        std::shared_ptr<platform::Waiter<void>> arrivals = platform::Waiter<void>::make();
    };

    olvista::ProtocolClock::Duration timeout_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kestrand
