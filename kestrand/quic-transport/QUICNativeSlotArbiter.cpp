/*
 * Moves each connection through two stages. While its handshake runs it is pooled, keyed by pool
 * entry in pooled_, with a deadline in deadlines_; afterwards it holds one of the listener's
 * capacity slots, keyed by reservation in slots_. admit puts a ticket in the pool, and waitForSlot
 * suspends until allocate gives it a free slot or promises it one that a holder must give up.
 * connectionEnded releases or drops the ticket and settles its source's standing. One timer task
 * serves the earliest deadline, and another wakes allocation when a slot may next be taken over.
 */
#include "kestrand/quic-transport/QUICNativeSlotArbiter.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <limits>

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;
using Shown = QUICNativeHandshakePool::Shown;

}  // namespace

// Shared by the connection and the arbiter's maps, so flags set here, such as letGo, are seen by
// both.
struct QUICNativeSlotArbiter::Ticket {
    std::uint64_t entry = 0;
    std::shared_ptr<Peer> peer;
    std::string sourceAddress;
    QUICNativeSourceStanding::Scopes scopes;
    bool addressIsProven = false;
    bool admissionRecorded = false;
    // When it entered the pool.
    std::uint64_t admittedAt = 0;
    // The pool let go of it (it was pushed out, or its time there ran out): it is ending.
    bool letGo = false;
    // A newcomer took its place: it gave way, it wasted nothing.
    bool pushedOut = false;
    // reservation is set once it holds a slot; promisedSlot names a holder's slot it is to take
    // over.
    std::optional<std::uint64_t> reservation;
    std::optional<std::uint64_t> promisedSlot;
    // Set once its handshake is done and its body waits for a slot.
    std::shared_ptr<platform::Waiter<void>> slotGiven;
    // The key it was entered into deadlines_ with, kept so dropDeadline can erase that exact pair.
    std::optional<std::uint64_t> deadlineAt;
};

std::shared_ptr<QUICNativeSlotArbiter> QUICNativeSlotArbiter::make(asio::any_io_executor executor,
                                                                   olvista::ProtocolClock clock,
                                                                   Limiter limiter) {
    return std::shared_ptr<QUICNativeSlotArbiter>(
        new QUICNativeSlotArbiter(std::move(executor), std::move(clock), std::move(limiter)));
}

QUICNativeSlotArbiter::QUICNativeSlotArbiter(asio::any_io_executor executor, olvista::ProtocolClock clock,
                                             Limiter limiter)
    : executor_(std::move(executor)), clock_(std::move(clock)), limiter_(std::move(limiter)) {}

// Cancels the timer tasks. They hold only weak pointers, so they could not reach a destroyed
// arbiter anyway.
QUICNativeSlotArbiter::~QUICNativeSlotArbiter() {
    close();
}

// Tickets already pooled or holding slots are left as they are. Afterwards admit refuses, and
// allocate, armDeadline and the timer arming do nothing.
void QUICNativeSlotArbiter::close() {
    closed_ = true;
    wakeUp_.cancel();
    wakeUpAt_.reset();
    deadlineTimer_.cancel();
    deadlineTimerAt_.reset();
    deadlines_.clear();
}

std::shared_ptr<QUICNativeSlotArbiter::Ticket> QUICNativeSlotArbiter::admit(std::shared_ptr<Peer> peer) {
    if (closed_) {
        return nullptr;
    }
    auto ticket = std::make_shared<Ticket>();
    ticket->sourceAddress = peer->sourceAddress();
    ticket->scopes = QUICNativeSourceStanding::scopesOf(ticket->sourceAddress);
    ticket->addressIsProven = peer->addressIsProven();
    ticket->peer = std::move(peer);
    // Checked before the pool is asked, so a source the limiter refuses takes no place.
    if (limiter_.allows && !limiter_.allows(ticket->sourceAddress)) {
        return nullptr;
    }
    const auto at = now();
    QUICNativeHandshakePool::Waste waste;
    // Lets the pool read the held waste of any scope, as of the admission time.
    waste.held = [this, at](const std::string& key) { return standing_.heldWaste(key, at); };
    const auto admission =
        pool_.admit(ticket->sourceAddress, standing_.vouchFor(ticket->scopes, at),
                    QUICNativeHandshakePool::allowanceFor(ticket->peer->retryRoundTrip()), at, waste);
    if (!admission.admitted) {
        return nullptr;
    }
    ticket->entry = admission.admitted->identifier;
    ticket->admittedAt = at;
    pooled_[ticket->entry] = ticket;
    // The displaced ticket is ended as pushed out, so settleStanding records no waste for it.
    if (admission.pushedOut) {
        endPooled(admission.pushedOut->identifier, true);
    }
    armDeadline(*ticket);
    return ticket;
}

