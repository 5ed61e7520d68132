// The delivery task: the configuration first, then the frames in admission order, one hand-off
// at a time.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "feradin/VideoEncoder.hpp"

namespace feradin {

namespace {

// A frame hand-off taking 50 ms or more is reported as slow.
constexpr std::uint64_t slowDeliveryNanoseconds = 50'000'000;
// Slow-delivery warnings are rate-limited to one per second.
constexpr std::uint64_t warningInterval = 1'000'000'000;

std::uint64_t elapsedSince(std::uint64_t now, std::uint64_t then) {
    return now >= then ? now - then : 0;
}

}  // namespace

void VideoEncoder::startDeliveryTask(std::uint64_t generation) {
    // Detached, so nothing awaits the task; it holds only a weak pointer and ends if the encoder
    // is gone.
    asio::co_spawn(environment_.deliveryExecutor, runDelivery(weak_from_this(), generation), asio::detached);
}

// Expects lock_ to be held. Returns nothing for a task of an older generation or one that no
// longer owns delivery. Failed identifiers at the head are consumed: next 5 with 5 and 6 failed
// becomes 7. The configuration goes first; until it exists the task stops.
std::optional<VideoEncoder::DeliveryAction> VideoEncoder::nextDeliveryActionLocked(std::uint64_t generation) {
    if (generation_ != generation || deliveryTaskGeneration_ != generation) {
        return std::nullopt;
    }
    while (nextDeliveryIdentifier_ && failedFrameIdentifiers_.erase(*nextDeliveryIdentifier_) > 0) {
        ++*nextDeliveryIdentifier_;
    }
    if (!hasDeliveredConfig_) {
        if (pendingConfig_) {
            auto config = std::move(*pendingConfig_);
            pendingConfig_.reset();
            return DeliveryAction(std::move(config));
        }
        deliveryTaskGeneration_.reset();
        return std::nullopt;
    }
    // Only the frame with exactly the next identifier is handed off; if it is still encoding, the
    // task stops, which keeps frames in admission order.
    if (nextDeliveryIdentifier_) {
        if (auto pending = pendingDeliveries_.find(*nextDeliveryIdentifier_);
            pending != pendingDeliveries_.end()) {
            auto delivery = std::move(pending->second);
            pendingDeliveries_.erase(pending);
            return DeliveryAction(std::move(delivery));
        }
    }
    // Clearing the owner marker lets the next recorded or failed frame start a new task.
    deliveryTaskGeneration_.reset();
    return std::nullopt;
}

// The encoder is locked only between hand-offs; the callbacks are copied out and awaited without
// lock_, so encoding and admission go on while the owner sends.
asio::awaitable<void> VideoEncoder::runDelivery(std::weak_ptr<VideoEncoder> weak, std::uint64_t generation) {
    std::optional<DeliveryAction> action;
    {
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        std::lock_guard guard(self->lock_);
        action = self->nextDeliveryActionLocked(generation);
    }
    while (action) {
        if (auto* config = std::get_if<Config>(&*action)) {
            std::function<asio::awaitable<void>(Config)> onConfig;
            if (auto self = weak.lock()) {
                onConfig = self->callbacks_.onConfig;
            } else {
                co_return;
            }
            try {
                // Named locals, not temporaries, inside co_await: GCC 12 destroys some such
                // temporaries twice.
                auto handOff = onConfig(std::move(*config));
                co_await std::move(handOff);
            } catch (...) {
                // The owner handles its own send failures; the delivery only moves on.
            }
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            std::lock_guard guard(self->lock_);
            // After the await, a generation change or another task owning delivery ends this one
            // without touching the state.
            if (self->generation_ != generation || self->deliveryTaskGeneration_ != generation) {
                co_return;
            }
            // The configuration counts as delivered only after its hand-off finished, so no frame
            // can overtake it.
            self->hasDeliveredConfig_ = true;
            action = self->nextDeliveryActionLocked(generation);
            continue;
        }

        // Any action that is not a configuration is a pending frame.
        auto& delivery = std::get<PendingDelivery>(*action);
        const std::uint64_t frameIdentifier = delivery.frameIdentifier;
        std::function<asio::awaitable<void>(EncodedFrame)> onFrame;
        olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
        if (auto self = weak.lock()) {
            onFrame = self->callbacks_.onFrame;
            clock = self->environment_.clock;
        } else {
            co_return;
        }
        // Timing uses the protocol clock from the environment, and the same reading `now` serves
        // the rate limit below.
        const std::uint64_t startedAt = clock.nowNanoseconds();
        try {
            auto handOff = onFrame(std::move(delivery.frame));
            co_await std::move(handOff);
        } catch (...) {
            // As above.
        }
        const std::uint64_t now = clock.nowNanoseconds();
        const std::uint64_t elapsed = elapsedSince(now, startedAt);

        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        if (elapsed >= slowDeliveryNanoseconds) {
            bool warn = false;
            {
                std::lock_guard guard(self->lock_);
                if (elapsedSince(now, self->lastDeliveryWarningNanoseconds_) >= warningInterval) {
                    self->lastDeliveryWarningNanoseconds_ = now;
                    warn = true;
                }
            }
            if (warn) {
                self->log("BRIVONENCODE/HOST Slow video delivery: frame " + std::to_string(frameIdentifier) +
                          ", " + std::to_string(elapsed / 1000) + " us");
            }
        }
        std::lock_guard guard(self->lock_);
        if (self->generation_ != generation || self->deliveryTaskGeneration_ != generation) {
            co_return;
        }
        // Finishing a hand-off releases one outstanding slot, easing back pressure in admitFrame.
        self->outstandingFrameCount_ = std::max<std::int64_t>(self->outstandingFrameCount_ - 1, 0);
        // The position advances only if it still points at this frame, i.e. nothing moved it
        // during the await.
        if (self->nextDeliveryIdentifier_ == frameIdentifier) {
            self->nextDeliveryIdentifier_ = frameIdentifier + 1;
        }
        action = self->nextDeliveryActionLocked(generation);
    }
}

}  // namespace feradin
