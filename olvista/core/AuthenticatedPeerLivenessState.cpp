/*
 * Decides when to probe a silent authenticated peer and when to give up, using clock readings from
 * the owner. Inbound traffic moves the activity time forward and clears any probe. evaluate stays
 * quiet while suspended or in foreground grace. Otherwise it times out once a probe deadline
 * passes, resends a probe within that deadline after the minimum interval, or starts a probe with
 * a fresh deadline after the inactivity period. Two small policies decide whether to attempt a
 * closing handshake and whether a time-out waits for a probe still in delivery.
 */
#include "olvista/core/AuthenticatedPeerLivenessState.hpp"

#include "olvista/core/Precondition.hpp"
#include "olvista/core/TimeArithmetic.hpp"

namespace olvista {

using TimeArithmetic::hasElapsed;
using TimeArithmetic::saturatingAdd;

PeerLivenessConfiguration::PeerLivenessConfiguration(std::uint64_t inactivityNanoseconds,
                                                     std::uint64_t probeDeadlineNanoseconds,
                                                     std::uint64_t minimumProbeIntervalNanoseconds,
                                                     std::uint64_t foregroundGraceNanoseconds)
    : inactivityNanoseconds(inactivityNanoseconds),
      probeDeadlineNanoseconds(probeDeadlineNanoseconds),
      minimumProbeIntervalNanoseconds(minimumProbeIntervalNanoseconds),
      foregroundGraceNanoseconds(foregroundGraceNanoseconds) {
    // Only the foreground grace may be zero; a zero grace makes resume's grace period end at the
    // very next evaluate.
    requirePrecondition(inactivityNanoseconds != 0, "liveness inactivity must not be zero");
    requirePrecondition(probeDeadlineNanoseconds != 0, "liveness probe deadline must not be zero");
    requirePrecondition(minimumProbeIntervalNanoseconds != 0, "liveness probe interval must not be zero");
}

std::ostream& operator<<(std::ostream& stream, const PeerLivenessAction& action) {
    switch (action.kind) {
        case PeerLivenessAction::Kind::sendProbe:
            return stream << "sendProbe(" << action.identifier << ")";
        case PeerLivenessAction::Kind::none:
            return stream << "none";
        case PeerLivenessAction::Kind::timedOut:
            return stream << "timedOut";
    }
    // Reached only for a kind value outside the enumerators.
    return stream << "unknown action";
}

void AuthenticatedPeerLivenessState::authenticated(std::uint64_t nowNanoseconds) {
    // Clears any probe, grace period or suspension left from earlier, then counts authentication
    // as the first activity.
    reset();
    lastInboundActivityNanoseconds = nowNanoseconds;
}

void AuthenticatedPeerLivenessState::recordAuthenticatedInbound(std::uint64_t nowNanoseconds) {
    if (isSuspended) {
        return;
    }
    // A reading older than the one recorded must not move activity backwards.
    if (lastInboundActivityNanoseconds && nowNanoseconds < *lastInboundActivityNanoseconds) {
        return;
    }
    lastInboundActivityNanoseconds = nowNanoseconds;
    // Any inbound activity answers an outstanding probe, so the probe and its deadline are
    // dropped.
    outstandingProbeIdentifier.reset();
    probeDeadlineNanoseconds.reset();
}

bool AuthenticatedPeerLivenessState::acceptsPong(std::uint64_t identifier) const noexcept {
    // An empty optional never equals an identifier, so every pong is refused while no probe is
    // outstanding.
    return outstandingProbeIdentifier == identifier;
}

void AuthenticatedPeerLivenessState::suspend() {
    outstandingProbeIdentifier.reset();
    probeDeadlineNanoseconds.reset();
    foregroundGraceDeadlineNanoseconds.reset();
    isSuspended = true;
}

void AuthenticatedPeerLivenessState::resume(std::uint64_t nowNanoseconds,
                                            const PeerLivenessConfiguration& configuration) {
    lastInboundActivityNanoseconds = nowNanoseconds;
    outstandingProbeIdentifier.reset();
    probeDeadlineNanoseconds.reset();
    // Clearing the last probe time lets the first probe after the grace period go out without
    // waiting for the minimum interval.
    lastProbeNanoseconds.reset();
    foregroundGraceDeadlineNanoseconds =
        saturatingAdd(nowNanoseconds, configuration.foregroundGraceNanoseconds);
    isSuspended = false;
}

PeerLivenessAction AuthenticatedPeerLivenessState::evaluate(std::uint64_t nowNanoseconds,
                                                            std::uint64_t nextProbeIdentifier,
                                                            const PeerLivenessConfiguration& configuration) {
    if (isSuspended) {
        return PeerLivenessAction::none();
    }
    if (foregroundGraceDeadlineNanoseconds) {
        if (nowNanoseconds < *foregroundGraceDeadlineNanoseconds) {
            return PeerLivenessAction::none();
        }
        // The grace period counts as activity, so the peer gets a full inactivity period after it.
        foregroundGraceDeadlineNanoseconds.reset();
        lastInboundActivityNanoseconds = nowNanoseconds;
    }
    if (probeDeadlineNanoseconds) {
        // A passed deadline takes priority over a resend, even when the interval would also allow
        // a probe.
        if (nowNanoseconds >= *probeDeadlineNanoseconds) {
            return PeerLivenessAction::timedOut();
        }
        // Repeat the probe within the same deadline, in case the first one was lost.
        if (lastProbeNanoseconds && hasElapsed(*lastProbeNanoseconds, nowNanoseconds,
                                               configuration.minimumProbeIntervalNanoseconds)) {
            // The resend takes the new identifier, so acceptsPong no longer matches the earlier
            // probe; the original deadline stays.
            outstandingProbeIdentifier = nextProbeIdentifier;
            lastProbeNanoseconds = nowNanoseconds;
            return PeerLivenessAction::sendProbe(nextProbeIdentifier);
        }
        return PeerLivenessAction::none();
    }
    // With no activity recorded yet, there is nothing to measure silence from.
    if (!lastInboundActivityNanoseconds) {
        return PeerLivenessAction::none();
    }
    const bool silentTooLong =
        hasElapsed(*lastInboundActivityNanoseconds, nowNanoseconds, configuration.inactivityNanoseconds);
    const bool mayProbe = !lastProbeNanoseconds || hasElapsed(*lastProbeNanoseconds, nowNanoseconds,
                                                              configuration.minimumProbeIntervalNanoseconds);
    // E.g. last activity at 0 s, inactivity 10 s and a reading at 12 s count as silent too long;
    // with no earlier probe, one goes out and its deadline is 12 s plus the probe deadline.
    if (silentTooLong && mayProbe) {
        outstandingProbeIdentifier = nextProbeIdentifier;
        lastProbeNanoseconds = nowNanoseconds;
        probeDeadlineNanoseconds = saturatingAdd(nowNanoseconds, configuration.probeDeadlineNanoseconds);
        return PeerLivenessAction::sendProbe(nextProbeIdentifier);
    }
    return PeerLivenessAction::none();
}

void AuthenticatedPeerLivenessState::reset() {
    *this = AuthenticatedPeerLivenessState{};
}

namespace PeerLivenessTransportPolicy {

bool shouldAttemptClosingHandshake(std::optional<bool> pathIsSatisfied,
                                   std::optional<bool> connectionIsViable) {
    return pathIsSatisfied.value_or(true) && connectionIsViable.value_or(true);
}

}  // namespace PeerLivenessTransportPolicy

namespace PeerLivenessDeliveryPolicy {

bool defersTimeout(std::optional<std::uint64_t> probeDeliveryStartedAtNanoseconds,
                   std::uint64_t nowNanoseconds, std::uint64_t maximumDeliveryStallNanoseconds) {
    if (!probeDeliveryStartedAtNanoseconds) {
        return false;
    }
    const std::uint64_t started = *probeDeliveryStartedAtNanoseconds;
    // A reading before the start counts as no stall, which keeps the time-out deferred; with a
    // start of 100 and a limit of 30, a reading of 120 defers and 130 does not.
    const std::uint64_t stalled = nowNanoseconds >= started ? nowNanoseconds - started : 0;
    return stalled < maximumDeliveryStallNanoseconds;
}

}  // namespace PeerLivenessDeliveryPolicy
}  // namespace olvista