void QUICNativeSlotArbiter::progressed(const std::shared_ptr<Ticket>& ticket) {
    // Acts once per entry: only after the peer's request has arrived and while the pool does not
    // yet show it as in.
    if (closed_ || ticket->letGo || !ticket->peer->requestArrived()) {
        return;
    }
    const auto* entry = pool_.find(ticket->entry);
    if (entry == nullptr || entry->shown == Shown::requestIn) {
        return;
    }
    pool_.requestArrived(ticket->entry, now());
    // The entry's deadline is read again after the pool learns of the request.
    armDeadline(*ticket);
    // A ticket already waiting for a slot may now be givable, so allocation runs at once.
    if (ticket->slotGiven) {
        allocate();
    }
}

// Leaves the pool's entry alone; expireDeadlines removes it before calling. A ticket waiting for a
// slot has its wait failed with deadlineExceeded.
void QUICNativeSlotArbiter::endPooled(std::uint64_t entry, bool pushedOut) {
    const auto found = pooled_.find(entry);
    if (found == pooled_.end()) {
        return;
    }
    auto ticket = found->second;
    pooled_.erase(found);
    ticket->letGo = true;
    ticket->pushedOut = pushedOut;
    dropDeadline(*ticket);
    forgetPromise(*ticket);
    ticket->peer->end(Code::deadlineExceeded);
    if (ticket->slotGiven) {
        ticket->slotGiven->fail(transportErrorPointer(Code::deadlineExceeded));
    }
}

asio::awaitable<void> QUICNativeSlotArbiter::waitForSlot(std::shared_ptr<Ticket> ticket) {
    // Keeps the arbiter alive across the suspension.
    auto self = shared_from_this();
    const auto at = now();
    // The ticket must still be pooled and the pool must accept its handshake as finished;
    // otherwise the wait fails with cancelled.
    if (ticket->letGo || !pooled_.contains(ticket->entry) || !pool_.finishHandshake(ticket->entry, at)) {
        failWith(Code::cancelled);
    }
    if (ticket->peer->requestArrived()) {
        pool_.requestArrived(ticket->entry, at);
    }
    // From here allocate sees the ticket as waiting. give resumes this waiter, and endPooled fails
    // it.
    ticket->slotGiven = platform::Waiter<void>::make();
    armDeadline(*ticket);
    allocate();
    auto given = ticket->slotGiven;
    co_await given->wait();
}

bool QUICNativeSlotArbiter::holdsSlot(const Ticket& ticket) const {
    return ticket.reservation.has_value();
}

void QUICNativeSlotArbiter::admissionProgressed() {
    for (auto& [reservation, slot] : slots_) {
        auto& ticket = *slot.ticket;
        // Each holder's granted admission is recorded once, as marked by admissionRecorded.
        if (!ticket.admissionRecorded && ticket.peer->admission().granted) {
            recordAdmission(ticket);
        }
    }
    // Holders' progress feeds the takeover choice, so allocation is posted again.
    allocateSoon();
}

void QUICNativeSlotArbiter::connectionEnded(const std::shared_ptr<Ticket>& ticket, bool listenerEnding) {
    dropDeadline(*ticket);
    if (ticket->reservation) {
        releaseSlot(ticket, listenerEnding);
        return;
    }
    // The pool's entry is removed only if the ticket pooled under it is this one.
    if (const auto found = pooled_.find(ticket->entry); found != pooled_.end() && found->second == ticket) {
        pooled_.erase(found);
        pool_.remove(ticket->entry);
    }
    // Any slot promised to it stops being promised to it.
    forgetPromise(*ticket);
    settleStanding(*ticket, listenerEnding);
}

void QUICNativeSlotArbiter::settleStanding(Ticket& ticket, bool listenerEnding) {
    const auto admission = ticket.peer->admission();
    // A granted source has its admission recorded if not yet done, and no waste.
    if (admission.granted) {
        if (!ticket.admissionRecorded) {
            recordAdmission(ticket);
        }
        return;
    }
    // Its place was wasted only when it left of its own accord. A place it gave way with went to
    // the newcomer that needed it; a refusal of the host's own policy and the listener's end are
    // nothing its client did; and a source that never proved its address may be forged.
    if (listenerEnding || ticket.pushedOut || admission.refusedByHost || !ticket.addressIsProven) {
        return;
    }
    // Waste is the time since admission: admitted at 100 and ending at 250, it records 150. Every
    // scope is told, so the pool re-reads its cached waste.
    standing_.recordWaste(ticket.scopes, now(), now() - ticket.admittedAt);
    for (const auto& scope : ticket.scopes) {
        pool_.wasteChanged(scope);
    }
}

