#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "olvista/quic-media/QUICDatagramLimits.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"

namespace olvista {

// What one accepted datagram did.
struct QUICMediaReassemblyResult {
    enum class Disposition { accepted, duplicate, completed, stale };

    Disposition disposition = Disposition::accepted;
    std::optional<QUICMediaFrame> frame;
    std::vector<std::uint64_t> discardedFrameSequenceNumbers;
    bool fragmentWasReordered = false;
    std::optional<std::uint64_t> frameStartedAtNanoseconds;

    friend bool operator==(const QUICMediaReassemblyResult&, const QUICMediaReassemblyResult&) = default;
};

// A report on an incomplete frame given up because it waited longer than its lifetime.
struct QUICMediaAssemblyProgress {
    QUICMediaMetadata metadata;
    std::int64_t fragmentCount = 0;
    std::int64_t receivedFragmentCount = 0;
    std::int64_t totalByteCount = 0;
    std::int64_t receivedByteCount = 0;
    std::uint64_t startedAtNanoseconds = 0;
    // Maximal runs of missing fragment indices, ascending, as closed ranges.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> missingFragmentRanges;

    // "0-2,5,9-11"
    std::string missingFragmentDescription() const;

    friend bool operator==(const QUICMediaAssemblyProgress&, const QUICMediaAssemblyProgress&) = default;
};

// Rebuilds whole frames of one media stream (one session, surface, kind and configuration epoch)
// from fragments that arrive in any order, twice or never. Incomplete frames are held within a
// sliding window of sequence numbers and within frame, byte and fragment budgets that are reserved
// at a frame's full size before anything is stored; finished frames are remembered so late copies
// are recognised as stale. Time enters only as monotonic nanoseconds from the caller.
class QUICMediaReassembler {
public:
    QUICMediaReassembler(const UUID& sessionIdentifier, std::uint32_t surfaceIdentifier, QUICMediaKind kind,
                         std::uint64_t configurationEpoch, std::uint64_t minimumFrameSequenceNumber,
                         const QUICDatagramLimits& limits);

    QUICMediaReassemblyResult accept(const QUICMediaDatagram& datagram, std::uint64_t nowNanoseconds);
    std::vector<std::uint64_t> expire(std::uint64_t nowNanoseconds);
    std::vector<QUICMediaAssemblyProgress> expireAssemblies(std::uint64_t nowNanoseconds);
    void discard(const std::vector<std::uint64_t>& frameSequenceNumbers);
    void activate(std::uint64_t configurationEpoch, std::uint64_t minimumFrameSequenceNumber);
    bool isRetired(std::uint64_t frameSequenceNumber) const;

    const UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    std::uint32_t surfaceIdentifier() const noexcept { return surfaceIdentifier_; }
    QUICMediaKind kind() const noexcept { return kind_; }
    const QUICDatagramLimits& limits() const noexcept { return limits_; }
    std::uint64_t configurationEpoch() const noexcept { return configurationEpoch_; }
    std::uint64_t minimumFrameSequenceNumber() const noexcept { return minimumFrameSequenceNumber_; }
    std::int64_t retainedByteCount() const noexcept { return retainedByteCount_; }
    std::int64_t retainedFragmentCount() const noexcept { return retainedFragmentCount_; }

    std::int64_t activeFrameCount() const noexcept { return static_cast<std::int64_t>(assemblies_.size()); }
    std::int64_t retiredFrameCount() const noexcept { return static_cast<std::int64_t>(retired_.size()); }
    std::int64_t receivedByteCount() const noexcept;
    std::int64_t receivedFragmentCount() const noexcept;
    std::optional<std::uint64_t> nextExpirationNanoseconds() const noexcept;

private:
    struct Assembly {
        QUICMediaMetadata metadata;
        std::uint64_t startedAtNanoseconds = 0;
        std::int64_t totalByteCount = 0;
        std::int64_t fragmentCount = 0;
        // Indexed by fragment index; an empty entry is a fragment not yet received (fragments are
        // never empty).
        std::vector<SharedBytes> fragments;
        std::int64_t receivedFragmentCount = 0;
        std::int64_t receivedByteCount = 0;
        std::optional<std::uint16_t> highestFragmentIndex;
    };

    void giveUp(std::uint64_t frameSequenceNumber);
    void observe(std::uint64_t nowNanoseconds);
    QUICMediaFrame join(const Assembly& assembly) const;

    UUID sessionIdentifier_;
    std::uint32_t surfaceIdentifier_;
    QUICMediaKind kind_;
    QUICDatagramLimits limits_;
    std::uint64_t configurationEpoch_;
    std::uint64_t minimumFrameSequenceNumber_;
    std::int64_t retainedByteCount_ = 0;
    std::int64_t retainedFragmentCount_ = 0;
    std::map<std::uint64_t, Assembly> assemblies_;
    std::set<std::uint64_t> retired_;
    std::optional<std::uint64_t> lastObservedNanoseconds_;
};

}  // namespace olvista
