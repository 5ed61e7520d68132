/*
 * Mutex-guarded state shared by one native connection and its callbacks. It holds the ready,
 * authenticated and terminal flags and a registry of streams with per-kind limits and cancel
 * handlers. It also holds single-consumer waiters for readiness and termination, keyed waiters for
 * authentication, and a FIFO turn for sending datagrams. Waiters and handlers are gathered under
 * the lock and resumed or run after it is released. The expected order is markReady, then
 * registerStream for the single first stream, then markAuthenticated, then the other
 * registrations. terminate is one-way, and after it most operations throw the stored error.
 */
#include "kestrand/quic-transport/QUICNativeConnectionState.hpp"

#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;
using olvista::QUICStreamKind;

// Cast once so the limits compare directly with container sizes.
constexpr std::size_t maximumChannelCount =
    static_cast<std::size_t>(olvista::QUICReliableStreamLimits::maximumChannelCount);
constexpr std::size_t maximumTransferChannelCount =
    static_cast<std::size_t>(olvista::QUICReliableStreamLimits::maximumTransferChannelCount);

std::exception_ptr errorPtr(Code code) {
    return std::make_exception_ptr(QUICNativeTransportError(code));
}

}  // namespace

QUICNativeConnectionState::QUICNativeConnectionState()
    : outboundAdmission_(QUICOutboundAdmissionGate::make()) {}

std::shared_ptr<QUICNativeConnectionState> QUICNativeConnectionState::make() {
    return std::shared_ptr<QUICNativeConnectionState>(new QUICNativeConnectionState());
}

// Methods named Locked expect the caller to hold mutex_.
void QUICNativeConnectionState::throwIfTerminalLocked() const {
    if (terminalError_) {
        fail(*terminalError_);
    }
}

// Checks in order: terminal error, then notReady, then notAuthenticated.
void QUICNativeConnectionState::requireAuthenticatedLocked() const {
    throwIfTerminalLocked();
    if (!isReady_) {
        fail(Code::notReady);
    }
    if (!isAuthenticated_) {
        fail(Code::notAuthenticated);
    }
}

