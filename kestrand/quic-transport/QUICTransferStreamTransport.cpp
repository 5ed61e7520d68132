/*
 * Serves one session stream. Send and receive each start their operation as a separate task, keep
 * it while it runs, and pass the outcome to settleOperation, which ends the stream on failure or
 * when the stream is no longer current. finish ends the lifetime, moves out both tasks and the
 * release function, cancels the tasks, and starts one finish task that awaits send, then receive,
 * then calls release; later finish calls await that same task. cancel ends the lifetime and leaves
 * the finish to the background, and the destructor covers a transport dropped without a finish.
 */
#include "kestrand/quic-transport/QUICTransferStreamTransport.hpp"

#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;

// Awaits a task only to learn that it stopped; its result or error is dropped because the stream
// is already ending.
asio::awaitable<void> awaitIgnoringOutcome(const std::optional<platform::Task<void>>& task) {
    if (task) {
        try {
            co_await task->result();
        } catch (...) {
        }
    }
}

// Same for a receive task, whose received value is discarded as well.
asio::awaitable<void> awaitIgnoringOutcome(
    const std::optional<platform::Task<QUICNativeStreamReceive>>& task) {
    if (task) {
        try {
            co_await task->result();
        } catch (...) {
        }
    }
}

asio::awaitable<void> finishInOrder(std::optional<platform::Task<void>> sendTask,
                                    std::optional<platform::Task<QUICNativeStreamReceive>> receiveTask,
                                    std::function<void()> release) {
    // Send first, then receive, and release only after both have stopped, so the stream is given
    // back only once no operation can still use it.
    co_await awaitIgnoringOutcome(sendTask);
    co_await awaitIgnoringOutcome(receiveTask);
    if (release) {
        release();
    }
}

}  // namespace

std::shared_ptr<QUICTransferStreamTransport> QUICTransferStreamTransport::make(
    asio::any_io_executor executor, std::shared_ptr<QUICProbeSessionLifetime> lifetime,
    Implementations implementations) {
    return std::shared_ptr<QUICTransferStreamTransport>(new QUICTransferStreamTransport(
        std::move(executor), std::move(lifetime), std::move(implementations)));
}

// After a finish, implementations_ was reset, so release is empty here and the stream is not
// released a second time.
QUICTransferStreamTransport::~QUICTransferStreamTransport() {
    lifetime_->end();
    if (sendTask_) {
        sendTask_->cancel();
    }
    if (receiveTask_) {
        receiveTask_->cancel();
    }
    if (implementations_.release) {
        implementations_.release();
    }
}

void QUICTransferStreamTransport::ensureCurrent() const {
    // All three must hold; a missing isCurrent function counts as not current.
    if (lifetime_->isCurrent() && implementations_.isCurrent && implementations_.isCurrent()) {
        return;
    }
    throw QUICNativeTransportError(Code::cancelled);
}

asio::awaitable<void> QUICTransferStreamTransport::finish() {
    // Holds this transport across the suspension below, since the caller may be its last holder.
    auto self = shared_from_this();
    lifetime_->end();
    // Only the first call builds the finish task; cancel, settleOperation and direct callers all
    // await the same finishTask_, so release runs at most once.
    if (!finishTask_) {
        auto sendTask = std::move(sendTask_);
        auto receiveTask = std::move(receiveTask_);
        auto release = std::move(implementations_.release);
        // Moving out of an optional leaves it engaged, so the members are reset explicitly; the
        // destructor and later calls then see no running task.
        sendTask_.reset();
        receiveTask_.reset();
        // Clearing the implementations drops send, receive and isCurrent, so ensureCurrent now
        // fails with cancelled and the destructor finds no release to repeat.
        implementations_ = Implementations{};
        if (sendTask) {
            sendTask->cancel();
        }
        if (receiveTask) {
            receiveTask->cancel();
        }
        auto body = finishInOrder(std::move(sendTask), std::move(receiveTask), std::move(release));
        finishTask_ = platform::Task<void>::start(executor_, std::move(body));
    }
    auto task = *finishTask_;
    // The finish runs to its end even when this caller stops waiting.
    co_await task.result();
}

void QUICTransferStreamTransport::cancel() {
    // The lifetime ends before the background finish runs, so an in-flight send or receive that
    // settles next already sees the stream as not current.
    lifetime_->end();
    // self is a parameter, not a capture, so the coroutine frame owns it; a captured value would
    // die with the temporary lambda before the coroutine resumes.
    auto body = [](std::shared_ptr<QUICTransferStreamTransport> self) -> asio::awaitable<void> {
        co_await self->finish();
    }(shared_from_this());
    platform::Task<void>::start(executor_, std::move(body));
}

asio::awaitable<void> QUICTransferStreamTransport::settleOperation(std::exception_ptr failure,
                                                                   bool operationFinished) {
    if (failure) {
        // Example: the caller's task was cancelled while the stream operation still ran, so the
        // stream ends in the background instead of being awaited from a cancelled task. Any other
        // failure waits for the full finish before it is rethrown.
        if (isCancellationError(failure) && !operationFinished) {
            cancel();  // the caller was cancelled while the operation ran
        } else {
            co_await finish();
        }
        std::rethrow_exception(failure);
    }
    std::exception_ptr stale;
    // The operation succeeded, but the stream or its connection may have stopped being current
    // while it ran; that case is also ended and reported as cancelled.
    try {
        ensureCurrent();
    } catch (...) {
        stale = std::current_exception();
    }
    if (stale) {
        co_await finish();
        std::rethrow_exception(stale);
    }
}

