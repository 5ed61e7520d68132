/*
 * Implements the limit checks and counter moves for a sender's two-stage record queue. Each
 * mutating method first calls its matching query, or canLeave, and changes the counters only when
 * that passes, so a refusal leaves the state as it was. Sums go through checkedAdd, so a sum that
 * would overflow int64 is treated as over the limit. A record is admitted as pending, then
 * activated, then completed, or else removed while still pending. Individual records are not
 * remembered, so the byte count passed at each step is what moves between the counters.
 */
#include "olvista/core/RecordQueueAccounting.hpp"

#include <limits>

#include "olvista/core/Precondition.hpp"

namespace olvista {
namespace {

// a + b, or absent when the sum does not fit.
std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    // The GCC and Clang builtin stores the wrapped sum and returns true on overflow; the wrapped
    // value is discarded.
    if (__builtin_add_overflow(a, b, &sum)) {
        return std::nullopt;
    }
    return sum;
}

// True when `value` + `increment` fits and is at most `limit`.
bool fitsWithin(std::int64_t value, std::int64_t increment, std::int64_t limit) noexcept {
    const auto sum = checkedAdd(value, increment);
    return sum && *sum <= limit;
}

// One record of `byteCount` bytes can leave a stage holding `records` and `bytes`.
bool canLeave(std::int64_t records, std::int64_t bytes, std::int64_t byteCount) noexcept {
    // A negative size is refused. For example, with records 1, bytes 10 and byteCount 12, the
    // record is refused because it would leave -2 bytes.
    return byteCount >= 0 && records >= 1 && bytes >= byteCount;
}

}  // namespace

RecordQueueLimits::RecordQueueLimits(std::int64_t maximumPendingRecordCount,
                                     std::int64_t maximumActiveRecordCount, std::int64_t maximumPendingBytes,
                                     std::int64_t maximumActiveBytes, std::int64_t maximumCombinedBytes,
                                     std::int64_t reservedCriticalRecordCount,
                                     std::int64_t reservedCriticalBytes)
    : maximumPendingRecordCount(maximumPendingRecordCount),
      maximumActiveRecordCount(maximumActiveRecordCount),
      maximumPendingBytes(maximumPendingBytes),
      maximumActiveBytes(maximumActiveBytes),
      maximumCombinedBytes(maximumCombinedBytes),
      reservedCriticalRecordCount(reservedCriticalRecordCount),
      reservedCriticalBytes(reservedCriticalBytes) {
    requirePrecondition(maximumPendingRecordCount > 0 && maximumActiveRecordCount > 0 &&
                            maximumPendingBytes > 0 && maximumActiveBytes > 0 && maximumCombinedBytes > 0,
                        "record queue maximums must be positive");
    requirePrecondition(reservedCriticalRecordCount >= 0 && reservedCriticalBytes >= 0,
                        "record queue reserves must not be negative");
    // These two checks keep the unreserved pending count and the unreserved combined bytes at 0 or
    // above.
    requirePrecondition(reservedCriticalRecordCount <= maximumPendingRecordCount,
                        "critical record reserve exceeds the pending record count");
    requirePrecondition(reservedCriticalBytes <= maximumCombinedBytes,
                        "critical byte reserve exceeds the combined bytes");
}

std::optional<std::int64_t> RecordQueueAccounting::combinedBytes() const noexcept {
    return checkedAdd(pendingBytes, activeBytes);
}

bool RecordQueueAccounting::canAdmitPending(std::int64_t byteCount, bool isCritical,
                                            const RecordQueueLimits& limits) const noexcept {
    // With the count already at the int64 maximum, the +1 in the final comparison would overflow,
    // so the record is refused first.
    if (byteCount < 0 || pendingRecordCount == std::numeric_limits<std::int64_t>::max()) {
        return false;
    }
    // Pending bytes have their own cap; the combined cap on pending plus active bytes is checked
    // below.
    if (!fitsWithin(pendingBytes, byteCount, limits.maximumPendingBytes)) {
        return false;
    }
    // fitsWithin has already shown this sum fits; it is computed again to get its value.
    const auto pendingAfter = checkedAdd(pendingBytes, byteCount);
    const auto combined = pendingAfter ? checkedAdd(*pendingAfter, activeBytes) : std::nullopt;
    if (!combined) {
        return false;
    }
    // The limits' invariants keep both differences at 0 or above.
    const std::int64_t recordLimit =
        isCritical ? limits.maximumPendingRecordCount
                   : limits.maximumPendingRecordCount - limits.reservedCriticalRecordCount;
    const std::int64_t byteLimit =
        isCritical ? limits.maximumCombinedBytes : limits.maximumCombinedBytes - limits.reservedCriticalBytes;
    // The record reserve applies only to the pending count, while the byte reserve applies to the
    // combined total. With a pending maximum of 8 and a reserve of 2, an ordinary record is
    // admitted only while pendingRecordCount + 1 <= 6, so at 6 pending only critical records get
    // in, up to 8.
    return pendingRecordCount + 1 <= recordLimit && *combined <= byteLimit;
}

bool RecordQueueAccounting::admitPending(std::int64_t byteCount, bool isCritical,
                                         const RecordQueueLimits& limits) noexcept {
    if (!canAdmitPending(byteCount, isCritical, limits)) {
        return false;
    }
    pendingRecordCount += 1;
    pendingBytes += byteCount;
    return true;
}

bool RecordQueueAccounting::canActivate(std::int64_t byteCount,
                                        const RecordQueueLimits& limits) const noexcept {
    // Moving a record from pending to active leaves the combined total as it is, so it is not
    // tested again here.
    return canLeave(pendingRecordCount, pendingBytes, byteCount) &&
           fitsWithin(activeRecordCount, 1, limits.maximumActiveRecordCount) &&
           fitsWithin(activeBytes, byteCount, limits.maximumActiveBytes);
}

// A record is refused when the pending counters cannot release it or when the active counters
// would pass their maxima. With an active maximum of 1 and one record active, the next activation
// fails until completeActive runs.
bool RecordQueueAccounting::activate(std::int64_t byteCount, const RecordQueueLimits& limits) noexcept {
    if (!canActivate(byteCount, limits)) {
        return false;
    }
    pendingRecordCount -= 1;
    pendingBytes -= byteCount;
    activeRecordCount += 1;
    activeBytes += byteCount;
    return true;
}

// No limits are consulted, because removing a record only lowers the counts; the check only keeps
// the counters from going below 0.
bool RecordQueueAccounting::removePending(std::int64_t byteCount) noexcept {
    if (!canLeave(pendingRecordCount, pendingBytes, byteCount)) {
        return false;
    }
    pendingRecordCount -= 1;
    pendingBytes -= byteCount;
    return true;
}

// As with removePending, only the check against going below 0 applies.
bool RecordQueueAccounting::completeActive(std::int64_t byteCount) noexcept {
    if (!canLeave(activeRecordCount, activeBytes, byteCount)) {
        return false;
    }
    activeRecordCount -= 1;
    activeBytes -= byteCount;
    return true;
}

// Only the four counters return to 0; the limits are held by the caller and are untouched.
void RecordQueueAccounting::reset() noexcept {
    *this = RecordQueueAccounting{};
}

}  // namespace olvista
