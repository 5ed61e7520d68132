/*
 * Runs the transfer operations of one authenticated QUIC session. A requester registers an
 * operation and sends a request. The holder gets the request through its handlers and answers with
 * an offer; the requester accepts it with an authorization. The holder then opens a transfer
 * stream and sends encoded chunk records on it, which the requester decodes and hands to its
 * handlers. The authorization state checks each step, and the operation map ties each identifier
 * to its stream, encoder and readiness. Small tasks run request delivery, stream opening and
 * cancellation cleanup, and their maps count toward the operation limit. Cancellation and close
 * remove operations first, then cancel streams, tasks and waiters, so failure paths that run later
 * find nothing left to undo.
 */
#include "kestrand/quic-transfers/QUICTransferConnection.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamDecoder.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "olvista/quic-session/QUICTransferAuthorizationError.hpp"

// GCC 12 reports a mismatched delete for the frames of some of these coroutines: Asio's awaitable
// frames pair their own allocation and deallocation, so the report is false. The same compiler may
// destroy temporaries of a co_await expression twice, so every awaited call is first made into a
// named local.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kestrand {

namespace {

using Error = QUICTransferConnectionError;
using olvista::QUICControlMessage;
using olvista::UUID;

// Wraps a connection error code in an exception_ptr, the form that Waiter::fail takes.
std::exception_ptr connectionError(Error::Code code) {
    return std::make_exception_ptr(Error(code));
}

// Turns the encoded header into an owned byte vector. The sending side writes these bytes as the
// first data on its stream, and the receiving side feeds them to its decoder.
std::vector<std::uint8_t> headerBytes(const olvista::QUICStreamHeader& header) {
    const auto encoded = olvista::QUICReliableStreamCodec::encode(header);
    return {encoded.begin(), encoded.end()};
}

// The body of a cancellation's cleanup: it holds no reference to the connection.
asio::awaitable<void> cleanUpCancelledOperation(
    std::function<asio::awaitable<void>(UUID)> onCancelled, UUID operationIdentifier, bool tellsPeer,
    std::function<bool()> isCurrent, std::function<asio::awaitable<void>(QUICControlMessage)> sendControl,
    std::optional<QUICTransferStream> stream) {
    // A failing onCancelled handler is swallowed, so the peer is still told and the stream still
    // finished.
    if (onCancelled) {
        try {
            auto onCancelledCall = onCancelled(operationIdentifier);
            co_await std::move(onCancelledCall);
        } catch (...) {
        }
    }
    // Currency is checked again here because the session may have moved on while onCancelled was
    // awaited.
    if (tellsPeer && isCurrent()) {
        try {
            auto sendControlCall = sendControl(
                QUICControlMessage{QUICControlMessage::TransferCancellation{operationIdentifier}});
            co_await std::move(sendControlCall);
        } catch (...) {
        }
    }
    // A failure to finish is not caught, so it becomes the cleanup task's result; callers await it
    // through settleDeafly, which discards it.
    if (stream) {
        auto finishCall = stream->finish();
        co_await std::move(finishCall);
    }
}

// Takes the stream by value, so the coroutine frame owns its own handle whatever happens to the
// caller's copy.
asio::awaitable<void> finishStream(QUICTransferStream stream) {
    co_await stream.finish();
}

// The handlers arrive as a copy, so the notification still works after closeBody has reset
// handlers_.
asio::awaitable<void> notifyCancelled(std::optional<QUICTransferConnection::Handlers> handlers,
                                      UUID identifier) {
    if (handlers && handlers->onCancelled) {
        auto onCancelledCall = handlers->onCancelled(identifier);
        co_await std::move(onCancelledCall);
    }
}

// Both task bodies get only a weak pointer, so a task that starts after the connection is gone
// does nothing.
asio::awaitable<void> runRequestTask(std::weak_ptr<QUICTransferConnection> weak,
                                     olvista::QUICTransferRequest request);
asio::awaitable<void> runOpeningTask(std::weak_ptr<QUICTransferConnection> weak, UUID identifier);

}  // namespace

// The two task bodies reach the connection's private members through this door.
struct QUICTransferConnectionTasks {
    // Awaits the private member coroutine through a named local, as the note at the top of the
    // file requires.
    static asio::awaitable<void> deliverRequest(QUICTransferConnection& connection,
                                                olvista::QUICTransferRequest request) {
        auto deliverRequestCall = connection.deliverRequest(std::move(request));
        co_await std::move(deliverRequestCall);
    }
    static asio::awaitable<void> openSendingStream(QUICTransferConnection& connection, UUID identifier) {
        auto openSendingStreamCall = connection.openSendingStream(identifier);
        co_await std::move(openSendingStreamCall);
    }
};

