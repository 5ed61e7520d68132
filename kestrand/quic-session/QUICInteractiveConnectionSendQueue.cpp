/*
 * Queues outgoing control messages in two stages: pendingAdmissions_ holds submissions waiting for
 * room under the send budgets, and pendingSends_ holds admitted sends waiting for the single
 * active write. submit measures the messages with a preview encoding. admit then merges them into
 * the last queued send, queues them directly, parks them within the admission budgets, or ends the
 * connection. startNextSendIfNeeded picks the next send, encodes it for real, arms the send and
 * progress deadlines and writes it, and sendDidComplete releases its budget, drains admissions and
 * starts the next send. A SendAdmission shared with the cancel handler settles under a mutex
 * whether cancellation or commitment wins.
 */
#include <algorithm>
#include <asio/post.hpp>

#include "kestrand/quic-session/QUICInteractiveConnection.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"

namespace kestrand {

using olvista::ControlMessage;
using olvista::InputEvent;

// The send queue: a submission is measured and admitted within the budgets (or merged into the last
// waiting send), waits for its turn, is encoded and written one at a time under the write and
// progress deadlines, and reports send pressure on the way.

// -- SendAdmission

QUICInteractiveConnection::SendAdmission::State QUICInteractiveConnection::SendAdmission::cancel() {
    // Returns the state it found and moves only a pending admission to cancelled. A cancel that
    // arrives after commit leaves the send queued.
    std::lock_guard lock(mutex);
    const State found = state;
    if (state == State::pending) {
        state = State::cancelled;
    }
    return found;
}

// Fails once cancel has run, so each pending admission is either cancelled or committed, never
// both.
bool QUICInteractiveConnection::SendAdmission::commit() {
    std::lock_guard lock(mutex);
    if (state != State::pending) {
        return false;
    }
    state = State::committed;
    return true;
}

// The cancel handler calls cancel directly and posts only cancelSend to the executor, which is why
// every state access takes the mutex.
QUICInteractiveConnection::SendAdmission::State QUICInteractiveConnection::SendAdmission::read() {
    std::lock_guard lock(mutex);
    return state;
}

std::exception_ptr QUICInteractiveConnection::terminalErrorOr(Code fallback) const {
    // Prefers the recorded terminal error, so callers see why the connection ended rather than the
    // generic fallback.
    return terminalError_ ? std::make_exception_ptr(*terminalError_) : errorPointer(fallback);
}

asio::awaitable<void> QUICInteractiveConnection::submit(std::vector<olvista::QUICControlMessage> messages,
                                                        bool waitsForCompletion) {
    // An empty submission returns at once and takes no identifier or budget.
    if (messages.empty()) {
        co_return;
    }
    auto self = shared_from_this();
    const std::uint64_t identifier = ++nextIdentifier_;
    // Cancellation is checked before any state changes, so a caller that is already cancelled
    // never takes budget.
    const bool cancelledBefore = co_await currentTaskIsCancelled();
    if (cancelledBefore) {
        throw olvista::cancellationError();
    }
    PendingSend send = makePendingSend(std::move(messages), identifier);
    // Only sends whose callers do not wait for completion may later be replaced by a merge. Each
    // flag holds only when every message qualifies.
    send.isReplaceable =
        !waitsForCompletion && std::ranges::all_of(send.messages, isReplaceableControlMessage);
    send.isInput = std::ranges::all_of(send.messages, isInputControlMessage);
    send.isIndependent = std::ranges::all_of(send.messages, olvista::QUICPriorityChannel::carries);
    send.isBulk = std::ranges::all_of(send.messages, isBulkyControlMessage);
    auto admission = std::make_shared<SendAdmission>();
    auto continuation = platform::Waiter<void>::make();
    admit(PendingAdmission{std::move(send), admission, waitsForCompletion, continuation});
    std::weak_ptr<QUICInteractiveConnection> weak = self;
    auto executor = executor_;
    // The admission is marked cancelled at once, so a later commit fails; removing the send by
    // identifier is posted to the executor.
    std::function<void()> onCancel = [admission, weak, executor, identifier] {
        admission->cancel();
        asio::post(executor, [weak, identifier] {
            if (auto connection = weak.lock()) {
                connection->cancelSend(identifier);
            }
        });
    };
    co_await continuation->wait(std::move(onCancel));
}

QUICInteractiveConnection::PendingSend QUICInteractiveConnection::makePendingSend(
    std::vector<olvista::QUICControlMessage> messages, std::uint64_t identifier) {
    if (phase_ != Phase::authenticated) {
        std::rethrow_exception(terminalErrorOr(Code::notAuthenticated));
    }
    // A closing submission passes false for both ensureCurrent flags, other submissions pass true.
    // Once a close is submitted, closeWasSubmitted_ stays set.
    const bool closing = isClosingControl(messages);
    if (!ensureCurrent(!closing, !closing)) {
        std::rethrow_exception(terminalErrorOr(Code::cancelled));
    }
    closeWasSubmitted_ = closeWasSubmitted_ || closing;
    // Too many messages ends the whole connection as well as failing this submission.
    if (messages.size() > maximumMessagesPerSubmission) {
        finish(errorOf(Code::resourceLimitExceeded));
        throw errorOf(Code::resourceLimitExceeded);
    }
    if (!session_) {
        throw errorOf(Code::notAuthenticated);
    }
    std::vector<std::uint8_t> measured;
    try {
        // The preview encoding (advances false) only measures the size without advancing the
        // session. The real encoding happens when the send starts, and encodePendingMessages
        // corrects byteCount then.
        measured = encodeMessages(messages, *session_, false);
    } catch (const QUICInteractiveConnectionError& error) {
        finish(error);
        std::rethrow_exception(terminalErrorOr(Code::protocolViolation));
    } catch (...) {
        finish(errorOf(Code::protocolViolation));
        std::rethrow_exception(terminalErrorOr(Code::protocolViolation));
    }
    PendingSend send;
    send.identifier = identifier;
    send.byteCount = static_cast<std::int64_t>(measured.size());
    send.recordCount = static_cast<std::int64_t>(messages.size());
    send.isClosing = closing;
    send.messages = std::move(messages);
    return send;
}

std::vector<std::uint8_t> QUICInteractiveConnection::encodeMessages(
    const std::vector<olvista::QUICControlMessage>& messages, olvista::QUICInteractiveSession& session,
    bool advances) const {
    std::vector<std::uint8_t> bytes;
    for (const auto& message : messages) {
        auto record =
            advances ? session.encode(message, generation_) : session.encodePreview(message, generation_);
        // The running total is checked before each record is appended. With a limit of 100,
        // records of 60 and 50 throw even though each fits alone.
        if (static_cast<std::int64_t>(bytes.size() + record.size()) > maximumWriteByteCount) {
            throw errorOf(Code::resourceLimitExceeded);
        }
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

void QUICInteractiveConnection::encodePendingMessages(PendingSend& send) {
    if (send.messages.empty()) {
        return;
    }
    if (!session_) {
        throw errorOf(Code::notAuthenticated);
    }
    auto bytes = encodeMessages(send.messages, *session_, true);
    // Adjusts the queue total by the difference between the real and the previewed size: a preview
    // of 40 and a real 44 adds 4. Clearing messages makes a second call return early.
    pendingSendByteCount_ += static_cast<std::int64_t>(bytes.size()) - send.byteCount;
    send.byteCount = static_cast<std::int64_t>(bytes.size());
    send.bytes = std::move(bytes);
    send.messages.clear();
}

bool QUICInteractiveConnection::ensureCurrentFor(const PendingSend& send) {
    return ensureCurrent(!send.isClosing, !send.isClosing);
}

void QUICInteractiveConnection::admit(PendingAdmission admission) {
    if (phase_ == Phase::finished || !ensureCurrentFor(admission.send)) {
        admission.continuation->fail(terminalErrorOr(Code::cancelled));
        return;
    }
    // A cancel that won the race before admission fails the caller with a cancellation error.
    if (admission.admission->read() == SendAdmission::State::cancelled) {
        admission.continuation->fail(platform::cancellationErrorPtr());
        return;
    }
    // Merging is tried only when nothing waits for admission, so a merge never overtakes parked
    // submissions.
    if (pendingAdmissions_.empty() && coalesceIntoLastPendingSend(admission)) {
        return;
    }
    bool mayTry = pendingAdmissions_.empty();
    // An independent send may skip waiting submissions only when all of them are input, and at
    // most bypassLimit times until the admission queue empties.
    if (!mayTry && admission.send.isIndependent && admissionBypassCount_ < bypassLimit &&
        std::ranges::all_of(pendingAdmissions_,
                            [](const PendingAdmission& waiting) { return waiting.send.isInput; })) {
        mayTry = true;
    }
    if (mayTry && canEnqueue(admission.send)) {
        if (!pendingAdmissions_.empty()) {
            ++admissionBypassCount_;
        }
        enqueueAdmitted(std::move(admission));
        return;
    }
    // Input and other submissions get different budgets, checked against the same shared totals of
    // the admission queue.
    const std::int64_t recordBudget =
        admission.send.isInput ? inputAdmissionRecordCount : otherAdmissionRecordCount;
    const std::int64_t byteBudget =
        admission.send.isInput ? inputAdmissionByteCount : otherAdmissionByteCount;
    if (pendingAdmissionRecordCount_ + admission.send.recordCount <= recordBudget &&
        pendingAdmissionByteCount_ + admission.send.byteCount <= byteBudget) {
        pendingAdmissionRecordCount_ += admission.send.recordCount;
        pendingAdmissionByteCount_ += admission.send.byteCount;
        pendingAdmissions_.push_back(std::move(admission));
        updateSendPressure();
        return;
    }
    // With no room even to wait, the caller fails and the connection ends.
    admission.continuation->fail(errorPointer(Code::resourceLimitExceeded));
    finish(errorOf(Code::resourceLimitExceeded));
}

// Returns true when the admission was used up, either merged or failed, and false when it should
// go through normal admission. Only a submission that does not wait merges, and only into a last
// send with no continuation.
bool QUICInteractiveConnection::coalesceIntoLastPendingSend(PendingAdmission& admission) {
    if (admission.waitsForCompletion || pendingSends_.empty() || pendingSends_.back().continuation) {
        return false;
    }
    const PendingSend& last = pendingSends_.back();
    const PendingSend& next = admission.send;
    std::vector<olvista::QUICControlMessage> merged;
    // Two single replaceable messages of the same kind, both mouse moves or both keep-warm, merge
    // by keeping only the newer one.
    if (last.isReplaceable && next.isReplaceable && last.messages.size() == 1 && next.messages.size() == 1) {
        const bool bothMoves =
            isMouseMoveControlMessage(last.messages[0]) && isMouseMoveControlMessage(next.messages[0]);
        const bool bothWarm =
            isKeepWarmControlMessage(last.messages[0]) && isKeepWarmControlMessage(next.messages[0]);
        if (!bothMoves && !bothWarm) {
            return false;
        }
        merged = next.messages;
    } else {
        const auto isEvent = [](const olvista::QUICControlMessage& message) {
            return controlInputEvent(message) != nullptr;
        };
        // Otherwise both sends must consist only of input events, and coalescedInputEvents decides
        // whether they combine; an empty result means they do not.
        if (last.messages.empty() || !std::ranges::all_of(last.messages, isEvent) ||
            !std::ranges::all_of(next.messages, isEvent)) {
            return false;
        }
        std::vector<InputEvent> previousEvents;
        std::vector<InputEvent> nextEvents;
        for (const auto& message : last.messages) {
            previousEvents.push_back(*controlInputEvent(message));
        }
        for (const auto& message : next.messages) {
            nextEvents.push_back(*controlInputEvent(message));
        }
        auto events = coalescedInputEvents(previousEvents, nextEvents);
        if (!events) {
            return false;
        }
        for (auto& event : *events) {
            merged.push_back(olvista::QUICControlMessage{
                ControlMessage::make<ControlMessage::Kind::inputEvent>(std::move(event))});
        }
    }
    PendingSend mergedSend;
    try {
        // The merged send keeps the last send's identifier and its place in the queue.
        // makePendingSend re-measures it and may itself finish the connection.
        mergedSend = makePendingSend(std::move(merged), last.identifier);
    } catch (...) {
        admission.continuation->fail(std::current_exception());
        return true;
    }
    const std::int64_t limit = next.isInput ? inputShareByteCount : sendBudgetByteCount;
    // The last send's bytes are swapped for the merged bytes. With 900 pending, 100 in the last
    // send, 150 merged and a limit of 1000, the total is 950 and fits.
    if (pendingSendByteCount_ - last.byteCount + mergedSend.byteCount > limit) {
        return false;
    }
    // Commit comes only after every check. Losing the race to cancel still uses up the admission,
    // with a cancellation failure.
    if (!admission.admission->commit()) {
        admission.continuation->fail(platform::cancellationErrorPtr());
        return true;
    }
    // The merged send takes the newer submission's flags.
    mergedSend.isReplaceable = next.isReplaceable;
    mergedSend.isInput = next.isInput;
    mergedSend.isIndependent = next.isIndependent;
    mergedSend.isBulk = next.isBulk;
    pendingSendByteCount_ += mergedSend.byteCount - last.byteCount;
    pendingSends_.back() = std::move(mergedSend);
    admission.continuation->resume();
    return true;
}

std::int64_t QUICInteractiveConnection::inFlightRecordCount() const {
    std::int64_t count = activeSend_ ? activeSend_->recordCount : 0;
    for (const auto& send : pendingSends_) {
        count += send.recordCount;
    }
    return count;
}

bool QUICInteractiveConnection::canEnqueue(const PendingSend& send) const {
    // An input send uses the input share, raised to its own size by max, so a single input send
    // larger than the share fits when nothing else is in flight. With a share of 8 records, a
    // 12-record send gets a limit of 12.
    const std::int64_t recordLimit =
        send.isInput ? std::max(send.recordCount, inputShareRecordCount) : sendBudgetRecordCount;
    const std::int64_t byteLimit =
        send.isInput ? std::max(send.byteCount, inputShareByteCount) : sendBudgetByteCount;
    // Both totals include the active send: the record count adds it explicitly, and its bytes stay
    // in pendingSendByteCount_ until sendDidComplete.
    return inFlightRecordCount() + send.recordCount <= recordLimit &&
           pendingSendByteCount_ + send.byteCount <= byteLimit;
}

void QUICInteractiveConnection::enqueueAdmitted(PendingAdmission admission) {
    if (!admission.admission->commit()) {
        admission.continuation->fail(platform::cancellationErrorPtr());
        return;
    }
    // A caller that waits keeps its continuation on the send, which resumes once the write
    // completes. Other callers resume now, or fail if queueing ended the connection.
    if (admission.waitsForCompletion) {
        admission.send.continuation = admission.continuation;
        enqueuePendingSend(std::move(admission.send));
        return;
    }
    enqueuePendingSend(std::move(admission.send));
    if (terminalError_) {
        admission.continuation->fail(std::make_exception_ptr(*terminalError_));
    } else {
        admission.continuation->resume();
    }
}

void QUICInteractiveConnection::enqueuePendingSend(PendingSend send) {
    if (phase_ == Phase::finished || !ensureCurrentFor(send)) {
        if (send.continuation) {
            send.continuation->fail(terminalErrorOr(Code::cancelled));
        }
        return;
    }
    // This is the final hard check against the total budgets. A send with zero records is refused
    // and ends the connection.
    if (send.recordCount > 0 && inFlightRecordCount() + send.recordCount <= sendBudgetRecordCount &&
        pendingSendByteCount_ + send.byteCount <= sendBudgetByteCount) {
        pendingSendByteCount_ += send.byteCount;
        pendingSends_.push_back(std::move(send));
        updateSendPressure();
        startNextSendIfNeeded();
        return;
    }
    if (send.continuation) {
        send.continuation->fail(errorPointer(Code::resourceLimitExceeded));
    }
    finish(errorOf(Code::resourceLimitExceeded));
}

QUICInteractiveConnection::PendingAdmission QUICInteractiveConnection::removePendingAdmission(
    std::size_t index) {
    PendingAdmission removed = std::move(pendingAdmissions_[index]);
    pendingAdmissions_.erase(pendingAdmissions_.begin() + static_cast<std::ptrdiff_t>(index));
    // Keeps the admission totals equal to the sum over the queue. The bypass count resets whenever
    // the queue empties.
    pendingAdmissionRecordCount_ -= removed.send.recordCount;
    pendingAdmissionByteCount_ -= removed.send.byteCount;
    if (pendingAdmissions_.empty()) {
        admissionBypassCount_ = 0;
    }
    return removed;
}

// Admits from the front while there is room and fails any cancelled head it meets. When the head
// does not fit, one independent submission right behind a run of input submissions may go first,
// up to bypassLimit times.
void QUICInteractiveConnection::drainPendingAdmissions() {
    while (phase_ != Phase::finished && !pendingAdmissions_.empty()) {
        if (pendingAdmissions_.front().admission->read() == SendAdmission::State::cancelled) {
            removePendingAdmission(0).continuation->fail(platform::cancellationErrorPtr());
            continue;
        }
        if (canEnqueue(pendingAdmissions_.front().send)) {
            auto head = removePendingAdmission(0);
            // Admitting the head resets the bypass count, so bypasses are limited only while the
            // head is stuck.
            admissionBypassCount_ = 0;
            enqueueAdmitted(std::move(head));
            continue;
        }
        if (admissionBypassCount_ >= bypassLimit) {
            break;
        }
        std::size_t index = 0;
        while (index < pendingAdmissions_.size() && pendingAdmissions_[index].send.isInput) {
            ++index;
        }
        if (index == pendingAdmissions_.size() || !pendingAdmissions_[index].send.isIndependent) {
            break;
        }
        if (pendingAdmissions_[index].admission->read() == SendAdmission::State::cancelled) {
            removePendingAdmission(index).continuation->fail(platform::cancellationErrorPtr());
            continue;
        }
        if (!canEnqueue(pendingAdmissions_[index].send)) {
            break;
        }
        auto bypassing = removePendingAdmission(index);
        ++admissionBypassCount_;
        enqueueAdmitted(std::move(bypassing));
    }
    updateSendPressure();
}

// Normally returns 0, the head. When the head is input, the first non-input send may jump ahead if
// it is independent. With [input, input, independent] and the count below the limit, the result is
// 2.
std::size_t QUICInteractiveConnection::nextIndependentSendIndex() const {
    if (independentSendCount_ >= independentSendLimit || pendingSends_.empty() ||
        !pendingSends_.front().isInput) {
        return 0;
    }
    for (std::size_t index = 0; index < pendingSends_.size(); ++index) {
        if (!pendingSends_[index].isInput) {
            return pendingSends_[index].isIndependent ? index : 0;
        }
    }
    return 0;
}

void QUICInteractiveConnection::startNextSendIfNeeded() {
    if (phase_ == Phase::finished || activeSend_ || pendingSends_.empty()) {
        return;
    }
    const std::size_t index = nextIndependentSendIndex();
    if (!ensureCurrentFor(pendingSends_[index])) {
        return;
    }
    PendingSend send = std::move(pendingSends_[index]);
    pendingSends_.erase(pendingSends_.begin() + static_cast<std::ptrdiff_t>(index));
    // The counter grows with each independent send, capped at the limit, and resets after any
    // other send. Once it reaches the limit the head is taken, so queued input goes next.
    independentSendCount_ =
        send.isIndependent ? std::min(independentSendCount_ + 1, independentSendLimit) : 0;
    try {
        // The real encoding advances the session, so sends are encoded in the order they are
        // written.
        encodePendingMessages(send);
    } catch (...) {
        QUICInteractiveConnectionError error = errorOf(Code::protocolViolation);
        try {
            // Rethrowing recovers a specific connection error when encodeMessages threw one; any
            // other exception stays a protocol violation.
            throw;
        } catch (const QUICInteractiveConnectionError& known) {
            error = known;
        } catch (...) {
        }
        pendingSendByteCount_ -= send.byteCount;
        if (send.continuation) {
            send.continuation->fail(std::make_exception_ptr(error));
        }
        finish(error);
        return;
    }
    const std::uint64_t identifier = send.identifier;
    // The bytes are copied because activeSend_ keeps its own copy.
    auto bytes = send.bytes;
    activeSend_ = std::move(send);
    activeSendIsStalled_ = false;
    std::weak_ptr<QUICInteractiveConnection> weak = weak_from_this();
    // Re-arming replaces (and stops) the previous send's deadlines.
    sendDeadline_.arm(executor_, clock_, sendDeadline, [weak, identifier] {
        if (auto connection = weak.lock()) {
            connection->sendDeadlineDidExpire(identifier);
        }
    });
    // Missing the progress deadline does not end the connection; it only marks the send stalled,
    // which turns send pressure off.
    activeSendProgressDeadline_.arm(executor_, clock_, progressDeadline, [weak, identifier] {
        if (auto connection = weak.lock()) {
            connection->markActiveSendStalled(identifier);
        }
    });
    auto executor = executor_;
    transport_->send(std::move(bytes), [weak, executor, identifier](std::optional<platform::NetError> error) {
        auto connection = weak.lock();
        if (!connection) {
            return;
        }
        platform::Task<void>::start(
            executor, handleSendCompletion(std::move(connection), identifier, std::move(error)));
    });
}

asio::awaitable<void> QUICInteractiveConnection::handleSendCompletion(
    std::shared_ptr<QUICInteractiveConnection> self, std::uint64_t identifier,
    std::optional<platform::NetError> error) {
    co_await self->sendDidComplete(identifier, std::move(error));
}

asio::awaitable<void> QUICInteractiveConnection::sendDidComplete(std::uint64_t identifier,
                                                                 std::optional<platform::NetError> error) {
    // A completion for a send that is no longer active is ignored.
    if (phase_ == Phase::finished || !activeSend_ || activeSend_->identifier != identifier ||
        !ensureCurrentFor(*activeSend_)) {
        co_return;
    }
    auto self = shared_from_this();
    if (error) {
        finish(QUICInteractiveConnectionError::from(std::make_exception_ptr(*error)));
        co_return;
    }
    // The budget is released and pressure updated before the waiting caller resumes and before any
    // host completion is handled.
    PendingSend completed = std::move(*activeSend_);
    activeSend_.reset();
    activeSendIsStalled_ = false;
    activeSendProgressDeadline_.cancel();
    pendingSendByteCount_ -= completed.byteCount;
    updateSendPressure();
    sendDeadline_.cancel();
    if (completed.continuation) {
        completed.continuation->resume();
    }
    // Once the host completion is written, the handshake is told and the connection becomes
    // authenticated; a completion flag outside that phase is a configuration error.
    if (completed.completesHostAuthentication) {
        if (phase_ != Phase::sendingHostCompletion || !handshake_) {
            finish(errorOf(Code::invalidConfiguration));
        } else {
            bool marked = false;
            try {
                handshake_->hostCompletionDidSend(generation_);
                marked = true;
            } catch (...) {
                finish(QUICInteractiveConnectionError::from(std::current_exception()));
            }
            if (marked) {
                co_await becomeAuthenticated();
            }
        }
    }
    // Freed budget may let parked submissions in before the next write starts.
    drainPendingAdmissions();
    startNextSendIfNeeded();
}

void QUICInteractiveConnection::markActiveSendStalled(std::uint64_t identifier) {
    if (phase_ == Phase::finished || !activeSend_ || activeSend_->identifier != identifier ||
        activeSendIsStalled_) {
        return;
    }
    activeSendIsStalled_ = true;
    updateSendPressure();
}

void QUICInteractiveConnection::sendDeadlineDidExpire(std::uint64_t identifier) {
    if (activeSend_ && activeSend_->identifier == identifier) {
        finish(errorOf(Code::deadlineExceeded));
    }
}

bool QUICInteractiveConnection::hasInteractiveWork() const {
    if (activeSend_ && !activeSend_->isBulk) {
        return true;
    }
    for (const auto& send : pendingSends_) {
        if (!send.isBulk) {
            return true;
        }
    }
    for (const auto& admission : pendingAdmissions_) {
        if (!admission.send.isBulk) {
            return true;
        }
    }
    return false;
}

void QUICInteractiveConnection::updateSendPressure() {
    // Pressure holds only while non-bulk work exists and the active send is not stalled, and the
    // callback fires only when the value changes.
    const bool pressure = phase_ != Phase::finished && hasInteractiveWork() && !activeSendIsStalled_;
    if (pressure == reportedSendPressure_) {
        return;
    }
    reportedSendPressure_ = pressure;
    if (onSendPressureChange_) {
        onSendPressureChange_(pressure);
    }
}

// Searches the admission queue first, then the active send, then the pending sends. An active send
// keeps being written and only its caller is released. A pending send is removed only when it has
// a continuation, since callers of the others have already resumed.
void QUICInteractiveConnection::cancelSend(std::uint64_t identifier) {
    for (std::size_t index = 0; index < pendingAdmissions_.size(); ++index) {
        if (pendingAdmissions_[index].send.identifier == identifier) {
            removePendingAdmission(index).continuation->fail(platform::cancellationErrorPtr());
            drainPendingAdmissions();
            startNextSendIfNeeded();
            return;
        }
    }
    if (activeSend_ && activeSend_->identifier == identifier) {
        if (auto continuation = std::move(activeSend_->continuation)) {
            activeSend_->continuation = nullptr;
            continuation->fail(platform::cancellationErrorPtr());
        }
        return;
    }
    for (std::size_t index = 0; index < pendingSends_.size(); ++index) {
        if (pendingSends_[index].identifier == identifier && pendingSends_[index].continuation) {
            PendingSend removed = std::move(pendingSends_[index]);
            pendingSends_.erase(pendingSends_.begin() + static_cast<std::ptrdiff_t>(index));
            pendingSendByteCount_ -= removed.byteCount;
            removed.continuation->fail(platform::cancellationErrorPtr());
            updateSendPressure();
            drainPendingAdmissions();
            startNextSendIfNeeded();
            return;
        }
    }
}

}  // namespace kestrand
