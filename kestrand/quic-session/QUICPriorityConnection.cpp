/*
 * Runs one control lane of the session. `make` accepts only a fresh channel. `startOpening` then
 * launches a task that builds a header, opens a stream and writes the channel's opening bytes.
 * `send` queues message batches, and a single drain task encodes them and writes each in pieces of
 * at most `maximumWriteByteCount` bytes. `acceptInboundStream` sets up the peer's stream and waits
 * on a receive task that hands each decoded message to `onControl`. Every coroutine rechecks
 * `isOpen` after its awaits. `close` runs `closeBody` once in its own task, which cancels the work
 * tasks, fails queued waiters and finishes the sending stream.
 */
#include "kestrand/quic-session/QUICPriorityConnection.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"

namespace kestrand {

namespace {

using Code = QUICInteractiveConnectionError::Code;

// Passes the task's outcome into the waiter, so whoever waits on the waiter gets the task's
// success or its exception.
asio::awaitable<void> observe(platform::Task<void> task, std::shared_ptr<platform::Waiter<void>> waiter) {
    try {
        co_await task.result();
        waiter->resume();
    } catch (...) {
        waiter->fail(std::current_exception());
    }
}

}  // namespace

// The task handle is copied both into the observer and into the cancel action, so a cancel reaches
// the task only through that action.
asio::awaitable<void> joinCancellingWithCaller(platform::Task<void> task) {
    auto executor = co_await asio::this_coro::executor;
    auto waiter = platform::Waiter<void>::make();
    platform::Task<void>::start(executor, observe(task, waiter));
    // A named action: GCC 12 destroys temporaries inside a co_await expression twice.
    std::function<void()> onCancel = [task] { task.cancel(); };
    co_await waiter->wait(std::move(onCancel));
}

std::shared_ptr<QUICPriorityConnection> QUICPriorityConnection::make(asio::any_io_executor executor,
                                                                     olvista::QUICPriorityChannel channel,
                                                                     Configuration configuration) {
    // A channel already closed, sending or receiving would clash with `beginSending` and
    // `beginReceiving` later. The identity registry is required because both directions use it for
    // headers.
    if (channel.isClosed() || channel.isSending() || channel.isReceiving() ||
        !configuration.channelIdentities) {
        throw QUICInteractiveConnectionError(Code::invalidConfiguration);
    }
    // The constructor is private, so `make` builds the object with `new` inside a shared pointer,
    // which `shared_from_this` needs.
    return std::shared_ptr<QUICPriorityConnection>(
        new QUICPriorityConnection(std::move(executor), std::move(channel), std::move(configuration)));
}

// `channel_` is declared after `generation_`, `kind_` and `localRole_`, so those three read the
// channel before it is moved into `channel_`.
QUICPriorityConnection::QUICPriorityConnection(asio::any_io_executor executor,
                                               olvista::QUICPriorityChannel channel,
                                               Configuration configuration)
    : executor_(std::move(executor)),
      generation_(channel.generation()),
      kind_(channel.kind()),
      localRole_(channel.sender()),
      channelIdentities_(std::move(configuration.channelIdentities)),
      isCurrent_(std::move(configuration.isCurrent)),
      openStream_(std::move(configuration.openStream)),
      onControl_(std::move(configuration.onControl)),
      onFailure_(std::move(configuration.onFailure)),
      channel_(std::move(channel)) {}

// Counts the batch being written plus every queued batch. For example, an active batch of 10 and
// queued batches of 30 and 20 give 60, so `send` refuses a new batch of 5 because 65 exceeds 64.
std::size_t QUICPriorityConnection::pendingMessageCount() const {
    std::size_t count = activeSend_ ? activeSend_->messages.size() : 0;
    for (const auto& send : pendingSends_) {
        count += send.messages.size();
    }
    return count;
}

bool QUICPriorityConnection::isOpen() const {
    // `isCurrent_` comes from the session, so the lane counts as closed as soon as the session
    // stops being current, even before `close` runs.
    return !isClosed_ && isCurrent_() && !channel_.isClosed();
}

asio::awaitable<void> QUICPriorityConnection::requireOpen() {
    // Cancellation is checked before openness, so a cancelled caller sees a cancellation error
    // rather than `closed`.
    co_await throwIfCurrentTaskCancelled();
    if (!isOpen()) {
        throw QUICInteractiveConnectionError(Code::closed);
    }
}

void QUICPriorityConnection::startOpening() {
    if (!isOpen()) {
        throw QUICInteractiveConnectionError(Code::closed);
    }
    // A lane has one sending stream. A second call made while the opening runs, or after it has
    // succeeded, is refused.
    if (openingTask_ || sendingStream_) {
        throw QUICInteractiveConnectionError(Code::invalidConfiguration);
    }
    // The task holds a shared pointer to the connection, so the connection stays alive until the
    // opening ends.
    openingTask_ = platform::Task<void>::start(executor_, openSendingStream(shared_from_this()));
}

asio::awaitable<void> QUICPriorityConnection::reportFailure(std::exception_ptr error) {
    // Once closing has begun, nothing is reported, so teardown's own cancellations never reach
    // `onFailure`. The await runs on a local copy of the handler.
    if (!isClosed_ && onFailure_) {
        auto onFailure = onFailure_;
        co_await onFailure(std::move(error));
    }
}

asio::awaitable<void> QUICPriorityConnection::openSendingStream(
    std::shared_ptr<QUICPriorityConnection> self) {
    std::optional<QUICTransferStream> stream;
    std::exception_ptr failure;
    try {
        // Openness is rechecked after each await, because the session may stop being current
        // during any of them.
        co_await self->requireOpen();
        const auto header = co_await self->channelIdentities_->makeHeader(
            self->kind_, olvista::QUICReliableStreamCodec::zeroIdentifier, self->generation_);
        co_await self->requireOpen();
        stream = co_await self->openStream_(header);
        co_await self->requireOpen();
        // The channel's opening bytes are written without ending the stream (`false`).
        auto opening = self->channel_.beginSending(header, self->generation_);
        co_await stream->send(std::move(opening), false);
        co_await self->requireOpen();
        // The stream becomes the lane's only after the last check. `startSendingIfNeeded` then
        // drains any batches queued while it was opening.
        self->sendingStream_ = std::move(stream);
        self->startSendingIfNeeded();
        self->openingTask_.reset();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Clears the cancellation so the cleanup awaits below can still run when `closeBody` cancelled
    // this task.
    co_await asio::this_coro::reset_cancellation_state();
    // A stream that was opened but never stored has no other owner, so it is cancelled and
    // finished here.
    if (stream) {
        stream->cancel();
        co_await stream->finish();
    }
    co_await self->reportFailure(failure);
    // Once closing has begun the handle belongs to `closeBody`, which may not have taken it yet,
    // so it is left alone.
    if (!self->isClosed_) {
        self->openingTask_.reset();
    }
}

asio::awaitable<void> QUICPriorityConnection::send(std::vector<olvista::QUICControlMessage> messages,
                                                   bool waitsForCompletion) {
    co_await throwIfCurrentTaskCancelled();
    if (!isOpen()) {
        throw QUICInteractiveConnectionError(Code::closed);
    }
    // An empty batch returns without taking an identifier or touching the queue.
    if (messages.empty()) {
        co_return;
    }
    // Every message must belong to this lane's kind, otherwise the whole batch is refused.
    for (const auto& message : messages) {
        if (olvista::QUICPriorityChannel::lane(message) != kind_) {
            throw QUICInteractiveConnectionError(Code::invalidConfiguration);
        }
    }
    auto self = shared_from_this();
    // Going over the limit counts as a lane failure. It is reported through `onFailure` and also
    // thrown to the caller.
    if (pendingMessageCount() + messages.size() > maximumMessageCount) {
        auto error = std::make_exception_ptr(QUICInteractiveConnectionError(Code::resourceLimitExceeded));
        co_await reportFailure(error);
        std::rethrow_exception(error);
    }
    // Identifiers start at 1 and only increase; `cancelSend` uses them to find the batch.
    const std::uint64_t identifier = ++nextIdentifier_;
    // Without a continuation, a later write failure reaches no caller directly, only `onFailure`.
    if (!waitsForCompletion) {
        pendingSends_.push_back(PendingSend{identifier, std::move(messages), nullptr});
        startSendingIfNeeded();
        co_return;
    }
    auto continuation = platform::Waiter<void>::make();
    pendingSends_.push_back(PendingSend{identifier, std::move(messages), continuation});
    startSendingIfNeeded();
    std::weak_ptr<QUICPriorityConnection> weak = self;
    auto executor = executor_;
    // The action only posts to the executor, because the actor's members may be touched only
    // there. It holds a weak pointer, so a pending cancel does not keep the lane alive.
    std::function<void()> onCancel = [weak, executor, identifier] {
        asio::post(executor, [weak, identifier] {
            if (auto lane = weak.lock()) {
                lane->cancelSend(identifier);
            }
        });
    };
    // Resumes when the drain task has written the batch. Fails on a write error, on `close`, or on
    // cancellation through `cancelSend`.
    co_await continuation->wait(std::move(onCancel));
}

void QUICPriorityConnection::startSendingIfNeeded() {
    // Called after each queuing and after the stream opens. It does nothing while a drain runs,
    // before the stream exists, with an empty queue, or once closed.
    if (isDraining_ || !sendingStream_ || pendingSends_.empty() || isClosed_) {
        return;
    }
    // The loop may run to its end before `start` returns, so its own flag marks it, not the handle.
    isDraining_ = true;
    sendTask_ = platform::Task<void>::start(executor_, drainPendingSends(shared_from_this()));
}

asio::awaitable<void> QUICPriorityConnection::drainPendingSends(
    std::shared_ptr<QUICPriorityConnection> self) {
    // Takes batches one at a time in queue order, so messages go out in the order `send` was
    // called.
    while (!self->isClosed_) {
        if (self->pendingSends_.empty() || !self->sendingStream_) {
            break;
        }
        // The batch moves into `activeSend_` before writing, so `pendingMessageCount` still counts
        // it and `cancelSend` can find it.
        self->activeSend_ = std::move(self->pendingSends_.front());
        self->pendingSends_.erase(self->pendingSends_.begin());
        std::exception_ptr failure;
        try {
            co_await self->requireOpen();
            std::vector<std::uint8_t> buffer;
            for (const auto& message : self->activeSend_->messages) {
                // All of the batch's records are encoded into one buffer first, then split.
                auto record = self->channel_.encode(message, self->generation_);
                buffer.insert(buffer.end(), record.begin(), record.end());
            }
            std::size_t offset = 0;
            while (offset < buffer.size()) {
                // For example, a 150000-byte buffer goes out as pieces of 65536, 65536 and 18928
                // bytes.
                const std::size_t count = std::min(maximumWriteByteCount, buffer.size() - offset);
                std::vector<std::uint8_t> piece(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                                                buffer.begin() + static_cast<std::ptrdiff_t>(offset + count));
                auto stream = *self->sendingStream_;
                co_await stream.send(std::move(piece), false);
                offset += count;
                // Openness is checked between pieces but not after the last one, so a fully
                // written batch still completes even if the lane closed just then.
                if (offset < buffer.size()) {
                    co_await self->requireOpen();
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Clears the cancellation so the failure report can be awaited when the write was
            // cancelled by `closeBody`.
            co_await asio::this_coro::reset_cancellation_state();
            co_await self->reportFailure(failure);
            // The failed batch's waiter gets the same error. Batches still queued stay queued, and
            // the loop stops.
            if (self->activeSend_) {
                auto continuation = std::move(self->activeSend_->continuation);
                self->activeSend_.reset();
                if (continuation) {
                    continuation->fail(failure);
                }
            }
            break;
        }
        // A waiter already taken by `cancelSend` is null here, so a cancelled caller hears nothing
        // more.
        if (self->activeSend_) {
            auto continuation = std::move(self->activeSend_->continuation);
            self->activeSend_.reset();
            if (continuation) {
                continuation->resume();
            }
        }
    }
    // Cleared only after the loop, so `startSendingIfNeeded` calls made during the drain start no
    // second task. Batches they queue are picked up by this loop.
    self->isDraining_ = false;
}

void QUICPriorityConnection::cancelSend(std::uint64_t identifier) {
    // A batch still queued is removed and its waiter failed with cancellation, so it is never
    // written.
    for (std::size_t index = 0; index < pendingSends_.size(); ++index) {
        if (pendingSends_[index].identifier == identifier) {
            auto continuation = std::move(pendingSends_[index].continuation);
            pendingSends_.erase(pendingSends_.begin() + static_cast<std::ptrdiff_t>(index));
            if (continuation) {
                continuation->fail(platform::cancellationErrorPtr());
            }
            return;
        }
    }
    // A batch already being written cannot be recalled. Only its waiter is detached and failed,
    // and its bytes still go out.
    if (activeSend_ && activeSend_->identifier == identifier && activeSend_->continuation) {
        auto continuation = std::move(activeSend_->continuation);
        activeSend_->continuation = nullptr;
        continuation->fail(platform::cancellationErrorPtr());
    }
}

asio::awaitable<void> QUICPriorityConnection::acceptInboundStream(olvista::QUICStreamHeader header,
                                                                  QUICTransferStream stream) {
    auto self = shared_from_this();
    std::exception_ptr setupFailure;
    try {
        co_await requireOpen();
        // The stream must be of this lane's kind and opened by the peer, not by the local role.
        if (header.kind() != kind_ || header.opener() == localRole_) {
            throw QUICInteractiveConnectionError(Code::protocolViolation);
        }
        // A lane takes one inbound stream. The check is repeated after `acceptHeader`'s await,
        // since another stream may have been accepted meanwhile.
        if (receivingStream_ || channel_.isReceiving()) {
            throw olvista::QUICReliableStreamError(
                olvista::QUICReliableStreamError::Code::channelLimitExceeded);
        }
        co_await channelIdentities_->acceptHeader(header, generation_);
        co_await requireOpen();
        if (receivingStream_ || channel_.isReceiving()) {
            throw olvista::QUICReliableStreamError(
                olvista::QUICReliableStreamError::Code::channelLimitExceeded);
        }
        channel_.beginReceiving(header, generation_);
    } catch (...) {
        setupFailure = std::current_exception();
    }
    // A refused stream is cancelled and finished before the error is rethrown; `receivingStream_`
    // stays unset.
    if (setupFailure) {
        co_await asio::this_coro::reset_cancellation_state();
        stream.cancel();
        co_await stream.finish();
        std::rethrow_exception(setupFailure);
    }
    receivingStream_ = stream;
    receiveTask_ = platform::Task<void>::start(executor_, receiveMessages(self, stream));
    std::exception_ptr failure;
    try {
        co_await joinCancellingWithCaller(*receiveTask_);
        // `receiveMessages` leaves its loop only by throwing, but a normal return is still turned
        // into `closed`.
        failure = std::make_exception_ptr(QUICInteractiveConnectionError(Code::closed));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::reset_cancellation_state();
    // Once closing has begun the handle is left for `closeBody`.
    if (!isClosed_) {
        receiveTask_.reset();
    }
    stream.cancel();
    // Reported unless closing, then thrown, so this method never returns normally.
    co_await reportFailure(failure);
    std::rethrow_exception(failure);
}

asio::awaitable<void> QUICPriorityConnection::receiveMessages(std::shared_ptr<QUICPriorityConnection> self,
                                                              QUICTransferStream stream) {
    for (;;) {
        co_await self->requireOpen();
        auto chunk = co_await stream.receive(olvista::QUICPriorityChannel::maximumReceiveByteCount);
        // The end of the stream tells the channel that receiving is finished, and the lane then
        // ends as `closed`.
        if (!chunk) {
            self->channel_.finishReceiving(self->generation_);
            throw QUICInteractiveConnectionError(Code::closed);
        }
        // A stream never hands out an empty piece before its end, nor more than was asked for.
        if (chunk->empty()) {
            throw QUICInteractiveConnectionError(Code::connectionFailed);
        }
        // A chunk larger than the requested `maximumReceiveByteCount` is refused.
        if (chunk->size() > static_cast<std::size_t>(olvista::QUICPriorityChannel::maximumReceiveByteCount)) {
            throw QUICInteractiveConnectionError(Code::resourceLimitExceeded);
        }
        co_await self->requireOpen();
        auto messages = self->channel_.receive(*chunk, self->generation_);
        // Decoded messages go to `onControl` one by one in order, with openness rechecked after
        // each handler returns.
        for (auto& message : messages) {
            auto onControl = self->onControl_;
            co_await onControl(std::move(message));
            co_await self->requireOpen();
        }
    }
}

asio::awaitable<void> QUICPriorityConnection::close() {
    auto self = shared_from_this();
    // Only the first caller starts the close; every caller, including later ones, waits for the
    // same task.
    if (!isClosed_) {
        // Closed from now on for every other operation; the work runs once, in a task of its own,
        // so that a caller cancelled halfway cannot leave the streams unfinished and every later
        // caller waiting for ever.
        isClosed_ = true;
        closeTask_ = platform::Task<void>::start(executor_, closeBody(self));
    }
    // Cancellation throwing is switched off while waiting, so a cancelled caller still waits for
    // the close to end. The caller's own setting is restored afterwards.
    const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await closeTask_.finished();
    co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
}

asio::awaitable<void> QUICPriorityConnection::closeBody(std::shared_ptr<QUICPriorityConnection> self) {
    // A moved-from `std::optional` still holds a value, so the explicit resets are what empty the
    // members.
    auto opening = std::move(self->openingTask_);
    auto sending = std::move(self->sendTask_);
    auto receiving = std::move(self->receiveTask_);
    self->openingTask_.reset();
    self->sendTask_.reset();
    self->receiveTask_.reset();
    auto queued = std::move(self->pendingSends_);
    self->pendingSends_.clear();
    // The streams are copied, not moved, so tasks still running keep seeing them until they end.
    auto sendingStream = self->sendingStream_;
    auto receivingStream = self->receivingStream_;
    self->channel_.cancel();
    for (auto* task : {&opening, &sending, &receiving}) {
        if (*task) {
            (*task)->cancel();
        }
    }
    if (sendingStream) {
        sendingStream->cancel();
    }
    if (receivingStream) {
        receivingStream->cancel();
    }
    const auto closed = std::make_exception_ptr(QUICInteractiveConnectionError(Code::closed));
    // Only queued waiters are failed here. The active batch's waiter is failed by the drain task
    // when its cancelled write throws.
    for (auto& send : queued) {
        if (send.continuation) {
            send.continuation->fail(closed);
        }
    }
    // All three tasks must end before the sending stream is finished and the members are cleared.
    for (auto* task : {&opening, &sending, &receiving}) {
        if (*task) {
            co_await (*task)->finished();
        }
    }
    // Only the sending stream is finished; the receiving stream was only cancelled above.
    if (self->sendingStream_) {
        auto stream = *self->sendingStream_;
        co_await stream.finish();
    }
    self->sendingStream_.reset();
    self->receivingStream_.reset();
}

}  // namespace kestrand
