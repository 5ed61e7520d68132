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

// The way of each connection through one direct listener: the attempt limiter's door before its
// handshake, the handshake pool from its handshake until its admission request is in and a slot is
// free, then one of the four slots (QUICNativeHandshakePool, QUICNativeListenerCapacity). Slots go
// to the connections whose request is in, first come first served, one unanswered request of a
// source at a time; a taken-over holder is ended first and its slot handed on once its handling is
// over, so the four are never exceeded and the owner has settled the holder's accounting.
//
// The attempt limiter counts what the session service tells it (requests it turned away and the
// like); nothing that happens here is told to it, since the address may be shared: a handshake that
// stalls behind a home router says nothing about the owner behind it. What happens here is counted
// instead as the waste of the address and its networks (QUICNativeSourceStanding), which costs them
// their share of the pool and nothing else: a connection that leaves of its own accord without a
// session wasted the place it held; one that gave way to a newcomer wasted nothing.
class QUICNativeSlotArbiter : public std::enable_shared_from_this<QUICNativeSlotArbiter> {
public:
    using Capacity = QUICNativeListenerCapacity;

    // The listener owner's attempt limiter, by source address: whether a source may begin a
    // handshake at all. Empty: every source may.
    struct Limiter {
        std::function<bool(const std::string&)> allows;
    };

    // What the arbiter needs of one connection: the listener's connections answer from their QUIC
    // transport and their admission.
    class Peer {
    public:
        struct AdmissionState {
            Capacity::HolderProgress progress = Capacity::HolderProgress::awaitingRequest;
            // A session was granted to it.
            bool granted = false;
            // When it made its last admission step (request read, answer sent).
            std::optional<std::uint64_t> lastStepAt;
            // It was refused by the host's own policy: no fault of its client.
            bool refusedByHost = false;
        };
        virtual ~Peer() = default;
        // The remote address as text, "unknown" when there is none.
        virtual std::string sourceAddress() const = 0;
        // Its client came back with a Retry token: what it wastes is its address's, not a forger's.
        virtual bool addressIsProven() const = 0;
        // How long its client took to come back after the Retry, when there was one.
        virtual std::optional<std::chrono::nanoseconds> retryRoundTrip() const = 0;
        // Its admission request has arrived in full (what the session service reads at once when
        // it gets a slot); a client sends it together with the end of its handshake.
        virtual bool requestArrived() const = 0;
        virtual std::chrono::nanoseconds roundTrip() const = 0;
        virtual AdmissionState admission() const = 0;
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
    // refused or the pool has no place for it: it is then to be turned away unstarted.
    std::shared_ptr<Ticket> admit(std::shared_ptr<Peer> peer);
    // Its client sent something that moved it on (its request may be in). Cheap; call it as often
    // as the transport reports.
    void progressed(const std::shared_ptr<Ticket>& ticket);
    // Called in the connection's body, which runs once the handshake is done: returns once the
    // connection holds a slot; throws when it is given none in time or leaves the pool meanwhile.
    asio::awaitable<void> waitForSlot(std::shared_ptr<Ticket> ticket);
    bool holdsSlot(const Ticket& ticket) const;
    // A holder's admission made a step: a slot may have become takeable, or a source answered.
    void admissionProgressed();
    // After the connection's start has ended (and, when it held a slot, its end was reported):
    // frees what it held and counts the waste of a connection that left without a session.
    // `listenerEnding`: it ended because the listener did, which counts against nobody.
    void connectionEnded(const std::shared_ptr<Ticket>& ticket, bool listenerEnding);
    // The listener's run is over: no more timers.
    void close();

    std::size_t pooledCount() const { return pool_.size(); }
    std::size_t slotCount() const { return slots_.size(); }
    const QUICNativeSourceStanding& standing() const { return standing_; }

private:
    struct Slot {
        std::shared_ptr<Ticket> ticket;
        std::uint64_t givenAt = 0;
        // The pool entry this slot was promised to while its holder ends.
        std::optional<std::uint64_t> promisedTo;
    };

    QUICNativeSlotArbiter(asio::any_io_executor executor, olvista::ProtocolClock clock, Limiter limiter);
    std::uint64_t now() const { return clock_.nowNanoseconds(); }
    std::vector<Capacity::Holder> holders() const;
    // Hands free or takeable slots to the connections waiting with their request in, first come
    // first served, and arms the wake-up for the next holder that becomes takeable.
    void allocate();
    void allocateSoon();
    void give(std::uint64_t reservation, const std::shared_ptr<Ticket>& ticket);
    void promise(std::uint64_t reservation, const std::shared_ptr<Ticket>& ticket);
    void releaseSlot(const std::shared_ptr<Ticket>& ticket, bool listenerEnding);
    // Ends a pooled connection the pool has already let go of: `pushedOut` when a newcomer took its
    // place, else because its time there ran out.
    void endPooled(std::uint64_t entry, bool pushedOut);
    void forgetPromise(Ticket& ticket);
    // What a connection that ended leaves its source's standing: a paired client's admission, or the
    // time it held a place without a session to show for it. For the standing and for the pool's
    // weighing.
    void settleStanding(Ticket& ticket, bool listenerEnding);
    void recordAdmission(Ticket& ticket);
    // Every pooled connection has a deadline (QUICNativeHandshakePool::Entry::deadline), and one
    // timer serves them all.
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
