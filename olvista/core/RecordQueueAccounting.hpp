#pragma once

#include <cstdint>
#include <optional>

namespace olvista {

// The sender's budget. Chosen by the session itself, so limits that break the invariants below
// are a programming error that stops the program.
struct RecordQueueLimits {
    // Every maximum above 0; both reserves at least 0; the record reserve within the pending
    // count and the byte reserve within the combined bytes.
    RecordQueueLimits(std::int64_t maximumPendingRecordCount, std::int64_t maximumActiveRecordCount,
                      std::int64_t maximumPendingBytes, std::int64_t maximumActiveBytes,
                      std::int64_t maximumCombinedBytes, std::int64_t reservedCriticalRecordCount,
                      std::int64_t reservedCriticalBytes);

    std::int64_t maximumPendingRecordCount;
    std::int64_t maximumActiveRecordCount;
    std::int64_t maximumPendingBytes;
    std::int64_t maximumActiveBytes;
    std::int64_t maximumCombinedBytes;
    // The part of the pending count and of the combined bytes that only critical records may use,
    // so ordinary traffic can never crowd them out.
    std::int64_t reservedCriticalRecordCount;
    std::int64_t reservedCriticalBytes;

    bool operator==(const RecordQueueLimits&) const = default;
};

// Counts the sender's records in two stages, pending (queued) and active (handed to the
// transport, send not yet completed), and decides against the limits what may move. Every
// operation returns whether it applied; a refusal changes nothing, and no counter ever goes
// below 0 or overflows.
struct RecordQueueAccounting {
    std::int64_t pendingRecordCount = 0;
    std::int64_t activeRecordCount = 0;
    std::int64_t pendingBytes = 0;
    std::int64_t activeBytes = 0;

    // Pending plus active bytes, or absent when the sum does not fit.
    std::optional<std::int64_t> combinedBytes() const noexcept;

    bool canAdmitPending(std::int64_t byteCount, bool isCritical,
                         const RecordQueueLimits& limits) const noexcept;
    bool admitPending(std::int64_t byteCount, bool isCritical, const RecordQueueLimits& limits) noexcept;
    // Moves one pending record of that size to active.
    bool canActivate(std::int64_t byteCount, const RecordQueueLimits& limits) const noexcept;
    bool activate(std::int64_t byteCount, const RecordQueueLimits& limits) noexcept;
    // Drops a queued record that will not be sent.
    bool removePending(std::int64_t byteCount) noexcept;
    // A record's send completed.
    bool completeActive(std::int64_t byteCount) noexcept;
    void reset() noexcept;

    bool operator==(const RecordQueueAccounting&) const = default;
};

}  // namespace olvista