void QUICNativeSlotArbiter::recordAdmission(Ticket& ticket) {
    ticket.admissionRecorded = true;
    standing_.recordAdmission(ticket.sourceAddress, now());
    // scopes run widest first, so back() is the address itself.
    pool_.wasteChanged(ticket.scopes.back());
}

void QUICNativeSlotArbiter::forgetPromise(Ticket& ticket) {
    if (!ticket.promisedSlot) {
        return;
    }
    // Cleared only if the slot still names this entry, so a promise made to another entry is kept.
    if (auto slot = slots_.find(*ticket.promisedSlot);
        slot != slots_.end() && slot->second.promisedTo == ticket.entry) {
        slot->second.promisedTo.reset();
    }
    ticket.promisedSlot.reset();
}

std::vector<QUICNativeListenerCapacity::Holder> QUICNativeSlotArbiter::holders() const {
    std::vector<Capacity::Holder> result;
    result.reserve(slots_.size());
    for (const auto& [reservation, slot] : slots_) {
        const auto& peer = *slot.ticket->peer;
        const auto admission = peer.admission();
        Capacity::Holder holder;
        holder.reservation = reservation;
        holder.sourceAddress = slot.ticket->sourceAddress;
        holder.progress = admission.progress;
        holder.granted = admission.granted;
        // The later of when the slot was given and the last admission step; 0 stands in when no
        // step is known.
        holder.lastStepAt = std::max(slot.givenAt, admission.lastStepAt.value_or(0));
        // A holder whose slot is promised away, or whose peer is already ending, counts as
        // leaving.
        holder.isLeaving = slot.promisedTo.has_value() || peer.isEnding();
        holder.roundTrip = peer.roundTrip();
        result.push_back(std::move(holder));
    }
    return result;
}

void QUICNativeSlotArbiter::allocateSoon() {
    // At most one allocation is posted at a time. The flag is cleared before allocate runs, so a
    // later change can post again.
    if (allocationPosted_ || closed_) {
        return;
    }
    allocationPosted_ = true;
    // The weak pointer lets the posted call skip an arbiter that no longer exists.
    asio::post(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->allocationPosted_ = false;
            self->allocate();
        }
    });
}

void QUICNativeSlotArbiter::allocate() {
    if (closed_) {
        return;
    }
    const auto waiting = pool_.waitingForSlots();
    if (waiting.empty()) {
        // Nothing waits, so any pending wake-up is cancelled.
        armWakeUp(std::nullopt);
        return;
    }
    const auto at = now();
    auto current = holders();
    std::optional<std::uint64_t> wakeUpAt;
    for (const auto* entry : waiting) {
        const auto found = pooled_.find(entry->identifier);
        if (found == pooled_.end()) {
            continue;
        }
        const auto ticket = found->second;
        // One already ending takes no slot, nor ends a holder for one.
        if (!ticket->slotGiven || ticket->promisedSlot || ticket->letGo || ticket->peer->isEnding()) {
            continue;
        }
        // The session service answers one request of a source at a time; this one waits until the
        // one before is answered (at once: its request is in too).
        if (Capacity::awaitsAnswer(current, ticket->sourceAddress)) {
            continue;
        }
        // A free slot is given outright. Otherwise a holder's slot is promised and its peer ended.
        // Otherwise the earliest takeover time is kept and the loop stops, leaving later entries
        // for the wake-up.
        if (const auto reservation = capacity_.reserve()) {
            give(*reservation, ticket);
        } else if (const auto taken = Capacity::slotToTakeOver(current, at)) {
            promise(*taken, ticket);
        } else {
            wakeUpAt = Capacity::earliestTakeoverTime(current);
            break;
        }
        // Each give or promise changes the holders, so the snapshot is taken again.
        current = holders();
    }
    // nullopt when no entry was blocked, which cancels the wake-up.
    armWakeUp(wakeUpAt);
}

void QUICNativeSlotArbiter::give(std::uint64_t reservation, const std::shared_ptr<Ticket>& ticket) {
    // It leaves the pool and drops its deadline, since a slot holder has neither.
    pooled_.erase(ticket->entry);
    pool_.remove(ticket->entry);
    dropDeadline(*ticket);
    ticket->promisedSlot.reset();
    ticket->reservation = reservation;
    slots_[reservation] = Slot{ticket, now(), std::nullopt};
    // The waiter is resumed last, after the slot is recorded.
    ticket->slotGiven->resume();
}

void QUICNativeSlotArbiter::promise(std::uint64_t reservation, const std::shared_ptr<Ticket>& ticket) {
    auto& slot = slots_.at(reservation);
    slot.promisedTo = ticket->entry;
    ticket->promisedSlot = reservation;
    // The slot passes only when this holder's connectionEnded reaches releaseSlot. The taker stays
    // pooled until then.
    slot.ticket->peer->end(Code::deadlineExceeded);
}

