#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrand/quic-transport/QUICNativeHandshakePool.hpp"
#include "kestrand/quic-transport/QUICNativeListenerCapacity.hpp"
#include "kestrand/quic-transport/QUICNativeSourceStanding.hpp"
#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

// The way of each connection through one direct listener: the attempt limiter before its handshake,
// the handshake pool during the handshake and while it waits for a slot, then one of the four slots
// (QUICNativeHandshakePool, QUICNativeListenerCapacity). Slots go to waiting connections best
// standing first (QUICNativeSourceStanding), as slots come free or holders become ones they may
// take over; a taken-over holder is ended first and its slot handed on once its handling is over,
// so the four are never exceeded and the owner has settled the holder's accounting.
//
// What counts against a source: a handshake it let time out, gave up before it finished, or had
// replaced by a newer attempt of its own address before it finished; a slot it held and lost
// without a session. Not: a finished handshake replaced by a newer attempt (its client started
// over), one pushed out of the full pool (that counts against its networks), a wait for a slot that
// ran out. Used on the listener's executor only.
class QUICNativeSlotArbiter : public std::enable_shared_from_this<QUICNativeSlotArbiter> {
public:
    using Capacity = QUICNativeListenerCapacity;

    // The listener owner's attempt limiter, by source address. Empty functions: every source may
    // try, and failures are not reported.
    struct Limiter {
        std::function<bool(const std::string&)> allows;
        std::function<void(const std::string&)> failed;
    };

    // What the arbiter needs of one connection: the listener's connections answer from their QUIC
    // transport and their admission.
    class Peer {
    public:
        struct Admission {
            Capacity::Admission stage = Capacity::Admission::awaitingRequest;
            // A session was granted to it.
            bool granted = false;
            // When it made its last admission step (request read, answer sent).
            std::optional<std::uint64_t> lastStepAt;
        };
        virtual ~Peer() = default;
        // The remote address as text, "unknown" when there is none.
        virtual std::string sourceAddress() const = 0;
        // Its client came back with a Retry token: failures can be laid at its address's door.
        virtual bool addressIsProven() const = 0;
        // Packets taken in from its client so far.
        virtual std::uint64_t packetsReceived() const = 0;
        // Its client began its admission request (as a client does as soon as its handshake is done).
        virtual bool sentRequest() const = 0;
        virtual std::chrono::nanoseconds roundTrip() const = 0;
        virtual Admission admission() const = 0;
        // It is ending already (or gone).
        virtual bool isEnding() const = 0;
        virtual void end(QUICNativeTransportError::Code code) = 0;
    };
    // One connection's passage.
    struct Ticket;

    static std::shared_ptr<QUICNativeSlotArbiter> make(asio::any_io_executor executor,
                                                       olvista::ProtocolClock clock, Limiter limiter);
    ~QUICNativeSlotArbiter();

    // Takes a connection that has not begun its handshake into the pool; none when its source is
    // refused or the pool has no room for it: it is then to be left unstarted. A refused source
    // whose address is proven has the refusal counted against it, so one that keeps knocking stays
    // refused.
    std::shared_ptr<Ticket> admit(std::shared_ptr<Peer> peer);
    // Called in the connection's body, which runs once the handshake is done: returns once the
    // connection holds a slot; throws when it is given none in time or leaves the pool meanwhile.
    asio::awaitable<void> waitForSlot(std::shared_ptr<Ticket> ticket);
    bool holdsSlot(const Ticket& ticket) const;
    // A holder's admission made a step: a slot may have become takeable, or stopped being so.
    void admissionProgressed();
    // After the connection's start has ended (and, when it held a slot, its end was reported):
    // frees what it held and counts what it failed. `listenerEnding`: it ended because the
    // listener did, which counts against nobody.
    void connectionEnded(const std::shared_ptr<Ticket>& ticket, bool listenerEnding);
    // The listener's run is over: no more timers.
    void close();

    std::size_t pooledCount() const { return pool_.size(); }
    std::size_t slotCount() const { return slots_.size(); }

private:
    // Why a connection left the pool without a slot, when the arbiter decided it.
    enum class PoolExit { none, replaced, superseded, evicted, handshakeTimedOut, waitExpired };
    struct Slot {
        std::shared_ptr<Ticket> ticket;
        std::uint64_t ageBaseNanoseconds = 0;
        // The pool entry this slot was promised to while its holder ends.
        std::optional<std::uint64_t> promisedTo;
    };

    QUICNativeSlotArbiter(asio::any_io_executor executor, olvista::ProtocolClock clock, Limiter limiter);
    std::uint64_t now() const { return clock_.nowNanoseconds(); }
    QUICNativeHandshakePool::Standing standingAt(std::uint64_t at) const;
    std::vector<Capacity::Holder> holders(std::uint64_t at) const;
    // Tells the pool which of its clients waiting for a slot were heard from since the last look.
    void noteWhoWasHeard(std::uint64_t at);
    // Hands free or takeable slots to the waiting connections, best standing first, and arms the
    // wake-up for the next holder that becomes takeable.
    void allocate();
    void allocateSoon();
    void give(std::uint64_t reservation, const std::shared_ptr<Ticket>& ticket, std::uint64_t ageBase);
    void promise(std::uint64_t reservation, const std::shared_ptr<Ticket>& ticket);
    void releaseSlot(const std::shared_ptr<Ticket>& ticket);
    // Ends a pooled connection the pool has already let go of.
    void endPooled(std::uint64_t entry, PoolExit exit);
    void forgetPromise(Ticket& ticket);
    void recordFailure(const Ticket& ticket);
    // Every pooled connection has a deadline (QUICNativeHandshakePool::deadlineOf), and one timer
    // serves them all.
    void armDeadline(Ticket& ticket);
    void dropDeadline(Ticket& ticket);
    void armDeadlineTimer();
    void expireDeadlines();
    void armWakeUp(std::optional<std::uint64_t> at);
    static asio::awaitable<void> sleepThen(std::weak_ptr<QUICNativeSlotArbiter> weak,
                                           olvista::ProtocolClock clock, std::uint64_t at,
                                           std::function<void(QUICNativeSlotArbiter&)> then);

    asio::any_io_executor executor_;
    olvista::ProtocolClock clock_;
    Limiter limiter_;
    Capacity capacity_;
    QUICNativeHandshakePool pool_;
    QUICNativeSourceStanding standing_;
    // By pool entry, and by reservation.
    std::unordered_map<std::uint64_t, std::shared_ptr<Ticket>> pooled_;
    std::map<std::uint64_t, Slot> slots_;
    // Pool entries by their deadline.
    std::set<std::pair<std::uint64_t, std::uint64_t>> deadlines_;
    platform::Task<void> deadlineTimer_;
    std::optional<std::uint64_t> deadlineTimerAt_;
    platform::Task<void> wakeUp_;
    std::optional<std::uint64_t> wakeUpAt_;
    bool allocationPosted_ = false;
    bool closed_ = false;
};

}  // namespace kestrand
