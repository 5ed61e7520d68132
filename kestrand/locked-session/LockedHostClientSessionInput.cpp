#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrand/locked-session/LockedHostClientSession.hpp"
#include "shared/LockedInputPolicy.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {

void LockedHostClientSession::handleInputEvent(const olvista::InputEvent& event) {
    using Type = olvista::InputEvent::Type;
    const auto sanitized = LockedInputPolicy::sanitizedEvent(event, std::nullopt);
    if (!sanitized) {
        switch (event.type()) {
            case Type::mouseButton:
            case Type::scroll:
            case Type::magnify:
            case Type::key:
                resetInputIntake(true);
                break;
            case Type::mouseMove:
            case Type::systemAction:
                break;
        }
        return;
    }
    if (inputRateLimiter_.admit(*sanitized, clock_.nowNanoseconds())) {
        deliverAcceptedInput(*sanitized);
    }
}

void LockedHostClientSession::resetInputIntake(bool clientCaused) {
    pendingMouseMove_.reset();
    std::exchange(mouseMoveDeliveryTask_, {}).cancel();
    if (clientCaused) {
        // The client cannot buy a fresh bucket by asking for a reset, and resets with nothing
        // delivered in between would only repeat the one already on its way.
        if (!inputDeliveredSinceReset_) {
            return;
        }
    } else {
        inputRateLimiter_ = freshRateLimiter();
    }
    inputDeliveredSinceReset_ = false;
    if (callbacks_.onInputReset) {
        callbacks_.onInputReset();
    }
}

void LockedHostClientSession::requestTerminalInputReset() {
    if (!didRequestTerminalInputReset_) {
        didRequestTerminalInputReset_ = true;
        resetInputIntake(false);
    }
}

void LockedHostClientSession::deliverAcceptedInput(const olvista::InputEvent& event) {
    if (event.type() != olvista::InputEvent::Type::mouseMove) {
        // A move accepted earlier goes first: delivered after a later click it would drag.
        deliverPendingMouseMove();
        std::exchange(mouseMoveDeliveryTask_, {}).cancel();
        inputDeliveredSinceReset_ = true;
        if (callbacks_.onInputEvent) {
            callbacks_.onInputEvent(event);
        }
        return;
    }
    pendingMouseMove_ = event;
    if (mouseMoveDeliveryTask_) {
        return;
    }
    std::weak_ptr<LockedHostClientSession> weak = shared_from_this();
    mouseMoveDeliveryTask_ = platform::Task<void>::startWithToken(
        executor_, [weak, executor = executor_](platform::CancellationToken token) {
            return mouseMoveDeliveryBody(weak, executor, token);
        });
}

asio::awaitable<void> LockedHostClientSession::mouseMoveDeliveryBody(
    std::weak_ptr<LockedHostClientSession> weak, asio::any_io_executor executor,
    platform::CancellationToken token) {
    co_await asio::post(executor, asio::use_awaitable);
    if (token.isCancelled()) {
        co_return;
    }
    if (auto session = weak.lock()) {
        session->deliverPendingMouseMove();
    }
}

void LockedHostClientSession::deliverPendingMouseMove() {
    mouseMoveDeliveryTask_ = {};
    if (auto move = std::exchange(pendingMouseMove_, std::nullopt)) {
        inputDeliveredSinceReset_ = true;
        if (callbacks_.onInputEvent) {
            callbacks_.onInputEvent(*move);
        }
    }
}

}  // namespace kestrand
