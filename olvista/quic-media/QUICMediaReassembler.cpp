/*
 * Rebuilds frames of one stream from fragment datagrams. accept() checks identity and format,
 * expires old frames, then refuses retired sequences. It slides the sequence window up to the new
 * frame and evicts the lowest frames until the budgets fit. It then fills the fragment slot and
 * joins the frame once every slot is filled. Each frame that leaves through giveUp releases its
 * full reserved size and is recorded in retired_ until the window passes it. activate() wipes all
 * per-epoch state.
 */
#include "olvista/quic-media/QUICMediaReassembler.hpp"

#include <algorithm>
#include <limits>

#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"

namespace olvista {

namespace {
using Code = QUICDatagramError::Code;
// A deadline that would overflow is reported as this value instead of wrapping to a small number.
constexpr std::uint64_t maximumTime = std::numeric_limits<std::uint64_t>::max();
}  // namespace

// Runs are joined by commas, and a run longer than one index becomes first-last: ranges
// (0,2),(5,5) give "0-2,5".
std::string QUICMediaAssemblyProgress::missingFragmentDescription() const {
    std::string text;
    for (const auto& [first, last] : missingFragmentRanges) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(first);
        if (last != first) {
            text += '-' + std::to_string(last);
        }
    }
    return text;
}

QUICMediaReassembler::QUICMediaReassembler(const UUID& sessionIdentifier, std::uint32_t surfaceIdentifier,
                                           QUICMediaKind kind, std::uint64_t configurationEpoch,
                                           std::uint64_t minimumFrameSequenceNumber,
                                           const QUICDatagramLimits& limits)
    : sessionIdentifier_(sessionIdentifier),
      surfaceIdentifier_(surfaceIdentifier),
      kind_(kind),
      limits_(limits),
      configurationEpoch_(configurationEpoch),
      minimumFrameSequenceNumber_(minimumFrameSequenceNumber) {}

// Sums only live assemblies, so the total drops when a frame completes, expires or is evicted.
std::int64_t QUICMediaReassembler::receivedByteCount() const noexcept {
    std::int64_t total = 0;
    for (const auto& [sequence, assembly] : assemblies_) {
        total += assembly.receivedByteCount;
    }
    return total;
}

std::int64_t QUICMediaReassembler::receivedFragmentCount() const noexcept {
    std::int64_t total = 0;
    for (const auto& [sequence, assembly] : assemblies_) {
        total += assembly.receivedFragmentCount;
    }
    return total;
}

// Returns the smallest startedAt + lifetime over live assemblies, or nothing when none are held.
std::optional<std::uint64_t> QUICMediaReassembler::nextExpirationNanoseconds() const noexcept {
    std::optional<std::uint64_t> earliest;
    for (const auto& [sequence, assembly] : assemblies_) {
        std::uint64_t deadline = 0;
        if (__builtin_add_overflow(assembly.startedAtNanoseconds, limits_.frameLifetimeNanoseconds(),
                                   &deadline)) {
            deadline = maximumTime;
        }
        if (!earliest || deadline < *earliest) {
            earliest = deadline;
        }
    }
    return earliest;
}

bool QUICMediaReassembler::isRetired(std::uint64_t frameSequenceNumber) const {
    // A sequence is retired if it is below the window floor or was given up above it; retired_
    // only holds numbers at or above the floor.
    return frameSequenceNumber < minimumFrameSequenceNumber_ || retired_.contains(frameSequenceNumber);
}

// Unknown sequences are ignored. Otherwise the full declared size reserved at creation is returned
// to the budgets, whatever arrived, and the sequence is retired so later copies read as stale.
void QUICMediaReassembler::giveUp(std::uint64_t frameSequenceNumber) {
    const auto found = assemblies_.find(frameSequenceNumber);
    if (found == assemblies_.end()) {
        return;
    }
    retainedByteCount_ -= found->second.totalByteCount;
    retainedFragmentCount_ -= found->second.fragmentCount;
    assemblies_.erase(found);
    retired_.insert(frameSequenceNumber);
}

// Time may stand still but never go back. Every expiry pass goes through here, so each
// startedAtNanoseconds is at most the last observed time.
void QUICMediaReassembler::observe(std::uint64_t nowNanoseconds) {
    if (lastObservedNanoseconds_ && nowNanoseconds < *lastObservedNanoseconds_) {
        throw QUICDatagramError(Code::clockMovedBackwards);
    }
    lastObservedNanoseconds_ = nowNanoseconds;
}

