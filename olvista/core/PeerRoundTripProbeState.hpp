#pragma once

#include <cstdint>
#include <optional>

namespace olvista {

// Measures round-trip time with probes, at most one probe per minimum interval. The interval is
// chosen by the program; zero is a programming error that stops the program.
struct PeerRoundTripProbeState {
    explicit PeerRoundTripProbeState(std::uint64_t minimumIntervalNanoseconds);

    std::uint64_t minimumIntervalNanoseconds;
    std::optional<std::uint64_t> outstandingProbeIdentifier;
    std::optional<std::uint64_t> lastProbeNanoseconds;

    // False, changing nothing, within the minimum interval of the last probe (or before it);
    // otherwise the probe becomes the outstanding one, replacing any other.
    bool beginProbe(std::uint64_t identifier, std::uint64_t nowNanoseconds);
    // The round-trip time of the outstanding probe, which it clears; absent for any other identifier.
    std::optional<std::uint64_t> completeProbe(std::uint64_t identifier, std::uint64_t nowNanoseconds);
    void abandonProbe(std::uint64_t identifier);
    void reset();

    bool operator==(const PeerRoundTripProbeState&) const = default;
};

}  // namespace olvista
