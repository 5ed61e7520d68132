#include "kestrand/quic-transport/QUICNativeListenerCapacity.hpp"

#include <tuple>

#include "olvista/core/TimeArithmetic.hpp"

namespace kestrand {

namespace {

using Holder = QUICNativeListenerCapacity::Holder;
using Admission = QUICNativeListenerCapacity::Admission;

bool canBeTakenOver(const Holder& holder) {
    return !holder.isLeaving && holder.admission != Admission::underWay;
}

// How long `holder` must have gone without an admission step before `newcomer` may take it over.
std::chrono::nanoseconds requiredAge(const Holder& holder,
                                     const QUICNativeListenerCapacity::Newcomer& newcomer) {
    return newcomer.rank <= holder.rank ? QUICNativeListenerCapacity::stalledAge
                                        : QUICNativeListenerCapacity::abandonedAge;
}

// Which of two holders a newcomer takes over first: the one whose source stands worst, then the one
// that went longest without an admission step.
bool goesBefore(const Holder& a, const Holder& b) {
    if (a.rank != b.rank) {
        return a.rank > b.rank;
    }
    return std::tie(a.ageBaseNanoseconds, a.reservation) < std::tie(b.ageBaseNanoseconds, b.reservation);
}

// When `newcomer` may take `holder` over, by age.
std::uint64_t takeoverTime(const Holder& holder, const QUICNativeListenerCapacity::Newcomer& newcomer) {
    return olvista::TimeArithmetic::saturatingAdd(
        holder.ageBaseNanoseconds, static_cast<std::uint64_t>(requiredAge(holder, newcomer).count()));
}

}  // namespace

std::optional<std::uint64_t> QUICNativeListenerCapacity::slotToTakeOver(std::span<const Holder> holders,
                                                                        const Newcomer& newcomer, bool full,
                                                                        std::uint64_t nowNanoseconds) {
    for (const auto& holder : holders) {
        if (holder.sourceAddress == newcomer.sourceAddress && !holder.isLeaving &&
            holder.admission == Admission::awaitingRequest) {
            return holder.reservation;
        }
    }
    if (!full) {
        return std::nullopt;
    }
    const Holder* chosen = nullptr;
    for (const auto& holder : holders) {
        if (!canBeTakenOver(holder) || nowNanoseconds < takeoverTime(holder, newcomer)) {
            continue;
        }
        if (chosen == nullptr || goesBefore(holder, *chosen)) {
            chosen = &holder;
        }
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    return chosen->reservation;
}

std::optional<std::uint64_t> QUICNativeListenerCapacity::nextTakeoverTime(std::span<const Holder> holders,
                                                                          const Newcomer& newcomer) {
    std::optional<std::uint64_t> earliest;
    for (const auto& holder : holders) {
        if (!canBeTakenOver(holder)) {
            continue;
        }
        const auto at = takeoverTime(holder, newcomer);
        if (!earliest || at < *earliest) {
            earliest = at;
        }
    }
    return earliest;
}

}  // namespace kestrand