void QUICNativeConnectionState::requireAuthenticated() const {
    std::lock_guard lock(mutex_);
    requireAuthenticatedLocked();
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void QUICNativeConnectionState::terminate(Code error) {
    // Only the first call acts. Under the lock it records the error and moves out every waiter and
    // the retained send streams. Child registrations are kept, with their handlers, so their
    // owners' releaseStream calls still find them and child-release waiters still wait; other
    // registrations are dropped. Outside the lock it closes the admission gate and resumes the
    // ready waiter, which then sees the error and throws. It fails the other waiters, drops the
    // retained streams, and runs every collected cancel handler last.
    std::map<StreamIdentifier, std::shared_ptr<void>> completed;
    std::vector<CancelHandler> handlers;
    decltype(datagramSendWaiters_) datagramWaiters;
    decltype(authenticationWaiters_) authenticationWaiters;
    std::shared_ptr<platform::Waiter<void>> readyWaiter;
    std::shared_ptr<platform::Waiter<void>> terminalWaiter;
    {
        std::lock_guard lock(mutex_);
        if (terminalError_) {
            return;
        }
        terminalError_ = error;
        completed.swap(completedSendStreams_);
        std::map<StreamIdentifier, CancelHandler> kept;
        for (auto& [identifier, handler] : streams_) {
            if (handler) {
                handlers.push_back(handler);
            }
            if (childStreams_.contains(identifier)) {
                kept.emplace(identifier, std::move(handler));
            }
        }
        streams_.swap(kept);
        datagramWaiters.swap(datagramSendWaiters_);
        authenticationWaiters.swap(authenticationWaiters_);
        readyWaiter = std::move(readyWaiter_);
        terminalWaiter = std::move(terminalWaiter_);
    }
    outboundAdmission_->close();
    if (readyWaiter) {
        readyWaiter->resume();
    }
    if (terminalWaiter) {
        terminalWaiter->fail(errorPtr(error));
    }
    for (auto& [token, waiter] : datagramWaiters) {
        waiter->fail(errorPtr(error));
    }
    for (auto& [token, waiter] : authenticationWaiters) {
        waiter->fail(errorPtr(error));
    }
    completed.clear();
    for (auto& handler : handlers) {
        handler();
    }
}

// Idempotent, and it has no effect once the state is terminal.
void QUICNativeConnectionState::markReady() {
    std::shared_ptr<platform::Waiter<void>> waiter;
    {
        std::lock_guard lock(mutex_);
        if (terminalError_ || isReady_) {
            return;
        }
        isReady_ = true;
        waiter = std::move(readyWaiter_);
    }
    if (waiter) {
        waiter->resume();
    }
}

void QUICNativeConnectionState::markAuthenticated() {
    decltype(authenticationWaiters_) waiters;
    {
        std::lock_guard lock(mutex_);
        throwIfTerminalLocked();
        // Authentication requires a ready state and exactly one registered stream whose cancel
        // handler is already set. Before this point registerStream admits only that first stream.
        if (!isReady_ || isAuthenticated_ || streams_.size() != 1 || !streams_.begin()->second) {
            fail(Code::invalidConfiguration);
        }
        isAuthenticated_ = true;
        waiters.swap(authenticationWaiters_);
    }
    for (auto& [token, waiter] : waiters) {
        waiter->resume();
    }
}

// clear empties the slot only while it still holds this waiter, so a later waiter in the same slot
// is not removed. It runs on cancellation and again after waking.
asio::awaitable<void> QUICNativeConnectionState::waitInSlot(
    std::shared_ptr<platform::Waiter<void>> waiter,
    std::shared_ptr<platform::Waiter<void>> QUICNativeConnectionState::*slot) {
    std::weak_ptr<QUICNativeConnectionState> weak = weak_from_this();
    std::function<void()> clear = [weak, slot, raw = waiter.get()] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            if ((self.get()->*slot).get() == raw) {
                (self.get()->*slot).reset();
            }
        }
    };
    std::function<void()> onCancel = clear;
    co_await waiter->wait(std::move(onCancel));
    clear();
}

// A second concurrent caller throws duplicateConsumer. After waking, the terminal check turns a
// resume caused by terminate into that error.
asio::awaitable<void> QUICNativeConnectionState::waitForReady() {
    co_await throwIfCurrentTaskCancelled();
    auto waiter = platform::Waiter<void>::make();
    {
        std::lock_guard lock(mutex_);
        throwIfTerminalLocked();
        if (isReady_) {
            co_return;
        }
        if (readyWaiter_) {
            fail(Code::duplicateConsumer);
        }
        readyWaiter_ = waiter;
    }
    co_await waitInSlot(waiter, &QUICNativeConnectionState::readyWaiter_);
    co_await throwIfCurrentTaskCancelled();
    std::lock_guard lock(mutex_);
    throwIfTerminalLocked();
    if (!isReady_) {
        fail(Code::notReady);
    }
}

// Never returns normally: a wait that ends without an error still throws closed.
asio::awaitable<void> QUICNativeConnectionState::waitForTermination() {
    co_await throwIfCurrentTaskCancelled();
    auto waiter = platform::Waiter<void>::make();
    {
        std::lock_guard lock(mutex_);
        throwIfTerminalLocked();
        if (terminalWaiter_) {
            fail(Code::duplicateConsumer);
        }
        terminalWaiter_ = waiter;
    }
    co_await waitInSlot(waiter, &QUICNativeConnectionState::terminalWaiter_);
    fail(Code::closed);
}