// Accepts only a registry that is authenticated, not closed, and still unused, with no channels,
// pending operations or history. The identity registry must match its session, generation and
// local role, and the isCurrent, sendControl and openStream callbacks must be set. Any mismatch
// throws invalidConfiguration before anything is built.
std::shared_ptr<QUICTransferConnection> QUICTransferConnection::make(
    asio::any_io_executor executor, olvista::QUICReliableChannelRegistry registry,
    olvista::QUICStreamOpener localRole, std::shared_ptr<QUICChannelIdentityRegistry> channelIdentities,
    const std::vector<std::string>& selectedFeatures, Callbacks callbacks) {
    if (!registry.isAuthenticated() || registry.isClosed() || registry.channelCount() != 0 ||
        registry.pendingOperationCount() != 0 || registry.operationHistoryCount() != 0) {
        throw Error(Error::Code::invalidConfiguration);
    }
    // The generation is read once; every later registry and authorization call passes the stored
    // generation_.
    const std::uint64_t generation = registry.generation();
    if (!channelIdentities || channelIdentities->sessionIdentifier() != registry.sessionIdentifier() ||
        channelIdentities->generation() != generation || channelIdentities->localRole() != localRole ||
        !callbacks.isCurrent || !callbacks.sendControl || !callbacks.openStream) {
        throw Error(Error::Code::invalidConfiguration);
    }
    // Seeds the authorization state with the session, generation, role and the negotiated
    // features.
    olvista::QUICTransferAuthorizationState authorization(registry.sessionIdentifier(), generation, localRole,
                                                          selectedFeatures);
    return std::shared_ptr<QUICTransferConnection>(new QUICTransferConnection(
        std::move(executor), std::move(registry), localRole, std::move(channelIdentities),
        std::move(authorization), std::move(callbacks)));
}

// Adapts the session's generic channel parameters to make, so validation is the same for both ways
// of construction.
QUICSessionTransferChannel::Factory QUICTransferConnection::sessionChannelFactory() {
    return
        [](QUICSessionTransferChannel::Parameters parameters) -> std::shared_ptr<QUICSessionTransferChannel> {
            // Only the three callbacks that the session supplies are filled in here.
            Callbacks callbacks{
                .isCurrent = std::move(parameters.isCurrent),
                .sendControl = std::move(parameters.sendControl),
                .openStream = std::move(parameters.openStream),
            };
            return make(std::move(parameters.executor), std::move(parameters.registry), parameters.localRole,
                        std::move(parameters.channelIdentities), parameters.selectedFeatures,
                        std::move(callbacks));
        };
}

QUICTransferConnection::QUICTransferConnection(asio::any_io_executor executor,
                                               olvista::QUICReliableChannelRegistry registry,
                                               olvista::QUICStreamOpener localRole,
                                               std::shared_ptr<QUICChannelIdentityRegistry> channelIdentities,
                                               olvista::QUICTransferAuthorizationState authorization,
                                               Callbacks callbacks)
    : executor_(std::move(executor)),
      generation_(registry.generation()),
      localRole_(localRole),
      channelIdentities_(std::move(channelIdentities)),
      callbacks_(std::move(callbacks)),
      registry_(std::move(registry)),
      authorization_(std::move(authorization)) {}

// Gives the role opposite to ours. Incoming requests, offers and acceptances are checked against
// it, so a message that claims our own role is refused.
olvista::QUICStreamOpener QUICTransferConnection::peerRole() const noexcept {
    return localRole_ == olvista::QUICStreamOpener::client ? olvista::QUICStreamOpener::host
                                                           : olvista::QUICStreamOpener::client;
}

// Cancellation of the calling task is honoured before the closed checks. The connection counts as
// closed if close has begun, the session is no longer current, or the registry has lost
// authentication or closed.
asio::awaitable<void> QUICTransferConnection::ensureOpen() const {
    co_await throwIfCurrentTaskCancelled();
    if (isClosed_ || !callbacks_.isCurrent() || !registry_.isAuthenticated() || registry_.isClosed()) {
        throw Error(Error::Code::closed);
    }
}

// beginCancel, closeBody and a finished transfer all remove the operation's entry, so this is how
// a step notices that its operation ended while it waited.
asio::awaitable<void> QUICTransferConnection::ensureRegistered(const UUID& operationIdentifier) const {
    co_await ensureOpen();
    if (!operations_.contains(operationIdentifier)) {
        throw Error(Error::Code::operationNotRegistered);
    }
}

void QUICTransferConnection::ensureHandlers() const {
    if (!handlers_) {
        throw Error(Error::Code::handlersNotInstalled);
    }
}

// Counts distinct identifiers across the operation map and all three task maps, so an operation
// with both an entry and a task counts once. For example, two live operations, one of them with a
// request task, plus one cleanup for a cancelled operation give three.
void QUICTransferConnection::ensureCapacity() const {
    // A cancelled operation whose cleanup (or request delivery) still runs keeps its place.
    std::unordered_set<UUID> identifiers;
    for (const auto& [identifier, operation] : operations_) {
        identifiers.insert(identifier);
    }
    for (const auto* tasks : {&requestTasks_, &openingTasks_, &cleanupTasks_}) {
        for (const auto& [identifier, task] : *tasks) {
            identifiers.insert(identifier);
        }
    }
    // The check is >=, so a new operation is admitted only while fewer than the maximum are held.
    if (static_cast<std::int64_t>(identifiers.size()) >=
        olvista::QUICReliableStreamLimits::maximumPendingOperationCount) {
        throw olvista::QUICTransferAuthorizationError(
            olvista::QUICTransferAuthorizationError::Code::operationLimitExceeded);
    }
}

