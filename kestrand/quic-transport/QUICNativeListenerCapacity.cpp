#include "kestrand/quic-transport/QUICNativeListenerCapacity.hpp"

#include <algorithm>
#include <tuple>

#include "olvista/core/TimeArithmetic.hpp"

namespace kestrand {

namespace {

using Holder = QUICNativeListenerCapacity::Holder;
using HolderProgress = QUICNativeListenerCapacity::HolderProgress;
using Capacity = QUICNativeListenerCapacity;

// Room for the answer to reach its client, and for one loss on the way: the connection's probe
// timeout, which early in a connection (few round-trip samples, their variation still large) is
// about three round trips and the peer's acknowledgement delay, and a little more; however long the
// round trip it claims, no more than the slowest path served needs.
std::chrono::nanoseconds graceOf(const Holder& holder) {
    return std::min(3 * holder.roundTrip + std::chrono::milliseconds(50), Capacity::answerGrace);
}

}  // namespace

std::optional<std::uint64_t> QUICNativeListenerCapacity::takeoverTime(const Holder& holder) {
    if (holder.isLeaving || holder.progress != HolderProgress::endedWithoutSession) {
        return std::nullopt;
    }
    return olvista::TimeArithmetic::saturatingAdd(holder.lastStepAt,
                                                  static_cast<std::uint64_t>(graceOf(holder).count()));
}

std::optional<std::uint64_t> QUICNativeListenerCapacity::slotToTakeOver(std::span<const Holder> holders,
                                                                        std::uint64_t now) {
    const Holder* chosen = nullptr;
    for (const auto& holder : holders) {
        const auto at = takeoverTime(holder);
        if (!at || *at > now) {
            continue;
        }
        if (chosen == nullptr || std::tie(holder.lastStepAt, holder.reservation) <
                                     std::tie(chosen->lastStepAt, chosen->reservation)) {
            chosen = &holder;
        }
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    return chosen->reservation;
}

std::optional<std::uint64_t> QUICNativeListenerCapacity::earliestTakeoverTime(
    std::span<const Holder> holders) {
    std::optional<std::uint64_t> earliest;
    for (const auto& holder : holders) {
        const auto at = takeoverTime(holder);
        if (at && (!earliest || *at < *earliest)) {
            earliest = at;
        }
    }
    return earliest;
}

bool QUICNativeListenerCapacity::awaitsAnswer(std::span<const Holder> holders, const std::string& address) {
    return std::any_of(holders.begin(), holders.end(), [&](const Holder& holder) {
        return holder.sourceAddress == address && !holder.isLeaving && !holder.granted &&
               holder.progress != HolderProgress::endedWithoutSession;
    });
}

}  // namespace kestrand