// Many callers may wait at once, each under its own token. The state must already be ready, and
// the final check rethrows a terminal or unauthenticated state.
asio::awaitable<void> QUICNativeConnectionState::waitUntilAuthenticated() {
    co_await throwIfCurrentTaskCancelled();
    auto waiter = platform::Waiter<void>::make();
    std::uint64_t token = 0;
    {
        std::lock_guard lock(mutex_);
        throwIfTerminalLocked();
        if (!isReady_) {
            fail(Code::notReady);
        }
        if (isAuthenticated_) {
            co_return;
        }
        token = ++nextToken_;
        authenticationWaiters_.emplace(token, waiter);
    }
    std::weak_ptr<QUICNativeConnectionState> weak = weak_from_this();
    std::function<void()> onCancel = [weak, token] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            self->authenticationWaiters_.erase(token);
        }
    };
    co_await waiter->wait(std::move(onCancel));
    co_await throwIfCurrentTaskCancelled();
    std::lock_guard lock(mutex_);
    requireAuthenticatedLocked();
}

asio::awaitable<void> QUICNativeConnectionState::waitUntilChildStreamsReleased() {
    // Returns at once when no child stream is registered. Otherwise it waits for releaseStream to
    // empty the child set, and it checks neither cancellation nor termination.
    auto waiter = platform::Waiter<void>::make();
    {
        std::lock_guard lock(mutex_);
        if (childStreams_.empty()) {
            co_return;
        }
        childClosureWaiters_.push_back(waiter);
    }
    co_await waiter->wait();
}

// ---------------------------------------------------------------------------------------------
// Stream registry

QUICNativeConnectionState::StreamIdentifier QUICNativeConnectionState::addStreamLocked(bool child) {
    // The entry starts with an empty cancel handler, which setCancelHandler may fill exactly once.
    const auto identifier = ++nextIdentifier_;
    streams_.emplace(identifier, CancelHandler());
    if (child) {
        childStreams_.insert(identifier);
    }
    return identifier;
}

// The only registration allowed before authentication, and it needs readiness alone. Until
// authentication the limit is 1, so with one stream registered, a second call throws
// resourceLimitExceeded.
QUICNativeConnectionState::StreamIdentifier QUICNativeConnectionState::registerStream() {
    std::lock_guard lock(mutex_);
    throwIfTerminalLocked();
    if (!isReady_) {
        fail(Code::notReady);
    }
    const std::size_t limit = isAuthenticated_ ? maximumChannelCount : 1;
    if (streams_.size() >= limit) {
        fail(Code::resourceLimitExceeded);
    }
    return addStreamLocked(false);
}

QUICNativeConnectionState::StreamIdentifier QUICNativeConnectionState::registerTransferStream() {
    std::lock_guard lock(mutex_);
    requireAuthenticatedLocked();
    // Transfer streams count against both the total channel cap and their own cap.
    if (streams_.size() >= maximumChannelCount || transferStreams_.size() >= maximumTransferChannelCount) {
        fail(Code::resourceLimitExceeded);
    }
    const auto identifier = addStreamLocked(true);
    transferStreams_.insert(identifier);
    return identifier;
}

QUICNativeConnectionState::StreamIdentifier QUICNativeConnectionState::registerMediaStream(
    QUICStreamKind kind) {
    std::lock_guard lock(mutex_);
    requireAuthenticatedLocked();
    if (kind != QUICStreamKind::video && kind != QUICStreamKind::audio) {
        fail(Code::invalidConfiguration);
    }
    // One video and one audio stream may exist at a time, and the map covers both directions, so
    // an inbound audio stream blocks opening an outbound one.
    for (const auto& [identifier, held] : mediaStreams_) {
        if (held == kind) {
            fail(Code::resourceLimitExceeded);
        }
    }
    if (streams_.size() >= maximumChannelCount) {
        fail(Code::resourceLimitExceeded);
    }
    const auto identifier = addStreamLocked(true);
    mediaStreams_.emplace(identifier, kind);
    return identifier;
}