asio::awaitable<void> QUICTransferStreamTransport::send(std::vector<std::uint8_t> bytes, bool isComplete) {
    auto self = shared_from_this();
    co_await throwIfCurrentTaskCancelled();
    ensureCurrent();
    if (sendTask_) {
        throw QUICNativeTransportError(Code::duplicateConsumer);
    }
    // Once a send has ended the local side, no further send is accepted, not even another end.
    if (sendIsComplete_) {
        throw QUICNativeTransportError(Code::closed);
    }
    // Example: an empty chunk is allowed only as the end marker. The limit is 48 + 65 536 + 24 =
    // 65 608 bytes, so a chunk of 65 609 bytes fails.
    if (bytes.size() > maximumSendByteCount || (bytes.empty() && !isComplete)) {
        throw QUICNativeTransportError(Code::resourceLimitExceeded);
    }
    if (!implementations_.send) {
        throw QUICNativeTransportError(Code::closed);
    }
    auto operation = implementations_.send(std::move(bytes), isComplete);
    auto task = platform::Task<void>::start(executor_, std::move(operation));
    // Recorded before awaiting, so an overlapping send fails with duplicateConsumer and finish can
    // cancel this one.
    sendTask_ = task;
    std::exception_ptr failure;
    try {
        co_await task.result();
    } catch (...) {
        failure = std::current_exception();
    }
    // isFinished tells whether the failure came from the operation itself or from this caller
    // being cancelled while the operation still ran.
    co_await settleOperation(failure, task.isFinished());
    // Reached only when settleOperation did not throw; on failure, a finish (now or in the
    // background) takes the task instead.
    sendTask_.reset();
    // Only a send that succeeded with isComplete marks the local side as ended.
    sendIsComplete_ = isComplete;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> QUICTransferStreamTransport::receive(
    std::size_t maximumByteCount) {
    auto self = shared_from_this();
    co_await throwIfCurrentTaskCancelled();
    ensureCurrent();
    if (receiveTask_) {
        throw QUICNativeTransportError(Code::duplicateConsumer);
    }
    // Example: receive(0) or receive(65 537) fails with resourceLimitExceeded.
    if (maximumByteCount < 1 || maximumByteCount > maximumReceiveByteCount) {
        throw QUICNativeTransportError(Code::resourceLimitExceeded);
    }
    // After the peer has ended its side, each further read returns nothing without calling the
    // stream.
    if (receiveIsComplete_) {
        co_return std::nullopt;
    }
    if (!implementations_.receive) {
        throw QUICNativeTransportError(Code::closed);
    }
    auto operation = implementations_.receive(maximumByteCount);
    auto task = platform::Task<QUICNativeStreamReceive>::start(executor_, std::move(operation));
    receiveTask_ = task;
    std::exception_ptr failure;
    QUICNativeStreamReceive result;
    try {
        result = co_await task.result();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await settleOperation(failure, task.isFinished());
    receiveTask_.reset();
    // A read must stay within the requested bound and may be empty only when it carries the end;
    // otherwise the stream is ended and the read reported as a protocol violation.
    if (result.bytes.size() > maximumByteCount || (result.bytes.empty() && !result.isComplete)) {
        co_await finish();
        throw QUICNativeTransportError(Code::invalidProtocol);
    }
    receiveIsComplete_ = result.isComplete;
    // An empty final read reports the end at once. A non-empty final read returns its bytes now,
    // and the next call returns nothing.
    if (result.bytes.empty()) {
        co_return std::nullopt;
    }
    co_return std::move(result.bytes);
}

QUICTransferStream QUICTransferStreamTransport::makeStream() {
    auto self = shared_from_this();
    return QUICTransferStream{
        [self](std::vector<std::uint8_t> bytes, bool isComplete) {
            return self->send(std::move(bytes), isComplete);
        },
        [self](std::size_t maximum) { return self->receive(maximum); },
        [self] { self->cancel(); },
        [self] { return self->finish(); },
    };
}

asio::awaitable<olvista::QUICStreamHeader> readStreamHeader(QUICTransferStream stream,
                                                            olvista::UUID sessionIdentifier,
                                                            olvista::QUICStreamOpener localRole) {
    std::vector<std::uint8_t> buffer;
    const std::size_t count = olvista::QUICReliableStreamCodec::streamHeaderByteCount;
    // A read may return fewer bytes than asked, so each request is for what is still missing.
    // Example: with a 48-byte header, a first chunk of 30 bytes leads to a request for 18.
    while (buffer.size() < count) {
        co_await throwIfCurrentTaskCancelled();
        const auto missing = count - buffer.size();
        auto chunk = co_await stream.receive(missing);
        // An ended stream, an empty chunk or an oversized chunk before the header is complete is a
        // protocol violation.
        if (!chunk || chunk->empty() || chunk->size() > missing) {
            throw QUICNativeTransportError(Code::invalidProtocol);
        }
        buffer.insert(buffer.end(), chunk->begin(), chunk->end());
    }
    auto header = olvista::QUICReliableStreamCodec::decodeStreamHeader(buffer);
    // A stream whose header claims the local role as opener would be one this side opened, so it
    // cannot arrive here as a peer-opened stream.
    if (header.kind() == olvista::QUICStreamKind::interactive ||
        header.sessionIdentifier() != sessionIdentifier || header.opener() == localRole) {
        throw QUICNativeTransportError(Code::invalidProtocol);
    }
    co_return header;
}

}  // namespace kestrand
