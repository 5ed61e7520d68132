#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace kestrand {

// How many connections one direct listener serves at once, and which slot a newcomer may take over
// when all are held. Used on the listener's executor only.
//
// Four slots are cheap to hold for anyone who can send packets, so a slot is not kept by a
// connection that shows no sign of a client: while every slot is held, a newcomer whose address is
// proven (it came back with a Retry token) takes the slot of the connection that has gone longest
// without its admission being answered, once that is at least `stalledSlotTimeout` (a real client's
// handshake and admission take milliseconds; its deadlines are untouched while nobody waits). And a
// source address keeps no more than one stalled handshake: a newer attempt from it takes the slot of
// its connection whose handshake has been unfinished for `stalledHandshakeAge`. Younger ones are left
// alone, since the server finishes a handshake up to a round trip after its client does, and a
// client may well open a second connection in between.
class QUICNativeListenerCapacity {
public:
    static constexpr std::size_t maximumConnectionCount = 4;
    static constexpr std::chrono::nanoseconds stalledSlotTimeout = std::chrono::seconds(2);
    static constexpr std::chrono::nanoseconds stalledHandshakeAge = std::chrono::milliseconds(500);

    // What the listener knows of the connection in one slot.
    struct Holder {
        std::uint64_t reservation = 0;
        std::string sourceAddress;
        std::uint64_t reservedAtNanoseconds = 0;
        bool handshakeFinished = false;
        bool admissionAnswered = false;
    };

    // A fresh reservation while fewer than four are held; none otherwise.
    std::optional<std::uint64_t> reserve() {
        if (connections_.size() >= maximumConnectionCount) {
            return std::nullopt;
        }
        const auto reservation = ++next_;
        connections_.insert(reservation);
        return reservation;
    }
    // An identifier that is not held is ignored.
    void release(std::uint64_t reservation) { connections_.erase(reservation); }
    std::size_t reservedCount() const { return connections_.size(); }
    bool isFull() const { return connections_.size() >= maximumConnectionCount; }

    // Hands the slot of `reservation` to a new connection under a fresh reservation; the old holder's
    // later release is then ignored. None when `reservation` is not held.
    std::optional<std::uint64_t> transfer(std::uint64_t reservation) {
        if (connections_.erase(reservation) == 0) {
            return std::nullopt;
        }
        const auto fresh = ++next_;
        connections_.insert(fresh);
        return fresh;
    }

    // The slot a newcomer from `sourceAddress` (whose address is proven) takes over, given the
    // holders: its own source's connection whose handshake has been unfinished for
    // `stalledHandshakeAge`; otherwise, only while the listener is full and its source holds no
    // connection still waiting for its admission answer, the holder that has waited longest without
    // an answer, if that is `stalledSlotTimeout` or more. None: the newcomer reserves a free slot, or
    // is refused when there is none.
    static std::optional<std::uint64_t> slotToTakeOver(std::span<const Holder> holders,
                                                       const std::string& sourceAddress, bool full,
                                                       std::uint64_t nowNanoseconds) {
        const auto waited = [nowNanoseconds](const Holder& holder) {
            return nowNanoseconds > holder.reservedAtNanoseconds
                       ? nowNanoseconds - holder.reservedAtNanoseconds
                       : std::uint64_t{0};
        };
        for (const auto& holder : holders) {
            if (holder.sourceAddress == sourceAddress && !holder.handshakeFinished &&
                waited(holder) >= static_cast<std::uint64_t>(stalledHandshakeAge.count())) {
                return holder.reservation;
            }
        }
        if (!full) {
            return std::nullopt;
        }
        const Holder* stalled = nullptr;
        for (const auto& holder : holders) {
            if (holder.admissionAnswered) {
                continue;
            }
            if (holder.sourceAddress == sourceAddress) {
                return std::nullopt;  // one waiting connection per source; the service refuses a second
            }
            if (waited(holder) < static_cast<std::uint64_t>(stalledSlotTimeout.count())) {
                continue;
            }
            if (stalled == nullptr || holder.reservedAtNanoseconds < stalled->reservedAtNanoseconds) {
                stalled = &holder;
            }
        }
        if (stalled == nullptr) {
            return std::nullopt;
        }
        return stalled->reservation;
    }

private:
    std::set<std::uint64_t> connections_;
    std::uint64_t next_ = 0;
};

}  // namespace kestrand