// Waits for a task and discards whatever it threw, including a cancellation of the waiting
// coroutine.
asio::awaitable<void> QUICTransferConnection::awaitQuietly(platform::Task<void> task) {
    try {
        auto resultCall = task.result();
        co_await std::move(resultCall);
    } catch (...) {
    }
}

// The stream is taken by value, and the task keeps its own copy.
platform::Task<void> QUICTransferConnection::startFinish(QUICTransferStream stream) {
    // The finish runs as a task of its own, so a cancelled caller does not cut it short.
    return platform::Task<void>::start(executor_, finishStream(std::move(stream)));
}

// beginCancel returns an empty task for an unknown operation, and that case returns at once.
asio::awaitable<void> QUICTransferConnection::settleDeafly(platform::Task<void> task) {
    if (!task) {
        co_return;
    }
    co_await awaitQuietly(std::move(task));
}

// Runs a step of the operation: when it fails, the operation is cancelled (telling the peer) and the
// failure thrown once the cancellation's cleanup has ended. Callers come here straight from a passed
// currency check, with no wait between, so that their own cancellation is met inside the step, where
// the operation's cleanup still runs.
asio::awaitable<void> QUICTransferConnection::runForOperation(UUID operationIdentifier,
                                                              asio::awaitable<void> step) {
    // The failure is kept outside the handler because a catch block cannot contain co_await.
    std::exception_ptr failure;
    try {
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cancels with notice to the peer. If the operation is already gone, the empty task makes
        // this a no-op.
        auto cleanup = beginCancel(operationIdentifier, true);
        try {
            co_await settleDeafly(std::move(cleanup));
        } catch (...) {
        }
        // The step's own failure is rethrown, never the cleanup's.
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICTransferConnection::sendWhileOpen(QUICControlMessage message) {
    auto sendControlCall = callbacks_.sendControl(std::move(message));
    co_await std::move(sendControlCall);
    // Checking again after the send turns a close that happened during the send into a closed
    // error, and runForOperation then cancels the operation.
    co_await ensureOpen();
}

// --- The requester's side.

asio::awaitable<void> QUICTransferConnection::request(
    UUID operationIdentifier, olvista::QUICTransferRequest::Content request,
    std::optional<olvista::control_message::DragItem> expectedDragItem) {
    // The shared pointer keeps the connection alive across every suspension of this coroutine.
    auto self = shared_from_this();
    co_await ensureOpen();
    ensureHandlers();
    ensureCapacity();
    // makeRequest may throw before anything is registered, and then there is nothing to undo.
    auto made = authorization_.makeRequest(operationIdentifier, std::move(request), expectedDragItem,
                                           registry_, generation_);
    // The operation enters the map only after authorization accepted it; emplace leaves an
    // existing entry untouched.
    operations_.emplace(operationIdentifier, Operation{});
    auto sendCall = runForOperation(operationIdentifier, sendWhileOpen(QUICControlMessage{std::move(made)}));
    co_await std::move(sendCall);
}

// Returns true when the message is one of the four transfer messages and was handled here, and
// false so the caller can route any other message.
asio::awaitable<bool> QUICTransferConnection::receive(
    QUICControlMessage message, std::optional<olvista::control_message::DragItem> expectedDragItem) {
    auto self = shared_from_this();
    co_await ensureOpen();
    ensureHandlers();
    // A peer's request makes this side the holder: capacity and authorization are checked before
    // the operation is registered.
    if (auto* request = std::get_if<olvista::QUICTransferRequest>(&message.value)) {
        ensureCapacity();
        authorization_.receiveRequest(*request, peerRole(), expectedDragItem, registry_, generation_);
        const UUID identifier = request->operationIdentifier();
        operations_.emplace(identifier, Operation{});
        // Delivery runs as its own task, so receive returns without waiting for onRequest;
        // acceptInboundStream later waits on this task.
        auto task = platform::Task<void>::start(
            executor_, runRequestTask(std::weak_ptr<QUICTransferConnection>(self), *request));
        // The task is recorded so that beginCancel can cancel it, closeBody can await it and
        // ensureCapacity can count it; its forgetter removes the entry when it ends.
        requestTasks_[identifier] = task;
        platform::Task<void>::start(
            executor_, forgetTaskWhenDone(self, &QUICTransferConnection::requestTasks_, task, identifier));
        co_return true;
    }
    if (auto* offer = std::get_if<olvista::QUICTransferOffer>(&message.value)) {
        const UUID identifier = offer->operationIdentifier();
        // An offer for an operation that was cancelled here is a late message and is dropped
        // without error.
        if (cancelledOperations_.contains(identifier)) {
            co_return true;
        }
        // The offer is received and accepted at once, then answered with an authorization; a
        // failed send cancels the operation.
        authorization_.receiveOffer(*offer, peerRole(), registry_, generation_);
        authorization_.acceptOffer(identifier, registry_, generation_);
        if (auto found = operations_.find(identifier); found != operations_.end()) {
            found->second.offer = *offer;
        }
        auto sendCall = runForOperation(
            identifier,
            sendWhileOpen(QUICControlMessage{QUICControlMessage::TransferAuthorization{identifier}}));
        co_await std::move(sendCall);
        co_return true;
    }
    if (auto* authorization = std::get_if<QUICControlMessage::TransferAuthorization>(&message.value)) {
        const UUID identifier = authorization->operationIdentifier;
        if (cancelledOperations_.contains(identifier)) {
            co_return true;
        }
        // The peer's acceptance of our offer starts the task that opens the sending stream,
        // tracked the same way as a request task.
        authorization_.receiveAcceptance(identifier, peerRole(), registry_, generation_);
        auto task = platform::Task<void>::start(
            executor_, runOpeningTask(std::weak_ptr<QUICTransferConnection>(self), identifier));
        openingTasks_[identifier] = task;
        platform::Task<void>::start(
            executor_, forgetTaskWhenDone(self, &QUICTransferConnection::openingTasks_, task, identifier));
        co_return true;
    }
    // The authorization state is cancelled first, and its errors leave receive. beginCancel then
    // repeats that cancel and ignores the repeat's error.
    if (auto* cancellation = std::get_if<QUICControlMessage::TransferCancellation>(&message.value)) {
        const UUID identifier = cancellation->operationIdentifier;
        authorization_.cancel(identifier, registry_, generation_);
        // notifyPeer is false so the peer's own cancellation is not echoed back to it.
        auto cleanup = beginCancel(identifier, false);
        try {
            co_await settleDeafly(std::move(cleanup));
        } catch (...) {
        }
        co_return true;
    }
    co_return false;
}

// --- The holder's side.

asio::awaitable<void> QUICTransferConnection::deliverRequest(olvista::QUICTransferRequest request) {
    // The identifier is read before the request is moved into the handler.
    const UUID identifier = request.operationIdentifier();
    bool failed = false;
    try {
        co_await ensureRegistered(identifier);
        ensureHandlers();
        // The handler is copied before the call, so a reset of handlers_ while it runs leaves this
        // call intact.
        auto onRequest = handlers_->onRequest;
        auto onRequestCall = onRequest(std::move(request));
        co_await std::move(onRequestCall);
        // An operation that is gone by now was cancelled or closed elsewhere and needs no check;
        // one still present must also find the connection open.
        if (operations_.contains(identifier)) {
            co_await ensureOpen();
        }
    } catch (...) {
        failed = true;
    }
    // A failed delivery, including this task's own cancellation, cancels with notice to the peer.
    // If beginCancel cancelled this task, the entry is already gone and nothing repeats.
    if (failed) {
        auto cleanup = beginCancel(identifier, true);
        try {
            co_await settleDeafly(std::move(cleanup));
        } catch (...) {
        }
    }
}

// The holder answers a request. makeOffer validates the offer, and the call returns only once the
// sending stream is ready or the operation has failed.
asio::awaitable<void> QUICTransferConnection::offer(UUID operationIdentifier,
                                                    olvista::QUICTransferOffer::Content content,
                                                    std::uint64_t totalByteCount) {
    auto self = shared_from_this();
    co_await ensureOpen();
    ensureHandlers();
    auto made = authorization_.makeOffer(operationIdentifier, std::move(content), totalByteCount, registry_,
                                         generation_);
    // The offer is stored only if the operation is still registered; a missing entry is caught by
    // ensureRegistered in the step below.
    if (auto found = operations_.find(operationIdentifier); found != operations_.end()) {
        found->second.offer = made;
    }
    // Any failure while sending or waiting cancels the operation and rethrows.
    auto offerCall = runForOperation(operationIdentifier,
                                     sendOfferUntilStreamIsReady(operationIdentifier, std::move(made)));
    co_await std::move(offerCall);
}

// Sends the offer and waits until the peer's acceptance has had the sending stream opened.
asio::awaitable<void> QUICTransferConnection::sendOfferUntilStreamIsReady(UUID operationIdentifier,
                                                                          olvista::QUICTransferOffer offer) {
    // Sends the offer first; the peer's authorization may arrive, and the stream may even open,
    // while this send is pending.
    auto sendControlCall = callbacks_.sendControl(QUICControlMessage{std::move(offer)});
    co_await std::move(sendControlCall);
    // Confirms the operation survived the send before deciding how to wait.
    co_await ensureRegistered(operationIdentifier);
    // The waiter is made before the checks, so exactly one outcome is set on it before it is
    // awaited.
    auto waiter = platform::Waiter<void>::make();
    // A caller already cancelled fails the waiter with a cancellation, so the wait below throws at
    // once.
    const bool cancelled = co_await currentTaskIsCancelled();
    auto found = operations_.find(operationIdentifier);
    if (cancelled) {
        waiter->fail(platform::cancellationErrorPtr());
    } else if (found != operations_.end() && found->second.isReady) {
        // The opening task finished during the send, so there is nothing left to wait for.
        waiter->resume();
    } else if (found != operations_.end()) {
        // Parked on the operation; openSendingStream resumes it, and beginCancel or closeBody fail
        // it.
        found->second.waiter = waiter;
    } else {
        // The operation vanished in between, which is reported as a cancellation.
        waiter->fail(connectionError(Error::Code::cancelled));
    }
    auto waitCall = waiter->wait();
    co_await std::move(waitCall);
    // A resume that races with a cancel or close is caught here.
    co_await ensureRegistered(operationIdentifier);
}

asio::awaitable<void> QUICTransferConnection::openSendingStream(UUID operationIdentifier) {
    std::optional<QUICTransferStream> opened;
    bool failed = false;
    try {
        co_await ensureRegistered(operationIdentifier);
        // Authorization must allow sending before any stream is opened.
        authorization_.beginSending(operationIdentifier, registry_, generation_);
        const auto header = co_await channelIdentities_->makeHeader(olvista::QUICStreamKind::transfer,
                                                                    operationIdentifier, generation_);
        // Each await is followed by a registration check, because a cancel or close may have
        // removed the operation meanwhile.
        co_await ensureRegistered(operationIdentifier);
        auto openStreamCall = callbacks_.openStream(header);
        // The opened stream is kept outside the try, so the failure path can cancel and finish it
        // even if it was never stored.
        opened = co_await std::move(openStreamCall);
        co_await ensureRegistered(operationIdentifier);
        olvista::QUICReliableRecordEncoder encoder(header, localRole_);
        encoder.authorizeAfterAuthentication();
        {
            // The stream and encoder are stored before the header is sent, so a cancellation
            // during that send can cancel the stream through the operation.
            auto& operation = operations_.at(operationIdentifier);
            operation.stream = *opened;
            operation.encoder = std::move(encoder);
        }
        // The header goes out as plain encoded bytes with no fin; chunk records follow it.
        auto sendCall = opened->send(headerBytes(header), false);
        co_await std::move(sendCall);
        co_await ensureRegistered(operationIdentifier);
        auto& operation = operations_.at(operationIdentifier);
        // Readiness lets sendChunk proceed, and any parked offer waiter is resumed exactly once,
        // because exchange clears it.
        operation.isReady = true;
        if (auto waiter = std::exchange(operation.waiter, nullptr)) {
            waiter->resume();
        }
    } catch (...) {
        failed = true;
    }
    // The stream is cancelled first. Then the operation is cancelled with notice to the peer, and
    // the stream is finished in a task of its own.
    if (failed) {
        if (opened) {
            opened->cancel();
        }
        auto cleanup = beginCancel(operationIdentifier, true);
        try {
            co_await settleDeafly(std::move(cleanup));
        } catch (...) {
        }
        // The explicit finish also covers a stream that was opened but never stored on the
        // operation, which the cleanup would not see.
        if (opened) {
            auto finishing = startFinish(*opened);
            try {
                co_await settleDeafly(std::move(finishing));
            } catch (...) {
            }
        }
    }
}

asio::awaitable<void> QUICTransferConnection::sendChunk(UUID operationIdentifier,
                                                        std::vector<std::uint8_t> data, bool isFinal) {
    auto self = shared_from_this();
    co_await ensureOpen();
    ensureHandlers();
    co_await ensureRegistered(operationIdentifier);
    QUICTransferStream stream;
    {
        auto& operation = operations_.at(operationIdentifier);
        // A chunk before openSendingStream has marked the operation ready is reported as an
        // unregistered operation.
        if (!operation.isReady || !operation.stream || !operation.encoder) {
            throw Error(Error::Code::operationNotRegistered);
        }
        // Only one send may be in flight per operation. The flag is cleared only after a non-final
        // send succeeds; a failed send cancels the operation instead.
        if (operation.isSending) {
            throw Error(Error::Code::concurrentSend);
        }
        operation.isSending = true;
        // The stream handle is copied out, so the send does not depend on the map entry staying
        // put.
        stream = *operation.stream;
    }
    auto sendCall = runForOperation(operationIdentifier,
                                    sendChunkRecord(operationIdentifier, stream, std::move(data), isFinal));
    co_await std::move(sendCall);
}

asio::awaitable<void> QUICTransferConnection::sendChunkRecord(UUID operationIdentifier,
                                                              QUICTransferStream stream,
                                                              std::vector<std::uint8_t> data, bool isFinal) {
    // Chunks are limited to maximumChunkByteCount bytes, and an empty chunk is accepted only as
    // the final one, where it closes the stream without data.
    if (data.size() > maximumChunkByteCount || (data.empty() && !isFinal)) {
        throw Error(Error::Code::invalidChunk);
    }
    std::vector<std::uint8_t> bytes;
    if (!data.empty()) {
        // The bytes are counted against the authorized total before encoding, so an over-long
        // transfer is refused before anything is sent.
        authorization_.recordBytes(operationIdentifier, static_cast<std::int64_t>(data.size()), registry_,
                                   generation_);
        auto& operation = operations_.at(operationIdentifier);
        // The encoder is encoded on a copy and stored back only after encode returns, so a
        // throwing encode leaves the stored encoder unchanged.
        auto encoder = *operation.encoder;
        bytes = encoder.encode(olvista::QUICReliableRecordKind::transfer, data, 0);
        operation.encoder = std::move(encoder);
    }
    // Completeness is validated before the fin goes out, so a short transfer fails while the
    // stream is still open.
    if (isFinal) {
        authorization_.validateFinishTransfer(operationIdentifier, registry_, generation_);
    }
    auto sendCall = stream.send(std::move(bytes), isFinal);
    co_await std::move(sendCall);
    co_await ensureRegistered(operationIdentifier);
    // After a non-final send the operation is free for the next chunk.
    if (!isFinal) {
        operations_.at(operationIdentifier).isSending = false;
        co_return;
    }
    // After the final send the stream is finished and the transfer completed. The entry is erased
    // without a cancel, so onCancelled is not called.
    auto finishCall = stream.finish();
    co_await std::move(finishCall);
    co_await ensureRegistered(operationIdentifier);
    authorization_.finishTransfer(operationIdentifier, registry_, generation_);
    operations_.erase(operationIdentifier);
}

// --- The requester's stream.

asio::awaitable<void> QUICTransferConnection::acceptInboundStream(QUICTransferStream stream,
                                                                  olvista::QUICStreamHeader header) {
    auto self = shared_from_this();
    const UUID identifier = header.operationIdentifier();
    // The decoder is optional, so the failure path cancels it only if it was created.
    std::optional<olvista::QUICReliableStreamDecoder> decoder;
    // Holds a delivered record's reservation from decoding until onChunk returns, so a failure in
    // between still releases it.
    std::optional<UUID> reservation;
    // Set once beginReceiving succeeded; only from then on does a failure cancel the operation
    // with notice to the peer.
    bool begun = false;
    std::exception_ptr failure;
    // Refuses a second stream for an operation that already has one. This is checked both before
    // and after the header is accepted, since that await may let another stream be stored.
    const auto requireNoStream = [&] {
        const auto found = operations_.find(identifier);
        if (found != operations_.end() && found->second.stream) {
            throw Error(Error::Code::invalidConfiguration);
        }
    };
    try {
        co_await ensureOpen();
        ensureHandlers();
        // Only transfer streams that the peer opened are accepted here.
        if (header.kind() != olvista::QUICStreamKind::transfer || header.opener() == localRole_) {
            throw Error(Error::Code::invalidConfiguration);
        }
        requireNoStream();
        auto acceptHeaderCall = channelIdentities_->acceptHeader(header, generation_);
        co_await std::move(acceptHeaderCall);
        co_await ensureOpen();
        ensureHandlers();
        requireNoStream();
        decoder.emplace(header.opener(), header.opener(), generation_, registry_);
        // The transport has read the header already; the decoder still has to see it first.
        const auto encodedHeader = headerBytes(header);
        // Feeding the header first puts the decoder in the state it expects before any record.
        decoder->accept(encodedHeader, 0, generation_, registry_);
        // beginReceiving gives the offer that the chunk and finish handlers receive.
        const auto offer = authorization_.beginReceiving(header, registry_, generation_);
        begun = true;
        // Storing the stream lets beginCancel and closeBody cancel it.
        if (auto found = operations_.find(identifier); found != operations_.end()) {
            found->second.stream = stream;
        }
        // Waits for the request's delivery task to end, so onRequest has returned before any
        // onChunk runs.
        if (auto found = requestTasks_.find(identifier); found != requestTasks_.end()) {
            auto awaitQuietlyCall = awaitQuietly(found->second);
            co_await std::move(awaitQuietlyCall);
        }
        while (true) {
            co_await ensureRegistered(identifier);
            auto receiveCall = stream.receive(maximumChunkByteCount);
            auto bytes = co_await std::move(receiveCall);
            co_await ensureRegistered(identifier);
            // No bytes means the stream ended; finishReceiving checks with the decoder that the
            // transfer is complete before onFinished runs.
            if (!bytes) {
                authorization_.finishReceiving(identifier, *decoder, registry_, generation_);
                ensureHandlers();
                auto onFinished = handlers_->onFinished;
                auto onFinishedCall = onFinished(offer);
                co_await std::move(onFinishedCall);
                co_await ensureRegistered(identifier);
                break;
            }
            // An empty or oversized read is refused as an invalid chunk.
            if (bytes->empty() || bytes->size() > maximumChunkByteCount) {
                throw Error(Error::Code::invalidChunk);
            }
            std::int64_t offset = 0;
            const auto size = static_cast<std::int64_t>(bytes->size());
            // One read may hold several records or only part of one, so the decoder is fed from
            // the current offset until the read is used up.
            while (offset < size) {
                auto result = decoder->accept(*bytes, offset, generation_, registry_);
                // A step that consumes nothing and yields no record would loop forever, so it is
                // refused.
                if (result.consumedByteCount <= 0 && !result.record) {
                    throw Error(Error::Code::invalidChunk);
                }
                offset += result.consumedByteCount;
                // A partial record, or one without a reservation, gives nothing to deliver yet.
                if (!result.record || !result.reservationIdentifier) {
                    continue;
                }
                // The reservation is released only after onChunk returns and the operation is
                // still registered.
                reservation = result.reservationIdentifier;
                auto payload = std::move(*result.record).takePayload();
                authorization_.recordBytes(identifier, static_cast<std::int64_t>(payload.size()), registry_,
                                           generation_);
                ensureHandlers();
                co_await ensureRegistered(identifier);
                auto onChunk = handlers_->onChunk;
                auto onChunkCall = onChunk(offer, std::move(payload));
                co_await std::move(onChunkCall);
                co_await ensureRegistered(identifier);
                registry_.releaseDelivery(*reservation, generation_);
                reservation.reset();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // On success the entry is erased without a cancel, and the stream is finished in a task that a
    // cancelled caller cannot cut short.
    if (!failure) {
        operations_.erase(identifier);
        auto finishing = startFinish(stream);
        try {
            co_await settleDeafly(std::move(finishing));
        } catch (...) {
        }
        co_return;
    }
    // Failure cleanup releases any held reservation, cancels the decoder and the stream, and
    // ignores errors from each step, so the original failure is rethrown.
    if (reservation) {
        try {
            registry_.releaseDelivery(*reservation, generation_);
        } catch (...) {
        }
    }
    if (decoder) {
        try {
            decoder->cancel(generation_, registry_);
        } catch (...) {
        }
    }
    stream.cancel();
    // A failure before beginReceiving never set up receive state for the operation, so it is not
    // cancelled.
    if (begun) {
        auto cleanup = beginCancel(identifier, true);
        try {
            co_await settleDeafly(std::move(cleanup));
        } catch (...) {
        }
    }
    // The stream is finished even after being cancelled, and the wait ignores the result.
    auto finishing = startFinish(stream);
    try {
        co_await settleDeafly(std::move(finishing));
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

// --- Cancellation and close.

asio::awaitable<void> QUICTransferConnection::cancel(UUID operationIdentifier, bool notifyPeer) {
    // The cleanup task runs to its end whether or not this caller keeps waiting.
    auto self = shared_from_this();
    auto cleanup = beginCancel(operationIdentifier, notifyPeer);
    try {
        co_await settleDeafly(std::move(cleanup));
    } catch (...) {
        // A cancelled caller stops waiting; the cleanup still runs to its end.
    }
}

// Everything of a cancellation that needs no waiting; the returned cleanup (none when the operation
// is unknown) removes its own entry once it has ended, so callers that are themselves cancelled may
// stop waiting for it.
platform::Task<void> QUICTransferConnection::beginCancel(const UUID& operationIdentifier, bool notifyPeer) {
    // Extracting first means a re-entrant call, such as a failure path in a task cancelled below,
    // finds nothing and gets an empty task, so cleanup never runs twice.
    auto node = operations_.extract(operationIdentifier);
    if (node.empty()) {
        return {};
    }
    Operation operation = std::move(node.mapped());
    // The handler is copied now, because handlers_ may be reset before the cleanup runs.
    std::function<asio::awaitable<void>(UUID)> onCancelled;
    if (handlers_) {
        onCancelled = handlers_->onCancelled;
    }
    // Remembered so that late offers and authorizations for this identifier are dropped by
    // receive.
    cancelledOperations_.insert(operationIdentifier);
    // Errors are ignored because the authorization may already be cancelled, as in receive's
    // handling of a peer cancellation.
    try {
        authorization_.cancel(operationIdentifier, registry_, generation_);
    } catch (...) {
    }
    // A parked offer waiter fails, so offer() throws cancelled.
    if (operation.waiter) {
        operation.waiter->fail(connectionError(Error::Code::cancelled));
    }
    // Any request or opening task is cancelled; their own failure paths then find the operation
    // gone.
    if (auto found = requestTasks_.find(operationIdentifier); found != requestTasks_.end()) {
        found->second.cancel();
    }
    if (auto found = openingTasks_.find(operationIdentifier); found != openingTasks_.end()) {
        found->second.cancel();
    }
    // The stream is cancelled at once; the cleanup finishes it later.
    if (operation.stream) {
        operation.stream->cancel();
    }
    // Whether to tell the peer is decided now, and the cleanup checks isCurrent again before
    // sending.
    const bool tellsPeer = notifyPeer && !isClosed_ && callbacks_.isCurrent();
    // The cleanup gets copies of the callbacks and the stream, and no reference to the connection.
    auto cleanup = platform::Task<void>::start(
        executor_, cleanUpCancelledOperation(std::move(onCancelled), operationIdentifier, tellsPeer,
                                             callbacks_.isCurrent, callbacks_.sendControl, operation.stream));
    cleanupTasks_[operationIdentifier] = cleanup;
    // The forgetter holds only a weak pointer, so a pending cleanup never keeps the connection
    // alive.
    platform::Task<void>::start(
        executor_, forgetTaskWhenDone(weak_from_this(), &QUICTransferConnection::cleanupTasks_, cleanup,
                                      operationIdentifier));
    return cleanup;
}

// A task's entry goes once the task has ended, however it ended (a task cancelled before its body
// ran cannot remove its own entry).
asio::awaitable<void> QUICTransferConnection::forgetTaskWhenDone(std::weak_ptr<QUICTransferConnection> weak,
                                                                 TaskMap QUICTransferConnection::*tasks,
                                                                 platform::Task<void> task, UUID identifier) {
    // Waits however the task ends, then erases the entry by identifier if the connection still
    // exists.
    auto awaitQuietlyCall = awaitQuietly(task);
    co_await std::move(awaitQuietlyCall);
    // If the connection is gone, its maps went with it and there is nothing to erase.
    if (auto connection = weak.lock()) {
        (connection.get()->*tasks).erase(identifier);
    }
}

asio::awaitable<void> QUICTransferConnection::close() {
    auto self = shared_from_this();
    // A later call waits for the first close to finish unless it already has, and ignores errors
    // while waiting.
    if (isClosed_) {
        if (!didClose_) {
            auto waiter = platform::Waiter<void>::make();
            closeWaiters_.push_back(waiter);
            try {
                auto waitCall = waiter->wait();
                co_await std::move(waitCall);
            } catch (...) {
            }
        }
        co_return;
    }
    // Set before teardown starts, so ensureOpen fails at once and later close calls wait.
    isClosed_ = true;
    // Teardown runs to its end even when the caller is cancelled.
    auto closing = platform::Task<void>::start(executor_, closeBody());
    try {
        co_await settleDeafly(std::move(closing));
    } catch (...) {
    }
}

asio::awaitable<void> QUICTransferConnection::closeBody() {
    auto self = shared_from_this();
    // The entries are moved out and the map cleared before any await, so tasks cancelled below
    // find no operation and start no cleanups of their own.
    std::vector<std::pair<UUID, Operation>> snapshot(std::make_move_iterator(operations_.begin()),
                                                     std::make_move_iterator(operations_.end()));
    std::vector<platform::Task<void>> tasks;
    // The tasks are copied out because their forgetters erase map entries while the loops below
    // await.
    for (const auto* map : {&requestTasks_, &openingTasks_}) {
        for (const auto& [identifier, task] : *map) {
            tasks.push_back(task);
        }
    }
    std::vector<platform::Task<void>> cleanups;
    for (const auto& [identifier, task] : cleanupTasks_) {
        cleanups.push_back(task);
    }
    // The handlers are copied for the onCancelled notifications, since handlers_ is reset at the
    // end.
    const auto handlers = handlers_;
    operations_.clear();
    // Authorization and session close errors are ignored, so teardown always continues.
    try {
        authorization_.close(registry_, generation_);
    } catch (...) {
    }
    try {
        registry_.closeSession(generation_);
    } catch (...) {
    }
    // Every parked waiter fails with closed and every stream is cancelled before any await, so no
    // operation can move forward while teardown waits.
    for (auto& [identifier, operation] : snapshot) {
        if (auto waiter = std::exchange(operation.waiter, nullptr)) {
            waiter->fail(connectionError(Error::Code::closed));
        }
        if (operation.stream) {
            operation.stream->cancel();
        }
    }
    // Request and opening tasks are cancelled; they are awaited only after the per-operation work
    // below.
    for (const auto& task : tasks) {
        task.cancel();
    }
    // Each operation's stream is finished, and onCancelled then runs in a task of its own; errors
    // are ignored.
    for (auto& [identifier, operation] : snapshot) {
        if (operation.stream) {
            auto finishing = startFinish(*operation.stream);
            try {
                co_await settleDeafly(std::move(finishing));
            } catch (...) {
            }
        }
        // Operations already cancelled through beginCancel are not in the snapshot; their own
        // cleanups send their notifications.
        auto notifying = platform::Task<void>::start(executor_, notifyCancelled(handlers, identifier));
        auto awaitQuietlyCall = awaitQuietly(std::move(notifying));
        co_await std::move(awaitQuietlyCall);
    }
    // Waits for the cancelled tasks, then for the cleanups already running, before close counts as
    // done.
    for (const auto& task : tasks) {
        auto awaitQuietlyCall = awaitQuietly(task);
        co_await std::move(awaitQuietlyCall);
    }
    for (const auto& task : cleanups) {
        auto awaitQuietlyCall = awaitQuietly(task);
        co_await std::move(awaitQuietlyCall);
    }
    // Handlers go only after every task and cleanup that could use them has ended.
    handlers_.reset();
    didClose_ = true;
    // The moved-from vector is cleared so that it is certainly empty, then each waiting close call
    // is resumed.
    auto waiters = std::move(closeWaiters_);
    closeWaiters_.clear();
    for (auto& waiter : waiters) {
        waiter->resume();
    }
}

namespace {

asio::awaitable<void> runRequestTask(std::weak_ptr<QUICTransferConnection> weak,
                                     olvista::QUICTransferRequest request) {
    // The strong pointer taken here keeps the connection alive for the whole delivery.
    auto connection = weak.lock();
    if (!connection) {
        co_return;
    }
    auto deliverRequestCall = QUICTransferConnectionTasks::deliverRequest(*connection, std::move(request));
    co_await std::move(deliverRequestCall);
}

// Locks the connection for the whole opening; if it is already gone, the task ends at once.
asio::awaitable<void> runOpeningTask(std::weak_ptr<QUICTransferConnection> weak, UUID identifier) {
    auto connection = weak.lock();
    if (!connection) {
        co_return;
    }
    auto openSendingStreamCall = QUICTransferConnectionTasks::openSendingStream(*connection, identifier);
    co_await std::move(openSendingStreamCall);
}

}  // namespace

}  // namespace kestrand
