#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace kestrand {

// How many connections one direct listener serves at once, and which holder a connection waiting
// for a slot may take one from. Used on the listener's executor only.
//
// A slot goes only to a connection whose admission request has arrived in full (the listener's
// QUICNativeHandshakePool holds the others), so every holder is a client at work: its request is
// read and answered at once, and a holder whose session was granted, or whose request is being
// answered, keeps its slot (the session's own deadlines end it if it stops). Only a holder that was
// answered without a session (an identity, a refusal) may be taken over, once its answer has had
// `answerGrace` to reach its client and be sent again once if lost, or less: three of its round
// trips and a little more. A
// connection waits longer for a slot than that (QUICNativeHandshakePool::slotWaitLimit), so the one
// first in line sees a slot come free unless every holder has a session.
class QUICNativeListenerCapacity {
public:
    static constexpr std::size_t maximumConnectionCount = 4;
    // Three round trips of the slowest path served (800 ms) and a little more.
    static constexpr std::chrono::nanoseconds answerGrace = std::chrono::milliseconds(2'500);

    // How far a holder's admission has come.
    enum class HolderProgress {
        awaitingRequest,      // its request not yet read
        underWay,             // request read, answered with a session, or its session runs
        endedWithoutSession,  // answered without a session (an identity, a refusal)
    };
    // What the listener knows of the connection in one slot.
    struct Holder {
        std::uint64_t reservation = 0;
        std::string sourceAddress;
        HolderProgress progress = HolderProgress::awaitingRequest;
        // Whether a session was granted to it.
        bool granted = false;
        // When it took its slot or made its last admission step.
        std::uint64_t lastStepAt = 0;
        // Ending already, or promised to a waiting connection: its slot is spoken for.
        bool isLeaving = false;
        // Its path's round-trip time as its connection measured it.
        std::chrono::nanoseconds roundTrip{0};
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

    // When `holder` may be taken over; none when it may not be.
    static std::optional<std::uint64_t> takeoverTime(const Holder& holder);
    // The holder to take a slot from at `now`: the one answered longest ago among those that may be
    // taken over by then. None when there is none.
    static std::optional<std::uint64_t> slotToTakeOver(std::span<const Holder> holders, std::uint64_t now);
    // The earliest time at which some holder may be taken over; none when no holder ever may.
    static std::optional<std::uint64_t> earliestTakeoverTime(std::span<const Holder> holders);
    // Whether a holder from `address` is still waiting for its answer: the session service answers
    // one request of a source at a time, so another connection from it waits for a slot meanwhile.
    static bool awaitsAnswer(std::span<const Holder> holders, const std::string& address);

private:
    std::set<std::uint64_t> connections_;
    std::uint64_t next_ = 0;
};

}  // namespace kestrand