std::vector<QUICMediaAssemblyProgress> QUICMediaReassembler::expireAssemblies(std::uint64_t nowNanoseconds) {
    observe(nowNanoseconds);
    std::vector<QUICMediaAssemblyProgress> reports;
    for (const auto& [sequence, assembly] : assemblies_) {
        // Cannot underflow: startedAt was an earlier observed time, and observe ensured now is not
        // below it.
        if (nowNanoseconds - assembly.startedAtNanoseconds < limits_.frameLifetimeNanoseconds()) {
            continue;
        }
        QUICMediaAssemblyProgress report{
            .metadata = assembly.metadata,
            .fragmentCount = assembly.fragmentCount,
            .receivedFragmentCount = assembly.receivedFragmentCount,
            .totalByteCount = assembly.totalByteCount,
            .receivedByteCount = assembly.receivedByteCount,
            .startedAtNanoseconds = assembly.startedAtNanoseconds,
            .missingFragmentRanges = {},
        };
        // Consecutive empty slots grow the last run. Missing 0,1,2,5 give (0,2),(5,5).
        for (std::int64_t index = 0; index < assembly.fragmentCount; ++index) {
            if (!assembly.fragments[static_cast<std::size_t>(index)].empty()) {
                continue;
            }
            auto& ranges = report.missingFragmentRanges;
            const auto value = static_cast<std::uint16_t>(index);
            if (!ranges.empty() && ranges.back().second + 1 == index) {
                ranges.back().second = value;
            } else {
                ranges.emplace_back(value, value);
            }
        }
        reports.push_back(std::move(report));
    }
    // Removed after the scan, because erasing from assemblies_ while iterating it would invalidate
    // the loop.
    for (const auto& report : reports) {
        giveUp(report.metadata.frameSequenceNumber);
    }
    return reports;
}

std::vector<std::uint64_t> QUICMediaReassembler::expire(std::uint64_t nowNanoseconds) {
    std::vector<std::uint64_t> sequences;
    for (const auto& report : expireAssemblies(nowNanoseconds)) {
        sequences.push_back(report.metadata.frameSequenceNumber);
    }
    return sequences;
}

// Sequences with no live assembly are skipped and are not added to retired_.
void QUICMediaReassembler::discard(const std::vector<std::uint64_t>& frameSequenceNumbers) {
    for (const auto sequence : frameSequenceNumbers) {
        giveUp(sequence);
    }
}

// The epoch must strictly increase. Every assembly, retired mark and budget is dropped, but the
// last observed time is kept, so the clock still may not go back.
void QUICMediaReassembler::activate(std::uint64_t configurationEpoch,
                                    std::uint64_t minimumFrameSequenceNumber) {
    if (configurationEpoch <= configurationEpoch_) {
        throw QUICDatagramError(Code::configurationEpochDidNotAdvance);
    }
    configurationEpoch_ = configurationEpoch;
    minimumFrameSequenceNumber_ = minimumFrameSequenceNumber;
    assemblies_.clear();
    retired_.clear();
    retainedByteCount_ = 0;
    retainedFragmentCount_ = 0;
}

// For several fragments, the bytes are copied in index order into one new buffer sized to the
// declared total.
QUICMediaFrame QUICMediaReassembler::join(const Assembly& assembly) const {
    if (assembly.fragmentCount == 1) {
        // A single fragment already is the whole frame; keep its storage.
        return {assembly.metadata, assembly.fragments.front()};
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(assembly.totalByteCount));
    for (const auto& fragment : assembly.fragments) {
        bytes.insert(bytes.end(), fragment.begin(), fragment.end());
    }
    return {assembly.metadata, SharedBytes(std::move(bytes))};
}