void QUICNativeSlotArbiter::releaseSlot(const std::shared_ptr<Ticket>& ticket, bool listenerEnding) {
    const auto found = slots_.find(*ticket->reservation);
    if (found == slots_.end()) {
        return;
    }
    const auto reservation = found->first;
    const auto slot = std::move(found->second);
    slots_.erase(found);
    // Standing is settled before the slot passes on.
    settleStanding(*ticket, listenerEnding);
    if (slot.promisedTo) {
        const auto taker = pooled_.find(*slot.promisedTo);
        // The taker must still be pooled, promised this very reservation and not let go.
        // Otherwise, or if transfer yields nothing, the slot is released.
        if (taker != pooled_.end() && taker->second->promisedSlot == reservation && !taker->second->letGo) {
            const auto next = taker->second;
            if (const auto fresh = capacity_.transfer(reservation)) {
                give(*fresh, next);
                allocateSoon();
                return;
            }
        }
    }
    capacity_.release(reservation);
    allocateSoon();
}

void QUICNativeSlotArbiter::armDeadline(Ticket& ticket) {
    dropDeadline(ticket);
    const auto* entry = pool_.find(ticket.entry);
    if (entry == nullptr || closed_) {
        return;
    }
    // deadlines_ is ordered by time and then by entry, so its first pair is the earliest.
    ticket.deadlineAt = entry->deadline();
    deadlines_.emplace(*ticket.deadlineAt, ticket.entry);
    armDeadlineTimer();
}

void QUICNativeSlotArbiter::dropDeadline(Ticket& ticket) {
    if (ticket.deadlineAt) {
        deadlines_.erase({*ticket.deadlineAt, ticket.entry});
        ticket.deadlineAt.reset();
    }
}

void QUICNativeSlotArbiter::armDeadlineTimer() {
    if (deadlines_.empty() || closed_) {
        return;
    }
    const auto earliest = deadlines_.begin()->first;
    // A timer that fires no later will find the earliest due, or arm itself again.
    if (deadlineTimerAt_ && *deadlineTimerAt_ <= earliest) {
        return;
    }
    // Replaced by a timer at the earlier time. A dropped deadline keeps its timer, which then
    // finds nothing due and arms again.
    deadlineTimer_.cancel();
    deadlineTimerAt_ = earliest;
    deadlineTimer_ = platform::Task<void>::start(
        executor_, sleepThen(weak_from_this(), clock_, earliest, [](QUICNativeSlotArbiter& self) {
            self.deadlineTimerAt_.reset();
            self.expireDeadlines();
        }));
}

void QUICNativeSlotArbiter::expireDeadlines() {
    const auto at = now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= at) {
        const auto entry = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        const auto found = pooled_.find(entry);
        if (found == pooled_.end()) {
            continue;
        }
        // Cleared first so that endPooled's dropDeadline does not erase it a second time. The
        // entry is removed from the pool before it is ended.
        found->second->deadlineAt.reset();
        pool_.remove(entry);
        endPooled(entry, false);
    }
    // Arms the timer for the next deadline that is not yet due.
    armDeadlineTimer();
}

void QUICNativeSlotArbiter::armWakeUp(std::optional<std::uint64_t> at) {
    // An unchanged time keeps the task already running.
    if (at == wakeUpAt_) {
        return;
    }
    wakeUp_.cancel();
    wakeUpAt_ = at;
    if (!at || closed_) {
        return;
    }
    wakeUp_ = platform::Task<void>::start(
        executor_, sleepThen(weak_from_this(), clock_, *at, [](QUICNativeSlotArbiter& self) {
            self.wakeUpAt_.reset();
            self.allocate();
        }));
}

asio::awaitable<void> QUICNativeSlotArbiter::sleepThen(std::weak_ptr<QUICNativeSlotArbiter> weak,
                                                       olvista::ProtocolClock clock, std::uint64_t at,
                                                       std::function<void(QUICNativeSlotArbiter&)> then) {
    const auto start = clock.nowNanoseconds();
    if (at > start) {
        // at is in the clock's nanoseconds, and the span is capped to fit the signed count of
        // std::chrono::nanoseconds. A time already past runs then without sleeping.
        const auto span = std::min<std::uint64_t>(at - start, std::numeric_limits<std::int64_t>::max());
        co_await clock.sleep(std::chrono::nanoseconds(static_cast<std::int64_t>(span)));
    }
    // Runs only while the arbiter still exists.
    if (auto self = weak.lock()) {
        then(*self);
    }
}

}  // namespace kestrand
