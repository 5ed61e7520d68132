#include "kestrand/quic-transport/QUICNativeSlotArbiter.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <limits>

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;

}  // namespace

struct QUICNativeSlotArbiter::Ticket {
    std::uint64_t entry = 0;
    std::shared_ptr<Peer> peer;
    std::string sourceAddress;
    QUICNativeSourceStanding::Scopes scopes;
    bool addressIsProven = false;
    bool handshakeFinished = false;
    bool admissionRecorded = false;
    // Its packets as the pool last heard of them.
    std::uint64_t packetsSeen = 0;
    PoolExit exit = PoolExit::none;
    std::optional<std::uint64_t> reservation;
    std::optional<std::uint64_t> promisedSlot;
    std::shared_ptr<platform::Waiter<void>> slotGiven;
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

QUICNativeSlotArbiter::~QUICNativeSlotArbiter() {
    close();
}

void QUICNativeSlotArbiter::close() {
    closed_ = true;
    wakeUp_.cancel();
    wakeUpAt_.reset();
    deadlineTimer_.cancel();
    deadlineTimerAt_.reset();
    deadlines_.clear();
}

QUICNativeHandshakePool::Standing QUICNativeSlotArbiter::standingAt(std::uint64_t at) const {
    return
        [this, at](const QUICNativeHandshakePool::Entry& entry) { return standing_.rank(entry.scopes, at); };
}

std::shared_ptr<QUICNativeSlotArbiter::Ticket> QUICNativeSlotArbiter::admit(std::shared_ptr<Peer> peer) {
    if (closed_) {
        return nullptr;
    }
    auto ticket = std::make_shared<Ticket>();
    ticket->sourceAddress = peer->sourceAddress();
    ticket->scopes = QUICNativeSourceStanding::scopesOf(ticket->sourceAddress);
    ticket->addressIsProven = peer->addressIsProven();
    ticket->packetsSeen = peer->packetsReceived();
    ticket->peer = std::move(peer);
    if (limiter_.allows && !limiter_.allows(ticket->sourceAddress)) {
        if (ticket->addressIsProven && limiter_.failed) {
            limiter_.failed(ticket->sourceAddress);
        }
        return nullptr;
    }
    const auto at = now();
    const QUICNativeHandshakePool::Hearing hearing =
        [this](const QUICNativeHandshakePool::Entry& entry) -> std::optional<QUICNativeHandshakePool::Heard> {
        const auto found = pooled_.find(entry.identifier);
        if (found == pooled_.end()) {
            return std::nullopt;
        }
        auto& ticket = *found->second;
        const auto packets = ticket.peer->packetsReceived();
        if (packets == ticket.packetsSeen) {
            return std::nullopt;
        }
        ticket.packetsSeen = packets;
        return QUICNativeHandshakePool::Heard{ticket.peer->sentRequest()};
    };
    const auto admission = pool_.admit(ticket->sourceAddress, at, standingAt(at), hearing);
    if (!admission.admitted) {
        return nullptr;
    }
    ticket->entry = admission.admitted->identifier;
    pooled_[ticket->entry] = ticket;
    if (admission.replaced) {
        endPooled(admission.replaced->identifier,
                  admission.replaced->finishedAt ? PoolExit::superseded : PoolExit::replaced);
    }
    if (admission.evicted) {
        if (const auto found = pooled_.find(admission.evicted->identifier);
            found != pooled_.end() && found->second->addressIsProven) {
            standing_.recordPushedOut(admission.evicted->scopes, at);
        }
        endPooled(admission.evicted->identifier, PoolExit::evicted);
    }
    armDeadline(*ticket);
    return ticket;
}

void QUICNativeSlotArbiter::noteWhoWasHeard(std::uint64_t at) {
    for (const auto& [entry, ticket] : pooled_) {
        if (!ticket->handshakeFinished) {
            continue;
        }
        const auto packets = ticket->peer->packetsReceived();
        if (packets != ticket->packetsSeen) {
            ticket->packetsSeen = packets;
            pool_.heardFrom(entry, at, ticket->peer->sentRequest());
        }
    }
}

void QUICNativeSlotArbiter::endPooled(std::uint64_t entry, PoolExit exit) {
    const auto found = pooled_.find(entry);
    if (found == pooled_.end()) {
        return;
    }
    auto ticket = found->second;
    pooled_.erase(found);
    ticket->exit = exit;
    dropDeadline(*ticket);
    forgetPromise(*ticket);
    const bool startedOver = exit == PoolExit::replaced || exit == PoolExit::superseded;
    ticket->peer->end(startedOver ? Code::cancelled : Code::deadlineExceeded);
    if (ticket->slotGiven) {
        ticket->slotGiven->fail(transportErrorPointer(Code::deadlineExceeded));
    }
}

asio::awaitable<void> QUICNativeSlotArbiter::waitForSlot(std::shared_ptr<Ticket> ticket) {
    auto self = shared_from_this();
    const auto at = now();
    if (ticket->exit != PoolExit::none || !pooled_.contains(ticket->entry) ||
        !pool_.finishHandshake(ticket->entry, at)) {
        failWith(Code::cancelled);
    }
    ticket->handshakeFinished = true;
    ticket->packetsSeen = ticket->peer->packetsReceived();
    pool_.heardFrom(ticket->entry, at, ticket->peer->sentRequest());
    ticket->slotGiven = platform::Waiter<void>::make();
    armDeadline(*ticket);
    if (!capacity_.isFull()) {
        allocate();
    } else {
        // Those waiting already were given what they could have, and the wake-up is armed for the
        // first of them; only this one may change that.
        const Capacity::Newcomer newcomer{ticket->sourceAddress, standing_.rank(ticket->scopes, at)};
        const auto current = holders(at);
        if (Capacity::slotToTakeOver(current, newcomer, true, at)) {
            allocate();
        } else if (const auto time = Capacity::nextTakeoverTime(current, newcomer);
                   time && (!wakeUpAt_ || *time < *wakeUpAt_)) {
            armWakeUp(time);
        }
    }
    auto given = ticket->slotGiven;
    co_await given->wait();
}

bool QUICNativeSlotArbiter::holdsSlot(const Ticket& ticket) const {
    return ticket.reservation.has_value();
}

void QUICNativeSlotArbiter::admissionProgressed() {
    const auto at = now();
    for (auto& [reservation, slot] : slots_) {
        auto& ticket = *slot.ticket;
        if (!ticket.admissionRecorded && ticket.peer->admission().granted) {
            ticket.admissionRecorded = true;
            standing_.recordAdmission(ticket.sourceAddress, at);
        }
    }
    allocateSoon();
}

void QUICNativeSlotArbiter::connectionEnded(const std::shared_ptr<Ticket>& ticket, bool listenerEnding) {
    dropDeadline(*ticket);
    if (ticket->reservation) {
        releaseSlot(ticket);
        return;
    }
    if (const auto found = pooled_.find(ticket->entry); found != pooled_.end() && found->second == ticket) {
        pooled_.erase(found);
        pool_.remove(ticket->entry);
    }
    forgetPromise(*ticket);
    // A handshake replaced by a newer one from its address before it finished, or unfinished at its
    // deadline, or given up by its client, is a failed attempt of that address. One that finished
    // and found no slot in time, was replaced once finished, or was pushed out for room, failed
    // through no doing of its own.
    const bool failed = ticket->exit == PoolExit::replaced || ticket->exit == PoolExit::handshakeTimedOut ||
                        (ticket->exit == PoolExit::none && !ticket->handshakeFinished && !listenerEnding);
    if (failed && ticket->addressIsProven) {
        recordFailure(*ticket);
    }
    // Nothing came free: those who wait after it stand no better, so its wake-up serves them too.
}

void QUICNativeSlotArbiter::recordFailure(const Ticket& ticket) {
    standing_.recordFailure(ticket.scopes, now());
    if (limiter_.failed) {
        limiter_.failed(ticket.sourceAddress);
    }
}

void QUICNativeSlotArbiter::forgetPromise(Ticket& ticket) {
    if (!ticket.promisedSlot) {
        return;
    }
    if (auto slot = slots_.find(*ticket.promisedSlot);
        slot != slots_.end() && slot->second.promisedTo == ticket.entry) {
        slot->second.promisedTo.reset();
    }
    ticket.promisedSlot.reset();
}

std::vector<QUICNativeListenerCapacity::Holder> QUICNativeSlotArbiter::holders(std::uint64_t at) const {
    std::vector<Capacity::Holder> result;
    result.reserve(slots_.size());
    for (const auto& [reservation, slot] : slots_) {
        const auto& peer = *slot.ticket->peer;
        const auto admission = peer.admission();
        Capacity::Holder holder;
        holder.reservation = reservation;
        holder.sourceAddress = slot.ticket->sourceAddress;
        holder.rank = standing_.rank(slot.ticket->scopes, at);
        holder.ageBaseNanoseconds = std::max(slot.ageBaseNanoseconds, admission.lastStepAt.value_or(0));
        holder.admission = admission.stage;
        holder.isLeaving = slot.promisedTo.has_value() || peer.isEnding();
        holder.roundTrip = peer.roundTrip();
        result.push_back(std::move(holder));
    }
    return result;
}

void QUICNativeSlotArbiter::allocateSoon() {
    if (allocationPosted_ || closed_) {
        return;
    }
    allocationPosted_ = true;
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
    if (pool_.finishedCount() == 0) {
        armWakeUp(std::nullopt);
        return;
    }
    const auto at = now();
    // A newer attempt from a holder's own address takes its slot over at once.
    for (const auto& holder : holders(at)) {
        if (holder.isLeaving || holder.admission != Capacity::Admission::awaitingRequest) {
            continue;
        }
        const auto* entry = pool_.findByAddress(holder.sourceAddress);
        const auto ticket =
            entry != nullptr && entry->finishedAt ? pooled_.find(entry->identifier) : pooled_.end();
        if (ticket != pooled_.end() && !ticket->second->promisedSlot &&
            ticket->second->exit == PoolExit::none) {
            promise(holder.reservation, ticket->second);
        }
    }
    // Nothing to hand out, and nothing takeable yet, whoever waits: only the wake-up to arm.
    if (capacity_.isFull()) {
        const auto earliest = Capacity::earliestTakeoverTime(holders(at));
        if (!earliest || *earliest > at) {
            armWakeUp(earliest);
            return;
        }
    }
    noteWhoWasHeard(at);
    std::optional<std::uint64_t> wakeUpAt;
    for (const auto* entry : pool_.waiting(standingAt(at))) {
        const auto found = pooled_.find(entry->identifier);
        if (found == pooled_.end()) {
            continue;
        }
        const auto ticket = found->second;
        if (ticket->promisedSlot || ticket->exit != PoolExit::none) {
            continue;
        }
        if (const auto reservation = capacity_.reserve()) {
            give(*reservation, ticket, at);
            continue;
        }
        const Capacity::Newcomer newcomer{ticket->sourceAddress, standing_.rank(ticket->scopes, at)};
        const auto current = holders(at);
        if (const auto taken = Capacity::slotToTakeOver(current, newcomer, true, at)) {
            promise(*taken, ticket);
            continue;
        }
        // Those after it stand no better, so they may take over nothing it may not.
        wakeUpAt = Capacity::nextTakeoverTime(current, newcomer);
        break;
    }
    armWakeUp(wakeUpAt);
}

void QUICNativeSlotArbiter::give(std::uint64_t reservation, const std::shared_ptr<Ticket>& ticket,
                                 std::uint64_t ageBase) {
    pooled_.erase(ticket->entry);
    pool_.remove(ticket->entry);
    dropDeadline(*ticket);
    ticket->promisedSlot.reset();
    ticket->reservation = reservation;
    slots_[reservation] = Slot{ticket, ageBase, std::nullopt};
    if (ticket->slotGiven) {
        ticket->slotGiven->resume();
    }
}

void QUICNativeSlotArbiter::promise(std::uint64_t reservation, const std::shared_ptr<Ticket>& ticket) {
    auto& slot = slots_.at(reservation);
    slot.promisedTo = ticket->entry;
    ticket->promisedSlot = reservation;
    // A newer attempt from its own address ends it as cancelled; a stranger, because it stalled.
    const bool sameAddress = slot.ticket->sourceAddress == ticket->sourceAddress;
    slot.ticket->peer->end(sameAddress ? Code::cancelled : Code::deadlineExceeded);
}

void QUICNativeSlotArbiter::releaseSlot(const std::shared_ptr<Ticket>& ticket) {
    const auto found = slots_.find(*ticket->reservation);
    if (found == slots_.end()) {
        return;
    }
    const auto reservation = found->first;
    const auto slot = std::move(found->second);
    slots_.erase(found);
    if (ticket->peer->admission().granted) {
        if (!ticket->admissionRecorded) {
            ticket->admissionRecorded = true;
            standing_.recordAdmission(ticket->sourceAddress, now());
        }
    } else {
        standing_.recordFailure(ticket->scopes, now());
    }
    if (slot.promisedTo) {
        const auto taker = pooled_.find(*slot.promisedTo);
        if (taker != pooled_.end() && taker->second->promisedSlot == reservation &&
            taker->second->exit == PoolExit::none) {
            const auto next = taker->second;
            // A newer attempt from the holder's own address inherits its age: it renews nothing.
            const bool sameAddress = next->sourceAddress == ticket->sourceAddress;
            if (const auto fresh = capacity_.transfer(reservation)) {
                give(*fresh, next, sameAddress ? slot.ageBaseNanoseconds : now());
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
    ticket.deadlineAt = QUICNativeHandshakePool::deadlineOf(*entry);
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
        found->second->deadlineAt.reset();
        const bool finished = found->second->handshakeFinished;
        pool_.remove(entry);
        endPooled(entry, finished ? PoolExit::waitExpired : PoolExit::handshakeTimedOut);
    }
    armDeadlineTimer();
}

void QUICNativeSlotArbiter::armWakeUp(std::optional<std::uint64_t> at) {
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
        const auto span = std::min<std::uint64_t>(at - start, std::numeric_limits<std::int64_t>::max());
        co_await clock.sleep(std::chrono::nanoseconds(static_cast<std::int64_t>(span)));
    }
    if (auto self = weak.lock()) {
        then(*self);
    }
}

}  // namespace kestrand