QUICNativeConnectionState::StreamIdentifier QUICNativeConnectionState::registerOutboundStream(
    QUICStreamKind kind) {
    std::lock_guard lock(mutex_);
    throwIfTerminalLocked();
    // The kind is checked before authentication, so a wrong kind reports invalidConfiguration even
    // when unauthenticated. Outbound slots are separate from inbound ones.
    if (kind != QUICStreamKind::priority && kind != QUICStreamKind::bulk) {
        fail(Code::invalidConfiguration);
    }
    requireAuthenticatedLocked();
    auto& slot = kind == QUICStreamKind::priority ? outboundPriorityStream_ : outboundBulkStream_;
    if (streams_.size() >= maximumChannelCount || slot) {
        fail(Code::resourceLimitExceeded);
    }
    const auto identifier = addStreamLocked(true);
    slot = identifier;
    return identifier;
}

QUICNativeConnectionState::StreamIdentifier QUICNativeConnectionState::registerInboundStream() {
    std::lock_guard lock(mutex_);
    requireAuthenticatedLocked();
    if (streams_.size() >= maximumChannelCount) {
        fail(Code::resourceLimitExceeded);
    }
    const auto identifier = addStreamLocked(true);
    // Stays pending until classified and counts against the channel cap meanwhile.
    pendingStreams_.insert(identifier);
    return identifier;
}

void QUICNativeConnectionState::classifyInboundStream(StreamIdentifier stream, QUICStreamKind kind) {
    std::lock_guard lock(mutex_);
    throwIfTerminalLocked();
    // The stream must still be registered and still pending. On any failure below it stays
    // pending, and the caller releases it.
    if (!pendingStreams_.contains(stream) || !streams_.contains(stream)) {
        fail(Code::invalidConfiguration);
    }
    switch (kind) {
        case QUICStreamKind::interactive:
            fail(Code::invalidProtocol);
        case QUICStreamKind::video:
        case QUICStreamKind::audio:
            for (const auto& [identifier, held] : mediaStreams_) {
                if (held == kind) {
                    fail(Code::resourceLimitExceeded);
                }
            }
            mediaStreams_.emplace(stream, kind);
            break;
        case QUICStreamKind::transfer:
            if (transferStreams_.size() >= maximumTransferChannelCount) {
                fail(Code::resourceLimitExceeded);
            }
            transferStreams_.insert(stream);
            break;
        case QUICStreamKind::priority:
        case QUICStreamKind::bulk: {
            auto& slot = kind == QUICStreamKind::priority ? inboundPriorityStream_ : inboundBulkStream_;
            if (slot) {
                fail(Code::resourceLimitExceeded);
            }
            slot = stream;
            break;
        }
    }
    pendingStreams_.erase(stream);
}

// Fails when the registration is unknown or already has a handler.
void QUICNativeConnectionState::setCancelHandler(CancelHandler handler, StreamIdentifier stream) {
    std::lock_guard lock(mutex_);
    throwIfTerminalLocked();
    auto found = streams_.find(stream);
    if (found == streams_.end() || found->second) {
        fail(Code::invalidConfiguration);
    }
    found->second = std::move(handler);
}

// Unlike setCancelHandler, this overwrites an existing handler, but only for child streams.
void QUICNativeConnectionState::replaceCancelHandler(CancelHandler handler, StreamIdentifier stream) {
    std::lock_guard lock(mutex_);
    throwIfTerminalLocked();
    auto found = streams_.find(stream);
    if (!childStreams_.contains(stream) || found == streams_.end()) {
        fail(Code::invalidConfiguration);
    }
    found->second = std::move(handler);
}

void QUICNativeConnectionState::releaseStream(StreamIdentifier stream) {
    std::vector<std::shared_ptr<platform::Waiter<void>>> waiters;
    // Declared before the lock so the removed handler is destroyed after the lock is released.
    CancelHandler dropped;
    {
        std::lock_guard lock(mutex_);
        // Unknown identifiers are ignored, and the identifier is removed from every index, so
        // releasing twice is harmless.
        if (auto found = streams_.find(stream); found != streams_.end()) {
            dropped = std::move(found->second);
            streams_.erase(found);
        }
        childStreams_.erase(stream);
        transferStreams_.erase(stream);
        pendingStreams_.erase(stream);
        mediaStreams_.erase(stream);
        for (auto* slot :
             {&outboundPriorityStream_, &inboundPriorityStream_, &outboundBulkStream_, &inboundBulkStream_}) {
            if (*slot == stream) {
                slot->reset();
            }
        }
        // Waiters are resumed when the last child stream goes.
        if (childStreams_.empty()) {
            waiters.swap(childClosureWaiters_);
        }
    }
    for (auto& waiter : waiters) {
        waiter->resume();
    }
}

