#include "kestrand/quic-transport/QUICNativeListenerCapacity.hpp"

#include <algorithm>
#include <tuple>

#include "olvista/core/TimeArithmetic.hpp"

namespace kestrand {

namespace {

using Holder = QUICNativeListenerCapacity::Holder;
using Admission = QUICNativeListenerCapacity::Admission;
using Capacity = QUICNativeListenerCapacity;

bool canBeTakenOver(const Holder& holder) {
    return !holder.isLeaving && holder.admission != Admission::underWay;
}

// What a holder's path buys it: time for a lost request to be sent again, after the client's probe
// timeout (about three round trips once its handshake is done) and half a round trip more.
std::chrono::nanoseconds graceOf(const Holder& holder) {
    return std::min(4 * holder.roundTrip + std::chrono::milliseconds(100), Capacity::maximumGrace);
}

// How long `holder` must have gone without an admission step before `newcomer` may take it over.
std::chrono::nanoseconds requiredAge(const Holder& holder, const Capacity::Newcomer& newcomer) {
    if (newcomer.rank < holder.rank) {
        return std::min(Capacity::stalledAge, graceOf(holder));
    }
    return std::max(newcomer.rank == holder.rank ? Capacity::stalledAge : Capacity::abandonedAge,
                    graceOf(holder));
}

// Which of two holders a newcomer takes over first: the one whose source stands worst, then the one
// that went longest without an admission step.
bool goesBefore(const Holder& a, const Holder& b) {
    if (a.rank != b.rank) {
        return a.rank > b.rank;
    }
    return std::tie(a.ageBaseNanoseconds, a.reservation) < std::tie(b.ageBaseNanoseconds, b.reservation);
}

std::uint64_t after(std::uint64_t base, std::chrono::nanoseconds age) {
    return olvista::TimeArithmetic::saturatingAdd(base, static_cast<std::uint64_t>(age.count()));
}

// When `newcomer` may take `holder` over, by age.
std::uint64_t takeoverTime(const Holder& holder, const Capacity::Newcomer& newcomer) {
    return after(holder.ageBaseNanoseconds, requiredAge(holder, newcomer));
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

std::optional<std::uint64_t> QUICNativeListenerCapacity::earliestTakeoverTime(
    std::span<const Holder> holders) {
    std::optional<std::uint64_t> earliest;
    for (const auto& holder : holders) {
        if (!canBeTakenOver(holder)) {
            continue;
        }
        const auto at = after(holder.ageBaseNanoseconds, std::min(stalledAge, graceOf(holder)));
        if (!earliest || at < *earliest) {
            earliest = at;
        }
    }
    return earliest;
}

}  // namespace kestrand
