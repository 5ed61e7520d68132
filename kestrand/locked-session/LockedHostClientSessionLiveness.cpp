/*
 * Keeps an authenticated session's liveness check running. Authenticated inbound traffic is
 * timestamped into the liveness state, and a periodic task wakes every tick to ask that state
 * whether to probe, wait or close. Pings from the peer are answered no more often than the minimum
 * probe interval. The periodic task holds the session only weakly and carries the connection
 * generation current when it started, so a tick for an older connection does nothing. Starting the
 * task again cancels the one before it.
 */
#include "kestrand/locked-session/LockedHostClientSession.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {

void LockedHostClientSession::recordInbound() {
    livenessState_.recordAuthenticatedInbound(clock_.nowNanoseconds());
}

void LockedHostClientSession::startLivenessTask() {
    // Cancelling the previous loop first keeps at most one liveness loop per session.
    std::exchange(livenessTask_, {}).cancel();
    std::weak_ptr<LockedHostClientSession> weak = shared_from_this();
    livenessTask_ = platform::Task<void>::startWithToken(
        executor_,
        [weak, clock = clock_, generation = connectionGeneration_](platform::CancellationToken token) {
            return livenessBody(weak, clock, generation, token);
        });
}

asio::awaitable<void> LockedHostClientSession::livenessBody(std::weak_ptr<LockedHostClientSession> weak,
                                                            olvista::ProtocolClock clock,
                                                            std::uint64_t generation,
                                                            platform::CancellationToken token) {
    while (!token.isCancelled()) {
        try {
            // A failed sleep, such as one ended by cancellation, ends the loop quietly instead of
            // raising out of the task.
            co_await clock.sleep(livenessTick);
        } catch (...) {
            co_return;
        }
        if (token.isCancelled()) {
            co_return;
        }
        // The session is held strongly only for one evaluation, so this loop never keeps a dropped
        // session alive.
        auto session = weak.lock();
        if (!session) {
            co_return;
        }
        auto op = session->evaluateLiveness(generation);
        co_await std::move(op);
    }
}

asio::awaitable<void> LockedHostClientSession::evaluateLiveness(std::uint64_t generation) {
    auto self = shared_from_this();
    // A stale generation or a session that is not authenticated skips only this tick; the loop in
    // livenessBody goes on until it is cancelled.
    if (generation != connectionGeneration_ || !state_.is(State::Case::authenticated)) {
        co_return;
    }
    const auto action = livenessState_.evaluate(clock_.nowNanoseconds(), nextLivenessProbeIdentifier_,
                                                livenessConfiguration());
    switch (action.kind) {
        case olvista::PeerLivenessAction::Kind::sendProbe:
            // When the identifier space is used up, the session disconnects instead of wrapping,
            // so a probe identifier is never reused.
            if (nextLivenessProbeIdentifier_ == maximumIdentifier) {
                auto op = disconnect(livenessExhaustedReason);
                co_await std::move(op);
                co_return;
            }
            ++nextLivenessProbeIdentifier_;
            sendControl(olvista::ControlMessage::make<olvista::ControlMessageKind::ping>({action.identifier}),
                        SendCompletionAction::none());
            break;
        case olvista::PeerLivenessAction::Kind::none:
            break;
        // The timeout ends the session but marks it retryable, so the client may connect again.
        case olvista::PeerLivenessAction::Kind::timedOut: {
            olvista::Termination termination{olvista::TerminationCode::livenessTimeout,
                                             olvista::RetryDisposition::retry, std::nullopt,
                                             std::string(livenessTimedOutText)};
            auto op =
                beginClose(std::move(termination), olvista::CloseIntent::endSession, livenessTimedOutText);
            co_await std::move(op);
            break;
        }
    }
}

void LockedHostClientSession::answerPing(const olvista::ControlMessage::Ping& ping) {
    const std::uint64_t now = clock_.nowNanoseconds();
    // A ping is dropped if the clock went backwards or if it arrives too soon after the last one
    // answered. For example, with a 1 s minimum, a last answer at 10 s and a ping at 10.4 s, the
    // ping is dropped; a ping at 11.2 s is answered.
    if (lastPeerPingNanoseconds_ &&
        (now < *lastPeerPingNanoseconds_ ||
         now - *lastPeerPingNanoseconds_ < livenessConfiguration().minimumProbeIntervalNanoseconds)) {
        return;
    }
    // Only answered pings move the window, so a steady flood cannot keep pushing it forward.
    lastPeerPingNanoseconds_ = now;
    sendControl(olvista::ControlMessage::make<olvista::ControlMessageKind::pong>({ping.identifier}),
                SendCompletionAction::none());
}

}  // namespace kestrand
