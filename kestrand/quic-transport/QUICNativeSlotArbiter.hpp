#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/quic-transport/QUICNativeHandshakePool.hpp"
#include "kestrand/quic-transport/QUICNativeListenerCapacity.hpp"
#include "kestrand/quic-transport/QUICNativeSourceStanding.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Waiter.hpp"

namespace platform {
class QuicConnection;
}

namespace kestrand {

class QUICNativeConnection;

// The way of each connection through one direct listener: the attempt limiter before its handshake,
// the handshake pool during the handshake and while it waits for a slot, then one of the four slots
// (QUICNativeHandshakePool, QUICNativeListenerCapacity). Slots go to waiting connections best record
// first (QUICNativeSourceStanding), as slots come free or holders become ones they may take over;
// a taken-over holder is ended first and its slot handed on once its handling is over, so the four
// are never exceeded and the owner has settled the holder's accounting. Used on the listener's
// executor only.
class QUICNativeSlotArbiter : public std::enable_shared_from_this<QUICNativeSlotArbiter> {
public:
    // The listener owner's attempt limiter, by source address. Empty functions: every source may
    // try, and failures are not reported.
    struct Limiter {
        std::function<bool(const std::string&)> allows;
        std::function<void(const std::string&)> failed;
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
    std::shared_ptr<Ticket> admit(const std::shared_ptr<QUICNativeConnection>& connection,
                                  const std::shared_ptr<platform::QuicConnection>& transport);
    // Called in the connection's body, which runs once the handshake is done: returns once the
    // connection holds a slot; throws when it is given none in time or leaves the pool meanwhile.
    asio::awaitable<void> waitForSlot(std::shared_ptr<Ticket> ticket);
    bool holdsSlot(const Ticket& ticket) const;
    // A holder's admission made a step: a slot may have become takeable, or stopped being so.
    void admissionProgressed() { allocateSoon(); }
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
    enum class PoolExit { none, replaced, evicted, handshakeTimedOut, waitExpired };
    struct Slot {
        std::shared_ptr<Ticket> ticket;
        std::uint64_t ageBaseNanoseconds = 0;
        // The pool entry this slot was promised to while its holder ends.
        std::optional<std::uint64_t> promisedTo;
    };

    QUICNativeSlotArbiter(asio::any_io_executor executor, olvista::ProtocolClock clock, Limiter limiter);
    std::uint64_t now() const { return clock_.nowNanoseconds(); }
    QUICNativeHandshakePool::Standing standing() const;
    std::vector<QUICNativeListenerCapacity::Holder> holders(std::uint64_t now) const;
    // Hands free or takeable slots to the waiting connections, best record first, and arms the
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
    void armDeadline(const std::shared_ptr<Ticket>& ticket);
    void armWakeUp(std::optional<std::uint64_t> at);
    static asio::awaitable<void> sleepThen(std::weak_ptr<QUICNativeSlotArbiter> weak,
                                           olvista::ProtocolClock clock, std::uint64_t at,
                                           std::function<void(QUICNativeSlotArbiter&)> then);

    asio::any_io_executor executor_;
    olvista::ProtocolClock clock_;
    Limiter limiter_;
    QUICNativeListenerCapacity capacity_;
    QUICNativeHandshakePool pool_;
    QUICNativeSourceStanding standing_;
    // By pool entry, and by reservation.
    std::map<std::uint64_t, std::shared_ptr<Ticket>> pooled_;
    std::map<std::uint64_t, Slot> slots_;
    platform::Task<void> wakeUp_;
    std::optional<std::uint64_t> wakeUpAt_;
    bool allocationPosted_ = false;
    bool closed_ = false;
};

}  // namespace kestrand