QUICMediaReassemblyResult QUICMediaReassembler::accept(const QUICMediaDatagram& datagram,
                                                       std::uint64_t nowNanoseconds) {
    const auto& metadata = datagram.metadata;
    if (metadata.sessionIdentifier != sessionIdentifier_) {
        throw QUICDatagramError(Code::wrongSession);
    }
    if (metadata.surfaceIdentifier != surfaceIdentifier_) {
        throw QUICDatagramError(Code::wrongSurface);
    }
    if (metadata.kind != kind_) {
        throw QUICDatagramError(Code::wrongMediaKind);
    }
    if (metadata.configurationEpoch != configurationEpoch_) {
        throw QUICDatagramError(Code::wrongConfigurationEpoch);
    }
    // Identity mismatches throw before format validation and before any expiry, so a foreign
    // datagram changes no state.
    QUICDatagramCodec::validate(datagram, limits_);

    QUICMediaReassemblyResult result;
    // Expiry runs first, so an expired frame's late fragment finds it retired below, not revived.
    result.discardedFrameSequenceNumbers = expire(nowNanoseconds);
    const std::uint64_t sequence = metadata.frameSequenceNumber;
    if (isRetired(sequence)) {
        result.disposition = QUICMediaReassemblyResult::Disposition::stale;
        return result;
    }

    // Slide the window so its top is this frame; incomplete frames left behind are given up.
    const auto window = static_cast<std::uint64_t>(limits_.sequenceWindowSize());
    // The first test keeps sequence - (window - 1) from wrapping. With a window of 64, sequence
    // 100 raises the floor to 37, unless it is already higher.
    if (sequence >= window - 1 && minimumFrameSequenceNumber_ < sequence - (window - 1)) {
        minimumFrameSequenceNumber_ = sequence - (window - 1);
        while (!assemblies_.empty() && assemblies_.begin()->first < minimumFrameSequenceNumber_) {
            const auto below = assemblies_.begin()->first;
            giveUp(below);
            result.discardedFrameSequenceNumbers.push_back(below);
        }
        // Retired marks below the new floor are redundant, because the floor check alone now
        // rejects them.
        retired_.erase(retired_.begin(), retired_.lower_bound(minimumFrameSequenceNumber_));
    }

    auto found = assemblies_.find(sequence);
    if (found == assemblies_.end()) {
        std::uint64_t deadline = 0;
        // Rejected here, so any later startedAt + lifetime overflow can come only from other
        // paths, and nextExpiration saturates.
        if (__builtin_add_overflow(nowNanoseconds, limits_.frameLifetimeNanoseconds(), &deadline)) {
            throw QUICDatagramError(Code::deadlineOverflow);
        }
        const std::int64_t total = datagram.totalByteCount;
        const std::int64_t count = datagram.fragmentCount;
        // Budgets are reserved at the frame's declared full size. The lowest sequences are evicted
        // first until the frame, its bytes and its fragments fit.
        while (activeFrameCount() >= limits_.maximumActiveFrameCount() ||
               retainedByteCount_ + total > limits_.maximumRetainedByteCount() ||
               retainedFragmentCount_ + count > limits_.maximumRetainedFragmentCount()) {
            if (assemblies_.empty()) {
                // Even an empty reassembler cannot hold this one frame under the configured
                // limits.
                throw QUICDatagramError(Code::invalidLimits);
            }
            const auto lowest = assemblies_.begin()->first;
            giveUp(lowest);
            result.discardedFrameSequenceNumbers.push_back(lowest);
        }
        Assembly assembly{
            .metadata = metadata,
            .startedAtNanoseconds = nowNanoseconds,
            .totalByteCount = total,
            .fragmentCount = count,
            .fragments = std::vector<SharedBytes>(static_cast<std::size_t>(count)),
            .receivedFragmentCount = 0,
            .receivedByteCount = 0,
            .highestFragmentIndex = std::nullopt,
        };
        found = assemblies_.emplace(sequence, std::move(assembly)).first;
        retainedByteCount_ += total;
        retainedFragmentCount_ += count;
    }

    Assembly& assembly = found->second;
    // Every fragment must repeat the first fragment's metadata and sizes. A mismatch gives up the
    // whole frame before throwing.
    if (assembly.metadata != metadata || assembly.totalByteCount != datagram.totalByteCount ||
        assembly.fragmentCount != datagram.fragmentCount) {
        giveUp(sequence);
        throw QUICDatagramError::conflictingFragment(sequence);
    }
    auto& slot = assembly.fragments[datagram.fragmentIndex];
    if (!slot.empty()) {
        // An identical resend is harmless and reported as a duplicate. Different bytes in a filled
        // slot poison the frame.
        if (slot != datagram.encodedData) {
            giveUp(sequence);
            throw QUICDatagramError::conflictingFragment(sequence);
        }
        result.disposition = QUICMediaReassemblyResult::Disposition::duplicate;
        return result;
    }
    slot = datagram.encodedData;
    assembly.receivedFragmentCount += 1;
    assembly.receivedByteCount += static_cast<std::int64_t>(datagram.encodedData.size());
    // Reordered means a lower index arrived after a higher one. For example, fragments 0, 2, 1
    // flag the third arrival.
    if (assembly.highestFragmentIndex && datagram.fragmentIndex < *assembly.highestFragmentIndex) {
        result.fragmentWasReordered = true;
    }
    if (!assembly.highestFragmentIndex || datagram.fragmentIndex > *assembly.highestFragmentIndex) {
        assembly.highestFragmentIndex = datagram.fragmentIndex;
    }

    if (assembly.receivedFragmentCount < assembly.fragmentCount) {
        result.disposition = QUICMediaReassemblyResult::Disposition::accepted;
        return result;
    }
    result.disposition = QUICMediaReassemblyResult::Disposition::completed;
    result.frame = join(assembly);
    result.frameStartedAtNanoseconds = assembly.startedAtNanoseconds;
    // Retiring the completed frame releases its budget and makes any late copy stale.
    giveUp(sequence);
    return result;
}

}  // namespace olvista
