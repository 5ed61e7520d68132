#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "kestrand/quic-transport/QUICNativeSourceStanding.hpp"

namespace kestrand {

// How many connections one direct listener serves at once, and which slot a newcomer whose
// handshake is done may take over. Used on the listener's executor only.
//
// Only a connection whose handshake is done holds a slot (handshakes wait in the listener's
// QUICNativeHandshakePool). Four slots are cheap to hold for anyone with a few addresses, so a slot
// is kept only by a connection that shows it is a client: one whose admission is under way (its
// request was read in full, or its session was granted) is never taken over, whatever its age;
// the first-stream and session deadlines end it if it stops. Any other holder (no complete admission
// request yet, or answered without a session) may be taken over once its age, counted from when it
// took the slot or from its last admission step, reaches what the newcomer's standing
// (QUICNativeSourceStanding::rank) allows: for a newcomer that stands better, the holder's grace or
// `stalledAge` if shorter; for one that stands as well, `stalledAge` or that grace if longer; for
// one that stands worse, `abandonedAge` or that grace. A real client's request arrives with the end of its
// handshake, and its grace covers a request sent again after a loss on a long path (four of its round trips),
// so neither age touches it; and since every taken-over holder is a failure of its source, attackers that
// keep coming rank behind a client that behaves. A newer attempt from a holder's own address that has not yet
// sent its request takes that slot over at once but inherits its age: a same-address replacement never renews
// an age.
class QUICNativeListenerCapacity {
public:
    using Rank = QUICNativeSourceStanding::Rank;

    static constexpr std::size_t maximumConnectionCount = 4;
    static constexpr std::chrono::nanoseconds stalledAge = std::chrono::milliseconds(500);
    static constexpr std::chrono::nanoseconds abandonedAge = std::chrono::seconds(2);
    // The most a holder's round trips buy it, so that a client faking a long path holds its slot
    // for a few seconds at most.
    static constexpr std::chrono::nanoseconds maximumGrace = std::chrono::seconds(4);

    // How far a holder's admission has come.
    enum class Admission {
        awaitingRequest,      // no complete admission request yet
        underWay,             // request read in full, answered with a session, or its session runs
        endedWithoutSession,  // answered without a session (an identity, a refusal)
    };
    // What the listener knows of the connection in one slot.
    struct Holder {
        std::uint64_t reservation = 0;
        std::string sourceAddress;
        // Where its source stands: lower is better.
        Rank rank;
        // When it took its slot or made its last admission step.
        std::uint64_t ageBaseNanoseconds = 0;
        Admission admission = Admission::awaitingRequest;
        // Ending already, or promised to another newcomer: its slot is spoken for.
        bool isLeaving = false;
        // Its path's round-trip time as its handshake measured it.
        std::chrono::nanoseconds roundTrip{0};
    };
    struct Newcomer {
        std::string sourceAddress;
        Rank rank;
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

    // The slot `newcomer` takes over: the holder from its own address still awaiting its request,
    // whatever the room left; otherwise, only while every slot is held, the holder it may take over
    // whose source stands worst (then the oldest age). None: the newcomer takes a free slot, or
    // waits.
    static std::optional<std::uint64_t> slotToTakeOver(std::span<const Holder> holders,
                                                       const Newcomer& newcomer, bool full,
                                                       std::uint64_t nowNanoseconds);
    // The earliest time at which some holder becomes one `newcomer` may take over (by age); none
    // when no holder ever will by age alone.
    static std::optional<std::uint64_t> nextTakeoverTime(std::span<const Holder> holders,
                                                         const Newcomer& newcomer);
    // The earliest time at which any newcomer at all could take some holder over; none when none
    // ever could by age alone.
    static std::optional<std::uint64_t> earliestTakeoverTime(std::span<const Holder> holders);

private:
    std::set<std::uint64_t> connections_;
    std::uint64_t next_ = 0;
};

}  // namespace kestrand
