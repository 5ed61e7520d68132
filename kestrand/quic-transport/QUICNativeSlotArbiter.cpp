#include "kestrand/quic-transport/QUICNativeSlotArbiter.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <limits>

#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "platform/quic/QuicConnection.hpp"

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;
using Capacity = QUICNativeListenerCapacity;
using StageKind = QUICDirectAdmissionPhase::StageKind;

bool wasGrantedSession(const QUICNativeConnection& connection) {
    const auto stage = connection.directAdmissionPhase().stage().kind;
    return stage == StageKind::awaitingInteractive || stage == StageKind::interactive;
}

}  // namespace

struct QUICNativeSlotArbiter::Ticket {
    std::uint64_t entry = 0;
    std::weak_ptr<QUICNativeConnection> connection;
    std::weak_ptr<platform::QuicConnection> transport;
    std::string sourceAddress;
    std::string group;
    // Its client came back with a Retry token: failures can be laid at its address's door.
    bool addressIsProven = false;
    bool handshakeFinished = false;
    PoolExit exit = PoolExit::none;
    std::optional<std::uint64_t> reservation;
    std::optional<std::uint64_t> promisedSlot;
    std::shared_ptr<platform::Waiter<void>> slotGiven;
    platform::Task<void> deadline;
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
    for (auto& [entry, ticket] : pooled_) {
        ticket->deadline.cancel();
    }
}

QUICNativeHandshakePool::Standing QUICNativeSlotArbiter::standing() const {
    const auto at = now();
    return [this, at](const QUICNativeHandshakePool::Entry& entry) {
        return standing_.rank(entry.address, entry.group, at);
    };
}

std::shared_ptr<QUICNativeSlotArbiter::Ticket> QUICNativeSlotArbiter::admit(
    const std::shared_ptr<QUICNativeConnection>& connection,
    const std::shared_ptr<platform::QuicConnection>& transport) {
    auto ticket = std::make_shared<Ticket>();
    const auto remote = transport->remoteEndpoint();
    ticket->sourceAddress = remote ? remote->address().to_string() : std::string("unknown");
    ticket->group = sourceGroupOf(ticket->sourceAddress);
    ticket->addressIsProven = transport->addressIsValidated();
    ticket->connection = connection;
    ticket->transport = transport;
    if (closed_) {
        return nullptr;
    }
    if (limiter_.allows && !limiter_.allows(ticket->sourceAddress)) {
        if (ticket->addressIsProven && limiter_.failed) {
            limiter_.failed(ticket->sourceAddress);
        }
        return nullptr;
    }
    const auto admission = pool_.admit(ticket->sourceAddress, ticket->group, now(), standing());
    if (!admission.admitted) {
        return nullptr;
    }
    ticket->entry = admission.admitted->identifier;
    pooled_[ticket->entry] = ticket;
    if (admission.replaced) {
        endPooled(admission.replaced->identifier, PoolExit::replaced);
    }
    if (admission.evicted) {
        endPooled(admission.evicted->identifier, PoolExit::evicted);
    }
    armDeadline(ticket);
    return ticket;
}

void QUICNativeSlotArbiter::endPooled(std::uint64_t entry, PoolExit exit) {
    const auto found = pooled_.find(entry);
    if (found == pooled_.end()) {
        return;
    }
    auto ticket = found->second;
    pooled_.erase(found);
    ticket->exit = exit;
    ticket->deadline.cancel();
    forgetPromise(*ticket);
    if (auto connection = ticket->connection.lock()) {
        connection->state()->terminate(exit == PoolExit::replaced ? Code::cancelled : Code::deadlineExceeded);
    }
    if (ticket->slotGiven) {
        ticket->slotGiven->fail(transportErrorPointer(Code::deadlineExceeded));
    }
}

asio::awaitable<void> QUICNativeSlotArbiter::waitForSlot(std::shared_ptr<Ticket> ticket) {
    auto self = shared_from_this();
    if (ticket->exit != PoolExit::none || !pooled_.contains(ticket->entry) ||
        !pool_.finishHandshake(ticket->entry, now())) {
        failWith(Code::cancelled);
    }
    ticket->handshakeFinished = true;
    ticket->slotGiven = platform::Waiter<void>::make();
    armDeadline(ticket);
    allocate();
    auto given = ticket->slotGiven;
    co_await given->wait();
}

bool QUICNativeSlotArbiter::holdsSlot(const Ticket& ticket) const {
    return ticket.reservation.has_value();
}

void QUICNativeSlotArbiter::connectionEnded(const std::shared_ptr<Ticket>& ticket, bool listenerEnding) {
    ticket->deadline.cancel();
    if (ticket->reservation) {
        releaseSlot(ticket);
        return;
    }
    if (const auto found = pooled_.find(ticket->entry); found != pooled_.end() && found->second == ticket) {
        pooled_.erase(found);
        pool_.remove(ticket->entry);
    }
    forgetPromise(*ticket);
    // A handshake replaced by a newer one from its address, or unfinished at its deadline, or given
    // up by its client, is a failed attempt of that address. One that finished and found no slot in
    // time, or was pushed out for room, failed through no doing of its own.
    const bool failed = ticket->exit == PoolExit::replaced || ticket->exit == PoolExit::handshakeTimedOut ||
                        (ticket->exit == PoolExit::none && !ticket->handshakeFinished && !listenerEnding);
    if (failed && ticket->addressIsProven) {
        recordFailure(*ticket);
    }
    allocateSoon();
}

