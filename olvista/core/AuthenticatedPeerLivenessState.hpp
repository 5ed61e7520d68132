#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

namespace olvista {

// The timings of the liveness decider, in nanoseconds. Chosen by the program itself, so a zero
// inactivity, probe deadline or probe interval is a programming error that stops the program.
struct PeerLivenessConfiguration {
    PeerLivenessConfiguration(std::uint64_t inactivityNanoseconds, std::uint64_t probeDeadlineNanoseconds,
                              std::uint64_t minimumProbeIntervalNanoseconds,
                              std::uint64_t foregroundGraceNanoseconds);

    std::uint64_t inactivityNanoseconds;
    std::uint64_t probeDeadlineNanoseconds;
    std::uint64_t minimumProbeIntervalNanoseconds;
    std::uint64_t foregroundGraceNanoseconds;

    bool operator==(const PeerLivenessConfiguration&) const = default;
};

struct PeerLivenessAction {
    enum class Kind { sendProbe, none, timedOut };

    static constexpr PeerLivenessAction sendProbe(std::uint64_t identifier) {
        return {Kind::sendProbe, identifier};
    }
    static constexpr PeerLivenessAction none() { return {Kind::none, 0}; }
    static constexpr PeerLivenessAction timedOut() { return {Kind::timedOut, 0}; }

    Kind kind;
    // The probe identifier of sendProbe; 0 otherwise.
    std::uint64_t identifier;

    bool operator==(const PeerLivenessAction&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const PeerLivenessAction& action);

// Decides, each time the session's timer asks, whether to probe a silent peer or to give up on
// it. Times are nanoseconds of a monotonic clock read by the owner; a time that seems to lie
// before a recorded one never triggers anything, and deadlines saturate at the largest value.
struct AuthenticatedPeerLivenessState {
    std::optional<std::uint64_t> lastInboundActivityNanoseconds;
    std::optional<std::uint64_t> outstandingProbeIdentifier;
    std::optional<std::uint64_t> probeDeadlineNanoseconds;
    std::optional<std::uint64_t> lastProbeNanoseconds;
    std::optional<std::uint64_t> foregroundGraceDeadlineNanoseconds;
    bool isSuspended = false;

    void authenticated(std::uint64_t nowNanoseconds);
    // Ignored while suspended and for times before the last recorded activity.
    void recordAuthenticatedInbound(std::uint64_t nowNanoseconds);
    // Changes nothing: the session records the pong as inbound activity, which clears the probe.
    bool acceptsPong(std::uint64_t identifier) const noexcept;
    void suspend();
    // Back to active with a grace period in which evaluate stays quiet.
    void resume(std::uint64_t nowNanoseconds, const PeerLivenessConfiguration& configuration);
    // `nextProbeIdentifier` is used only when a probe is sent.
    PeerLivenessAction evaluate(std::uint64_t nowNanoseconds, std::uint64_t nextProbeIdentifier,
                                const PeerLivenessConfiguration& configuration);
    void reset();

    bool operator==(const AuthenticatedPeerLivenessState&) const = default;
};

namespace PeerLivenessTransportPolicy {
// False when either condition is known and false; an unknown condition does not stop the attempt.
bool shouldAttemptClosingHandshake(std::optional<bool> pathIsSatisfied,
                                   std::optional<bool> connectionIsViable);
}  // namespace PeerLivenessTransportPolicy

namespace PeerLivenessDeliveryPolicy {
// A time-out is put off while the probe's own delivery is under way and has not stalled too long.
bool defersTimeout(std::optional<std::uint64_t> probeDeliveryStartedAtNanoseconds,
                   std::uint64_t nowNanoseconds, std::uint64_t maximumDeliveryStallNanoseconds);
}  // namespace PeerLivenessDeliveryPolicy

}  // namespace olvista