void QUICNativeConnectionState::retainCompletedSendStream(std::shared_ptr<void> stream,
                                                          StreamIdentifier identifier) {
    std::lock_guard lock(mutex_);
    // Nothing is retained after termination, because terminate has already dropped the earlier
    // entries.
    if (!terminalError_) {
        completedSendStreams_[identifier] = std::move(stream);
    }
}

// ---------------------------------------------------------------------------------------------
// Datagram send turn

asio::awaitable<std::uint64_t> QUICNativeConnectionState::acquireDatagramSend() {
    // The first caller takes the free turn immediately. Others queue FIFO while the queue's size
    // does not exceed pulledWindowSenderCount. Example: with a count of 2, a queue holding 2
    // accepts one more entry, and a queue holding 3 throws resourceLimitExceeded.
    co_await throwIfCurrentTaskCancelled();
    auto waiter = platform::Waiter<std::uint64_t>::make();
    std::uint64_t token = 0;
    {
        std::lock_guard lock(mutex_);
        throwIfTerminalLocked();
        if (!isAuthenticated_) {
            fail(Code::notAuthenticated);
        }
        token = ++nextToken_;
        if (!datagramSendIdentifier_) {
            datagramSendIdentifier_ = token;
            co_return token;
        }
        // The one nesting of locks: the state's, then the gate's.
        if (datagramSendWaiters_.size() > outboundAdmission_->pulledWindowSenderCount()) {
            fail(Code::resourceLimitExceeded);
        }
        datagramSendWaiters_.emplace_back(token, waiter);
    }
    std::weak_ptr<QUICNativeConnectionState> weak = weak_from_this();
    std::function<void()> onCancel = [weak, token] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            std::erase_if(self->datagramSendWaiters_,
                          [token](const auto& entry) { return entry.first == token; });
        }
    };
    co_await waiter->wait(std::move(onCancel));
    // A turn handed over after cancellation or after authentication was lost is given back at
    // once.
    co_await confirmDatagramSendTurn(token);
    co_return token;
}

asio::awaitable<void> QUICNativeConnectionState::confirmDatagramSendTurn(std::uint64_t token) {
    const bool cancelled = co_await currentTaskIsCancelled();
    if (cancelled) {
        releaseDatagramSend(token);
        throw olvista::cancellationError();
    }
    try {
        requireAuthenticated();
    } catch (...) {
        releaseDatagramSend(token);
        throw;
    }
}

// The gate is checked again after the turn is taken. Interactive work gives the turn back and
// starts over, and a closed gate gives it back and throws.
asio::awaitable<std::uint64_t> QUICNativeConnectionState::acquireBulkDatagramSend() {
    for (;;) {
        co_await outboundAdmission_->waitForBulkAdmission();
        co_await throwIfCurrentTaskCancelled();
        const auto token = co_await acquireDatagramSend();
        co_await confirmDatagramSendTurn(token);
        switch (outboundAdmission_->admission()) {
            case QUICOutboundAdmissionGate::Admission::closed:
                releaseDatagramSend(token);
                throw QUICOutboundAdmissionGate::Failure(QUICOutboundAdmissionGate::Failure::Code::closed);
            case QUICOutboundAdmissionGate::Admission::interactiveWork:
                releaseDatagramSend(token);
                continue;
            case QUICOutboundAdmissionGate::Admission::open:
                co_return token;
        }
    }
}