void QUICNativeSlotArbiter::recordFailure(const Ticket& ticket) {
    standing_.recordFailure(ticket.sourceAddress, ticket.group, now());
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
    for (const auto& [reservation, slot] : slots_) {
        Capacity::Holder holder;
        holder.reservation = reservation;
        holder.sourceAddress = slot.ticket->sourceAddress;
        holder.rank = standing_.rank(slot.ticket->sourceAddress, slot.ticket->group, at);
        holder.ageBaseNanoseconds = slot.ageBaseNanoseconds;
        const auto connection = slot.ticket->connection.lock();
        holder.isLeaving = slot.promisedTo.has_value() || !connection || connection->state()->terminalError();
        if (connection) {
            switch (connection->directAdmissionPhase().stage().kind) {
                case StageKind::awaitingAdmission:
                    holder.admission = Capacity::Admission::awaitingRequest;
                    break;
                case StageKind::admitting:
                    // The stream is open; only a request read in full shows a client at work.
                    holder.admission = connection->admissionRequestReadAt()
                                           ? Capacity::Admission::underWay
                                           : Capacity::Admission::awaitingRequest;
                    break;
                case StageKind::awaitingInteractive:
                case StageKind::interactive:
                    holder.admission = Capacity::Admission::underWay;
                    break;
                case StageKind::closed:
                    holder.admission = Capacity::Admission::endedWithoutSession;
                    holder.ageBaseNanoseconds =
                        std::max(holder.ageBaseNanoseconds,
                                 connection->admissionAnsweredAt().value_or(holder.ageBaseNanoseconds));
                    break;
            }
        }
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
    const auto at = now();
    std::optional<std::uint64_t> wakeUpAt;
    // A client sends its admission request as soon as its handshake is done, slot or not.
    const auto sentRequest = [this](const QUICNativeHandshakePool::Entry& entry) {
        const auto found = pooled_.find(entry.identifier);
        const auto transport = found == pooled_.end() ? nullptr : found->second->transport.lock();
        return transport && transport->streamBytesReceived() >= olvista::QUICDirectAdmissionHeader::byteCount;
    };
    for (const auto& entry : pool_.waiting(standing(), sentRequest)) {
        const auto found = pooled_.find(entry.identifier);
        if (found == pooled_.end()) {
            continue;
        }
        const auto ticket = found->second;
        if (ticket->promisedSlot || ticket->exit != PoolExit::none) {
            continue;
        }
        const Capacity::Newcomer newcomer{ticket->sourceAddress,
                                          standing_.rank(ticket->sourceAddress, ticket->group, at)};
        const auto current = holders(at);
        if (const auto taken = Capacity::slotToTakeOver(current, newcomer, capacity_.isFull(), at)) {
            promise(*taken, ticket);
        } else if (const auto reservation = capacity_.reserve()) {
            give(*reservation, ticket, at);
        } else if (const auto time = Capacity::nextTakeoverTime(current, newcomer);
                   time && (!wakeUpAt || *time < *wakeUpAt)) {
            wakeUpAt = time;
        }
    }
    armWakeUp(wakeUpAt);
}

void QUICNativeSlotArbiter::give(std::uint64_t reservation, const std::shared_ptr<Ticket>& ticket,
                                 std::uint64_t ageBase) {
    pooled_.erase(ticket->entry);
    pool_.remove(ticket->entry);
    ticket->deadline.cancel();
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
    if (auto holder = slot.ticket->connection.lock()) {
        // A newer attempt from its own address ends it as cancelled; a stranger, because it stalled.
        const bool sameAddress = slot.ticket->sourceAddress == ticket->sourceAddress;
        holder->state()->terminate(sameAddress ? Code::cancelled : Code::deadlineExceeded);
    }
}

void QUICNativeSlotArbiter::releaseSlot(const std::shared_ptr<Ticket>& ticket) {
    const auto found = slots_.find(*ticket->reservation);
    if (found == slots_.end()) {
        return;
    }
    const auto reservation = found->first;
    const auto slot = std::move(found->second);
    slots_.erase(found);
    const auto connection = ticket->connection.lock();
    if (!connection || !wasGrantedSession(*connection)) {
        standing_.recordFailure(ticket->sourceAddress, ticket->group, now());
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

void QUICNativeSlotArbiter::armDeadline(const std::shared_ptr<Ticket>& ticket) {
    ticket->deadline.cancel();
    const auto* entry = pool_.find(ticket->entry);
    if (entry == nullptr || closed_) {
        return;
    }
    const auto entryIdentifier = ticket->entry;
    ticket->deadline = platform::Task<void>::start(
        executor_, sleepThen(weak_from_this(), clock_, QUICNativeHandshakePool::deadlineOf(*entry),
                             [entryIdentifier](QUICNativeSlotArbiter& self) {
                                 const auto found = self.pooled_.find(entryIdentifier);
                                 if (found == self.pooled_.end()) {
                                     return;
                                 }
                                 const bool finished = found->second->handshakeFinished;
                                 self.pool_.remove(entryIdentifier);
                                 self.endPooled(entryIdentifier, finished ? PoolExit::waitExpired
                                                                          : PoolExit::handshakeTimedOut);
                             }));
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