void QUICNativeConnectionState::beginDatagramSend() {
    std::lock_guard lock(mutex_);
    throwIfTerminalLocked();
    if (!isAuthenticated_) {
        fail(Code::notAuthenticated);
    }
    // Only one send may be in progress. While it is, releaseDatagramSend keeps the turn where it
    // is.
    if (sendsDatagram_) {
        fail(Code::resourceLimitExceeded);
    }
    sendsDatagram_ = true;
}

void QUICNativeConnectionState::endDatagramSend() {
    std::lock_guard lock(mutex_);
    sendsDatagram_ = false;
}

// Only the current holder can release the turn. Otherwise it passes the turn to the oldest waiter.
// A false resume means that waiter was just cancelled, so the loop releases again on its behalf.
// After termination the turn is simply cleared.
void QUICNativeConnectionState::releaseDatagramSend(std::uint64_t token) {
    for (;;) {
        std::shared_ptr<platform::Waiter<std::uint64_t>> next;
        std::uint64_t nextToken = 0;
        {
            std::lock_guard lock(mutex_);
            if (datagramSendIdentifier_ != token || sendsDatagram_) {
                return;
            }
            datagramSendIdentifier_.reset();
            if (terminalError_ || datagramSendWaiters_.empty()) {
                return;
            }
            nextToken = datagramSendWaiters_.front().first;
            next = std::move(datagramSendWaiters_.front().second);
            datagramSendWaiters_.pop_front();
            datagramSendIdentifier_ = nextToken;
        }
        if (next->resume(nextToken)) {
            return;
        }
        // That waiter was cancelled a moment ago: the turn moves on instead of being lost.
        token = nextToken;
    }
}

// ---------------------------------------------------------------------------------------------
// Reads under the lock

std::optional<QUICNativeTransportError::Code> QUICNativeConnectionState::terminalError() const {
    std::lock_guard lock(mutex_);
    return terminalError_;
}

bool QUICNativeConnectionState::isReady() const {
    std::lock_guard lock(mutex_);
    return isReady_;
}

bool QUICNativeConnectionState::isAuthenticated() const {
    std::lock_guard lock(mutex_);
    return isAuthenticated_;
}

std::optional<platform::NetPath> QUICNativeConnectionState::currentPath() const {
    std::lock_guard lock(mutex_);
    return currentPath_;
}

void QUICNativeConnectionState::updatePath(const platform::NetPath& path) {
    std::lock_guard lock(mutex_);
    if (!terminalError_) {
        currentPath_ = path;
        // takeDatagramLimitRefreshRequest later consumes this flag.
        datagramLimitRefreshIsRequested_ = true;
    }
}

void QUICNativeConnectionState::beginAcceptingIncomingStreams() {
    std::lock_guard lock(mutex_);
    throwIfTerminalLocked();
    // Only one consumer may begin accepting incoming streams.
    if (acceptsIncomingStreams_) {
        fail(Code::duplicateConsumer);
    }
    acceptsIncomingStreams_ = true;
}

bool QUICNativeConnectionState::takeDatagramLimitRefreshRequest() {
    std::lock_guard lock(mutex_);
    // Returns the request and clears it in one step, so each request is taken once.
    return std::exchange(datagramLimitRefreshIsRequested_, false);
}

void QUICNativeConnectionState::requestDatagramLimitRefresh() {
    std::lock_guard lock(mutex_);
    datagramLimitRefreshIsRequested_ = true;
}

std::size_t QUICNativeConnectionState::streamCount() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

std::size_t QUICNativeConnectionState::childStreamCount() const {
    std::lock_guard lock(mutex_);
    return childStreams_.size();
}

std::size_t QUICNativeConnectionState::datagramWaiterCount() const {
    std::lock_guard lock(mutex_);
    return datagramSendWaiters_.size();
}

std::optional<std::uint64_t> QUICNativeConnectionState::datagramSendHolder() const {
    std::lock_guard lock(mutex_);
    return datagramSendIdentifier_;
}

}  // namespace kestrand
