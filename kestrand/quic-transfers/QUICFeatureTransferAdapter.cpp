/*
 * Stands between a session's feature control messages and a transfer connection, turning
 * clipboard, drag, screenshot and shared-clipboard requests, chunks, results and cancellations
 * into transfer operations keyed by a random UUID. Each operation lives in operations_, and
 * intents_ maps its family and identifier (plus item index for drag) to that UUID so later
 * messages naming only a request identifier can find it; removeOperation keeps both maps in step.
 * Outbound messages enter through send, inbound through receive, and a completed result is held in
 * its operation until the data has travelled, then handed to onControl_. Drag manifests, active
 * sessions and source leases decide which items a drag may ask for and which manifests may be
 * evicted.
 */
#include "kestrand/quic-transfers/QUICFeatureTransferAdapter.hpp"

#include <algorithm>
#include <asio/cancellation_state.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <limits>
#include <type_traits>
#include <utility>

#include "kestrand/quic-session/QUICApplicationTransportError.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "olvista/quic-session/QUICTransferAuthorizationError.hpp"
#include "platform/crypto/SecureRandom.hpp"

// GCC 12 reports a mismatched delete for the frames of some of these coroutines: Asio's awaitable
// frames pair their own allocation and deallocation, so the report is false. The same compiler may
// destroy temporaries of a co_await expression twice, so every awaited call is first made into a
// named local. A cancelled coroutine cannot await at all (Asio throws at the await), so every
// check of the calling task's cancellation reads the state that the entry point took.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kestrand {

namespace {

using olvista::ControlMessage;
using olvista::QUICControlMessage;
using olvista::QUICStreamOpener;
using olvista::UUID;
using AppError = QUICApplicationTransportError;
using AuthError = olvista::QUICTransferAuthorizationError;
using ConnectionError = QUICTransferConnectionError;
using Target = QUICFeatureMessage::Target;
namespace records = olvista::transfer_records;

// One bound shared by operations, manifests, drag source requests and request waiters; each
// refuses a new entry once its own table holds this many.
constexpr std::int64_t limit = olvista::QUICReliableStreamLimits::maximumPendingOperationCount;

// Any cancellation type counts, not only a terminal one.
bool isCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Draws secure random bytes and draws again while the result equals a default-constructed UUID.
UUID randomOperationIdentifier() {
    UUID identifier;
    do {
        platform::SecureRandom::fillBytes(identifier.bytes);
    } while (identifier == UUID{});
    return identifier;
}

// Builds the intent a result or cancellation names; only drag uses itemIndex, so the default 0
// serves the other targets. The return after the switch covers a value outside the four
// enumerators.
QUICFeatureTransferAdapter::Intent intentOf(Target target, const std::string& identifier,
                                            std::int64_t itemIndex = 0) {
    using Intent = QUICFeatureTransferAdapter::Intent;
    switch (target) {
        case Target::clipboard:
            return Intent::clipboard(identifier);
        case Target::drag:
            return Intent::drag(identifier, itemIndex);
        case Target::screenshot:
            return Intent::screenshot(identifier);
        case Target::sharedClipboard:
            return Intent::sharedClipboard(identifier);
    }
    return Intent::clipboard(identifier);
}

QUICFeatureTransferAdapter::Intent intentOf(const olvista::QUICTransferOffer::Content& content) {
    using Intent = QUICFeatureTransferAdapter::Intent;
    // Gives a chunk the intent its operation was registered under, so sendTransferChunk can look
    // the operation up in intents_; the final branch covers the shared-clipboard alternative.
    return std::visit(
        [](const auto& value) -> Intent {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, olvista::QUICTransferOffer::Clipboard>) {
                return Intent::clipboard(value.requestIdentifier);
            } else if constexpr (std::is_same_v<T, olvista::QUICTransferOffer::Drag>) {
                return Intent::drag(value.sessionIdentifier, value.itemIndex);
            } else if constexpr (std::is_same_v<T, olvista::QUICTransferOffer::Screenshot>) {
                return Intent::screenshot(value.requestIdentifier);
            } else {
                return Intent::sharedClipboard(value.requestIdentifier);
            }
        },
        content);
}

// Awaits a task of teardown; a cancelled caller stops waiting, the task goes on.
asio::awaitable<void> awaitTask(platform::Task<void> task) {
    // Swallows every exception of the task, so a failing teardown step never reaches the caller.
    try {
        co_await task.result();
    } catch (...) {
    }
}

}  // namespace

// --- Intent.

QUICFeatureTransferAdapter::Intent QUICFeatureTransferAdapter::Intent::of(
    const olvista::QUICTransferRequest::Content& content) {
    // The same mapping runs at registration and in removeOperation, so removal erases exactly the
    // intents_ key that registerRequest stored.
    return std::visit(
        [](const auto& value) -> Intent {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, records::ClipboardRequest>) {
                return clipboard(value.requestIdentifier);
            } else if constexpr (std::is_same_v<T, records::DragTransferRequest>) {
                return drag(value.sessionIdentifier, value.itemIndex);
            } else if constexpr (std::is_same_v<T, records::ScreenshotCaptureRequest>) {
                return screenshot(value.requestIdentifier);
            } else {
                return sharedClipboard(value.requestIdentifier);
            }
        },
        content);
}

std::size_t QUICFeatureTransferAdapter::IntentHash::operator()(const Intent& intent) const noexcept {
    // Multiply-and-xor over kind, identifier and, only for drag, the item index; non-drag intents
    // hash the same whatever index they carry.
    std::size_t hash = static_cast<std::size_t>(intent.kind);
    hash = hash * 1'000'003u ^ std::hash<std::string>{}(intent.identifier);
    if (intent.kind == Intent::Case::drag) {
        hash = hash * 1'000'003u ^ std::hash<std::int64_t>{}(intent.itemIndex);
    }
    return hash;
}

// --- Construction and checks.

std::shared_ptr<QUICFeatureTransferAdapter> QUICFeatureTransferAdapter::make(
    std::shared_ptr<QUICTransferConnection> runtime, QUICStreamOpener localRole, std::uint64_t generation,
    std::function<bool()> isCurrent) {
    // Returned as a shared_ptr because every coroutine entry point calls shared_from_this to stay
    // alive across its suspensions, which needs shared ownership.
    return std::shared_ptr<QUICFeatureTransferAdapter>(
        new QUICFeatureTransferAdapter(std::move(runtime), localRole, generation, std::move(isCurrent)));
}

QUICStreamOpener QUICFeatureTransferAdapter::peerRole() const noexcept {
    // Any local role other than client is taken as host, so the peer is always the other opener.
    return localRole_ == QUICStreamOpener::client ? QUICStreamOpener::host : QUICStreamOpener::client;
}

void QUICFeatureTransferAdapter::ensureCurrent(std::optional<std::uint64_t> generation,
                                               bool cancelled) const {
    // The generation is compared only when given: entry points pass the caller's generation, later
    // checks pass nullopt. Every cause, closed, no longer current or cancelled, surfaces as
    // staleGeneration.
    if ((generation && *generation != generation_) || isClosed_ || !isCurrent_() || cancelled) {
        throw AppError(AppError::Code::staleGeneration);
    }
}

const std::optional<ControlMessage>& QUICFeatureTransferAdapter::heldSlot(const Operation& operation,
                                                                          Target target) const {
    // Screenshot and shared-clipboard results each have their own slot; clipboard and drag share
    // pendingResult.
    switch (target) {
        case Target::screenshot:
            return operation.pendingScreenshotResult;
        case Target::sharedClipboard:
            return operation.pendingSharedClipboardResult;
        case Target::clipboard:
        case Target::drag:
            break;
    }
    return operation.pendingResult;
}

std::optional<ControlMessage>& QUICFeatureTransferAdapter::heldSlot(Operation& operation, Target target) {
    // Reuses the const lookup and removes the const it added, since the operation passed in is
    // itself mutable.
    return const_cast<std::optional<ControlMessage>&>(std::as_const(*this).heldSlot(operation, target));
}

// --- Registration.

void QUICFeatureTransferAdapter::registerRequest(const olvista::QUICTransferRequest& request,
                                                 QUICStreamOpener sender) {
    // Validated before any lookup, so a malformed request never takes a slot.
    request.validate();
    const Intent intent = Intent::of(request.request());
    // A second request for a live intent, a reused operation identifier or a full table are all
    // refused with operationLimitExceeded, before anything is stored.
    if (intents_.contains(intent) || operations_.contains(request.operationIdentifier()) ||
        static_cast<std::int64_t>(operations_.size()) >= limit) {
        throw AuthError(AuthError::Code::operationLimitExceeded);
    }
    Operation operation{request, sender, std::nullopt, false,        0,           std::nullopt, 0, {}, 0,
                        false,   false,  std::nullopt, std::nullopt, std::nullopt};
    std::int64_t startChunk = 0;
    // The opener is the side that will send the data. Only the client may ask for clipboard;
    // toHost means the client sends, otherwise the host does.
    if (const auto* clipboard = std::get_if<records::ClipboardRequest>(&request.request())) {
        if (sender != QUICStreamOpener::client) {
            throw AppError(AppError::Code::invalidDirection);
        }
        operation.opener = clipboard->direction == records::ClipboardRequest::Direction::toHost
                               ? QUICStreamOpener::client
                               : QUICStreamOpener::host;
    } else if (std::holds_alternative<records::ScreenshotCaptureRequest>(request.request())) {
        // Only the client may ask for a screenshot, and the host always sends it.
        if (sender != QUICStreamOpener::client) {
            throw AppError(AppError::Code::invalidDirection);
        }
        operation.opener = QUICStreamOpener::host;
    } else {
        // Drag and shared clipboard: whoever did not ask sends, e.g. a host asking for a drag item
        // makes the client the opener.
        operation.opener =
            sender == QUICStreamOpener::client ? QUICStreamOpener::host : QUICStreamOpener::client;
        if (const auto* drag = std::get_if<records::DragTransferRequest>(&request.request())) {
            // A drag may resume part way: with startChunkIndex 3 the first chunk sent or received
            // must have index 3.
            startChunk = drag->startChunkIndex;
        }
    }
    operation.nextSendChunk = startChunk;
    operation.nextReceiveChunk = startChunk;
    // Both maps are written only after every check passed, so a refused request leaves no trace.
    operations_.emplace(request.operationIdentifier(), std::move(operation));
    intents_[intent] = request.operationIdentifier();
}

asio::awaitable<void> QUICFeatureTransferAdapter::request(olvista::QUICTransferRequest::Content content) {
    auto self = shared_from_this();
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    // For a drag, resolves the item from a manifest the peer sent, throwing invalidDragItem before
    // anything is registered.
    auto expected = expectedDragItem(content, localRole_);
    const UUID identifier = randomOperationIdentifier();
    olvista::QUICTransferRequest request(identifier, content);
    registerRequest(request, localRole_);
    // Any failure of the runtime request unregisters the operation, freeing its intent and slot,
    // and the original exception is rethrown.
    std::exception_ptr failure;
    try {
        auto requesting = runtime_->request(identifier, std::move(content), expected);
        co_await std::move(requesting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        removeOperation(identifier);
        std::rethrow_exception(failure);
    }
    try {
        // A request that succeeded but finds the adapter stale or the caller cancelled is
        // unregistered the same way.
        ensureCurrent(std::nullopt, isCancelled(cancellation));
    } catch (...) {
        removeOperation(identifier);
        throw;
    }
}

// --- Inbound.

asio::awaitable<std::optional<ControlMessage>> QUICFeatureTransferAdapter::receive(QUICControlMessage message,
                                                                                   std::uint64_t generation) {
    auto self = shared_from_this();
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    // The entry check uses the caller's generation; later checks only test closure, currency and
    // cancellation.
    ensureCurrent(generation, isCancelled(cancellation));
    if (const auto* request = std::get_if<olvista::QUICTransferRequest>(&message.value)) {
        // With the peer as requester, expectedDragItem accepts only items from a manifest this
        // side sent.
        const auto expected = expectedDragItem(request->request(), peerRole());
        const UUID identifier = request->operationIdentifier();
        registerRequest(*request, peerRole());
        std::exception_ptr failure;
        try {
            auto receiving = runtime_->receive(message, expected);
            co_await std::move(receiving);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            removeOperation(identifier);
            std::rethrow_exception(failure);
        }
        // The same test as ensureCurrent, spelled out so the operation can be removed before
        // throwing.
        if (isClosed_ || !isCurrent_() || isCancelled(cancellation)) {
            removeOperation(identifier);
            throw AppError(AppError::Code::staleGeneration);
        }
        co_return std::nullopt;
    }
    // Offers, authorizations and transfer cancellations go straight to the runtime, with no
    // expected item and no bookkeeping here.
    if (std::holds_alternative<olvista::QUICTransferOffer>(message.value) ||
        std::holds_alternative<QUICControlMessage::TransferAuthorization>(message.value) ||
        std::holds_alternative<QUICControlMessage::TransferCancellation>(message.value)) {
        auto receiving = runtime_->receive(message, std::nullopt);
        co_await std::move(receiving);
        ensureCurrent(std::nullopt, isCancelled(cancellation));
        co_return std::nullopt;
    }
    const auto* control = std::get_if<ControlMessage>(&message.value);
    // Any other transfer-level value that is not a plain control message is refused.
    if (control == nullptr) {
        throw AppError(AppError::Code::unsupportedMessage);
    }
    using Kind = olvista::ControlMessageKind;
    switch (control->kind()) {
        case Kind::clipboardRequest:
        case Kind::cancelClipboardRequest:
        case Kind::clipboardTransfer:
        case Kind::dragTransferRequest:
        case Kind::dragTransfer:
        case Kind::screenshotCaptureRequest:
        case Kind::cancelScreenshotCapture:
        case Kind::screenshotTransfer:
        case Kind::sharedClipboardFetch:
        case Kind::cancelSharedClipboardFetch:
        case Kind::sharedClipboardTransfer:
            // On a QUIC session these travel only as transfer requests, data and cancellations.
            throw AppError(AppError::Code::unsupportedMessage);
        // Results may be held by receiveResult, in which case nothing is delivered yet.
        case Kind::clipboardResult:
        case Kind::screenshotCaptureResult:
        case Kind::sharedClipboardFetchResult: {
            auto fields = QUICFeatureMessage::read(*control);
            const auto* result = std::get_if<QUICFeatureMessage::Result>(&fields.fields);
            if (result == nullptr) {
                throw AppError(AppError::Code::unsupportedMessage);
            }
            auto handling = receiveResult(*control, *result);
            co_return co_await std::move(handling);
        }
        default:
            break;
    }
    // Drag session, drag source and other kinds update drag bookkeeping with the peer as sender;
    // the message itself is then delivered unchanged.
    auto recording = recordDragMessage(*control, peerRole());
    co_await std::move(recording);
    ensureCurrent(std::nullopt, isCancelled(cancellation));
    co_return *control;
}

asio::awaitable<std::optional<ControlMessage>> QUICFeatureTransferAdapter::receiveResult(
    ControlMessage message, QUICFeatureMessage::Result result) {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    // Results exist only for clipboard, screenshot and shared clipboard, so the default item index
    // 0 fits.
    const auto intent = intentOf(result.target, result.requestIdentifier);
    const auto found = intents_.find(intent);
    // A result naming no live operation is dropped: nullopt means nothing is delivered.
    if (found == intents_.end() || !operations_.contains(found->second)) {
        co_return std::nullopt;
    }
    const UUID identifier = found->second;
    auto& operation = operations_.at(identifier);
    // A completed result waits until the operation's data has travelled: sent by this side
    // (`sendTransferChunk`) or received from the peer (`inboundTransferFinished`).
    if (result.isCompleted && !operation.finished) {
        // Each slot holds at most one result; a second completed result before the data ends is
        // invalidChunk.
        auto& slot = heldSlot(operation, result.target);
        if (slot) {
            throw ConnectionError(ConnectionError::Code::invalidChunk);
        }
        // Delivered later by sendChunkPieces or inboundTransferFinished through onControl_.
        slot = std::move(message);
        co_return std::nullopt;
    }
    // Reached by a completed result after the data has ended, or by any result that is not
    // completed.
    removeOperation(identifier);
    if (!result.isCompleted) {
        auto cancelling =
            platform::Task<void>::start(runtime_->executor(), runtime_->cancel(identifier, true));
        auto waiting = awaitTask(std::move(cancelling));
        co_await std::move(waiting);
    }
    ensureCurrent(std::nullopt, isCancelled(cancellation));
    co_return message;
}

// --- Outbound.

asio::awaitable<void> QUICFeatureTransferAdapter::send(ControlMessage message, std::uint64_t generation,
                                                       SendImplementation sendImplementation,
                                                       bool waitsForCompletion) {
    auto self = shared_from_this();
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    ensureCurrent(generation, isCancelled(cancellation));
    // Validated before it is mapped or acted on.
    message.validateForWire(false);
    using Kind = olvista::ControlMessageKind;
    const Kind kind = message.kind();
    auto fields = QUICFeatureMessage::read(message);
    // Only a client may originate clipboard or screenshot requests; refused here before any
    // registration.
    if ((kind == Kind::clipboardRequest || kind == Kind::screenshotCaptureRequest) &&
        localRole_ != QUICStreamOpener::client) {
        throw AppError(AppError::Code::invalidDirection);
    }
    // Requests, cancellations and chunks are carried by the transfer operation, so the control
    // message itself is not sent through sendImplementation on those branches.
    if (auto* request = std::get_if<QUICFeatureMessage::Request>(&fields.fields)) {
        auto requesting = this->request(std::move(request->content));
        co_await std::move(requesting);
    } else if (auto* withdrawal = std::get_if<QUICFeatureMessage::Cancellation>(&fields.fields)) {
        auto cancelling = cancel(intentOf(withdrawal->target, withdrawal->identifier, withdrawal->itemIndex));
        co_await std::move(cancelling);
    } else if (auto* result = std::get_if<QUICFeatureMessage::Result>(&fields.fields)) {
        // sendResult does its own staleness checks, so this branch returns without the final one.
        auto sending =
            sendResult(std::move(message), *result, std::move(sendImplementation), waitsForCompletion);
        co_await std::move(sending);
        co_return;
    } else if (auto* chunk = std::get_if<QUICFeatureMessage::Chunk>(&fields.fields)) {
        auto sending = sendTransferChunk(intentOf(chunk->content), chunk->content, chunk->totalByteCount,
                                         chunk->chunkIndex, chunk->chunkCount, std::move(chunk->data));
        co_await std::move(sending);
    } else {
        // Drag session and source kinds and every unmapped kind are recorded with this side as
        // sender, then sent as they are.
        auto recording = recordDragMessage(message, localRole_);
        co_await std::move(recording);
        std::vector<ControlMessage> messages{std::move(message)};
        auto sending = sendImplementation(std::move(messages), waitsForCompletion);
        co_await std::move(sending);
    }
    const auto after = co_await asio::this_coro::cancellation_state;
    // A final check after the branch's work, so a caller that became stale or cancelled meanwhile
    // still sees the failure.
    ensureCurrent(std::nullopt, isCancelled(after));
}

asio::awaitable<void> QUICFeatureTransferAdapter::sendResult(ControlMessage message,
                                                             QUICFeatureMessage::Result result,
                                                             SendImplementation sendImplementation,
                                                             bool waitsForCompletion) {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    const auto found = intents_.find(intentOf(result.target, result.requestIdentifier));
    // A result for no registered request is not sent at all.
    if (found == intents_.end()) {
        co_return;
    }
    const UUID identifier = found->second;
    std::vector<ControlMessage> messages{std::move(message)};
    auto sending = sendImplementation(std::move(messages), waitsForCompletion);
    // The result is sent first; if sending throws, the operation stays registered.
    co_await std::move(sending);
    ensureCurrent(std::nullopt, isCancelled(cancellation));
    removeOperation(identifier);
    // A result that is not completed also cancels the transfer, in a task that outlives a
    // cancelled caller.
    if (!result.isCompleted) {
        auto cancelling =
            platform::Task<void>::start(runtime_->executor(), runtime_->cancel(identifier, true));
        auto waiting = awaitTask(std::move(cancelling));
        co_await std::move(waiting);
    }
    ensureCurrent(std::nullopt, isCancelled(cancellation));
}

asio::awaitable<void> QUICFeatureTransferAdapter::sendTransferChunk(
    Intent intent, olvista::QUICTransferOffer::Content content, std::int64_t totalByteCount,
    std::int64_t chunkIndex, std::int64_t chunkCount, std::vector<std::uint8_t> data) {
    auto self = shared_from_this();
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    // For a drag item the client sends, this may wait until the peer's request registers the
    // operation.
    auto looking = operationIdentifier(intent);
    const UUID identifier = co_await std::move(looking);
    ensureCurrent(std::nullopt, isCancelled(cancellation));
    const auto found = operations_.find(identifier);
    if (found == operations_.end()) {
        throw ConnectionError(ConnectionError::Code::invalidChunk);
    }
    Operation& operation = found->second;
    // Only the opener may send, never after the last chunk and never while another chunk for the
    // operation is in flight, so chunks go strictly one at a time.
    if (operation.opener != localRole_ || operation.finished || operation.sending) {
        throw ConnectionError(ConnectionError::Code::invalidChunk);
    }
    // Chunk indices run without gaps from the start index, and the chunk count is fixed by the
    // first chunk sent.
    if (chunkIndex != operation.nextSendChunk ||
        (operation.sendChunkCount && *operation.sendChunkCount != chunkCount)) {
        throw ConnectionError(ConnectionError::Code::invalidChunk);
    }
    // The start index comes from the peer: every step of the offset arithmetic is checked, and a
    // negative index is no chunk at all.
    std::int64_t baseOffset = 0;
    // baseOffset is the bytes skipped by a resumed drag, startChunkIndex times dragChunkByteCount.
    if (const auto* drag = std::get_if<records::DragTransferRequest>(&operation.request.request())) {
        if (drag->startChunkIndex < 0 ||
            __builtin_mul_overflow(drag->startChunkIndex, dragChunkByteCount, &baseOffset)) {
            throw ConnectionError(ConnectionError::Code::invalidChunk);
        }
    }
    std::int64_t remaining = 0;
    const auto dataByteCount = static_cast<std::int64_t>(data.size());
    std::int64_t transferredAfter = 0;
    // remaining is what this operation carries. Say total 1000, baseOffset 400, 300 already sent,
    // 200 now: remaining is 600, 300 are left, 200 fit, and 500 are sent afterwards.
    if (__builtin_sub_overflow(totalByteCount, baseOffset, &remaining) || remaining < 0 ||
        remaining < operation.transferredByteCount ||
        remaining - operation.transferredByteCount < dataByteCount ||
        __builtin_add_overflow(operation.transferredByteCount, dataByteCount, &transferredAfter)) {
        throw ConnectionError(ConnectionError::Code::invalidChunk);
    }
    const bool isLastChunk = chunkCount > 0 && chunkIndex == chunkCount - 1;
    // The last chunk must end exactly at remaining; in the example above a last chunk bringing the
    // count to 500 instead of 600 is invalidChunk.
    if (isLastChunk && transferredAfter != remaining) {
        throw ConnectionError(ConnectionError::Code::invalidChunk);
    }
    // Every chunk rebuilds the offer; later chunks must match the first in content and total, else
    // offerMismatch.
    olvista::QUICTransferOffer offer(identifier, localRole_, content, static_cast<std::uint64_t>(remaining));
    if (operation.offer && *operation.offer != offer) {
        throw AuthError(AuthError::Code::offerMismatch);
    }
    const bool isNewOffer = !operation.offer;
    operation.sendChunkCount = chunkCount;
    // Set before the first await so a concurrent chunk for the same operation is refused at the
    // check above.
    operation.sending = true;
    operation.offer = offer;

    std::exception_ptr failure;
    try {
        auto sending =
            sendChunkPieces(intent, identifier, std::move(offer), isNewOffer, isLastChunk, std::move(data));
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled caller cannot wait; the cancellation still runs to its end in a task.
        auto cancelling = platform::Task<void>::start(runtime_->executor(), cancel(intent));
        try {
            auto waiting = awaitTask(std::move(cancelling));
            co_await std::move(waiting);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICFeatureTransferAdapter::sendChunkPieces(Intent intent, UUID identifier,
                                                                  olvista::QUICTransferOffer offer,
                                                                  bool isNewOffer, bool isLastChunk,
                                                                  std::vector<std::uint8_t> data) {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    // Run before every piece: a stale state throws, and an operation removed by cancel or no
    // longer marked sending stops the loop with cancellationError.
    const auto stillSending = [&] {
        ensureCurrent(std::nullopt, isCancelled(cancellation));
        const auto found = operations_.find(identifier);
        if (found == operations_.end() || !found->second.sending) {
            throw olvista::cancellationError();
        }
    };
    if (isNewOffer) {
        // Only the first chunk of an operation announces the offer to the runtime.
        auto offering = runtime_->offer(identifier, offer.content(), offer.totalByteCount());
        co_await std::move(offering);
    }
    std::size_t offset = 0;
    // A do-while, so an empty chunk still sends one empty piece, which carries the final flag when
    // it is the last chunk.
    do {
        stillSending();
        // Splits the chunk into pieces of at most pieceByteCount bytes; only the last piece of the
        // last chunk is final.
        const std::size_t count = std::min<std::size_t>(pieceByteCount, data.size() - offset);
        const bool isFinal = isLastChunk && offset + count == data.size();
        std::vector<std::uint8_t> piece(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                        data.begin() + static_cast<std::ptrdiff_t>(offset + count));
        auto sending = runtime_->sendChunk(identifier, std::move(piece), isFinal);
        co_await std::move(sending);
        offset += count;
    } while (offset < data.size());

    ensureCurrent(std::nullopt, isCancelled(cancellation));
    // Looked up again because the operation may have been removed while the pieces were awaited.
    const auto found = operations_.find(identifier);
    if (found == operations_.end()) {
        throw olvista::cancellationError();
    }
    Operation& operation = found->second;
    // The counters move on only after every piece went, so a failed chunk can be sent again with
    // the same index.
    operation.nextSendChunk += 1;
    operation.transferredByteCount += static_cast<std::int64_t>(data.size());
    operation.sending = false;
    operation.finished = isLastChunk;
    if (!isLastChunk) {
        co_return;
    }
    // The first held result is handed to onControl_ and the operation removed; without a handler
    // the result stays held and the operation stays.
    for (auto* held : {&operation.pendingResult, &operation.pendingScreenshotResult,
                       &operation.pendingSharedClipboardResult}) {
        if (*held && onControl_) {
            auto result = std::move(**held);
            removeOperation(identifier);
            auto handing = onControl_(std::move(result));
            co_await std::move(handing);
            co_return;
        }
    }
    // No result kind targets drag, so a drag operation ends with its last chunk; the other
    // families stay until their result arrives.
    if (intent.kind == Intent::Case::drag) {
        removeOperation(identifier);
    }
}

asio::awaitable<void> QUICFeatureTransferAdapter::inboundTransferFinished(UUID operationIdentifier) {
    auto self = shared_from_this();
    const auto found = operations_.find(operationIdentifier);
    // Only operations the peer opens receive data here; unknown identifiers and this side's own
    // operations are ignored.
    if (found == operations_.end() || found->second.opener == localRole_) {
        co_return;
    }
    Operation& operation = found->second;
    // Marked finished so a completed result that arrives later passes straight through
    // receiveResult.
    operation.finished = true;
    for (auto* held : {&operation.pendingResult, &operation.pendingScreenshotResult,
                       &operation.pendingSharedClipboardResult}) {
        if (*held) {
            // The result no longer waits for anything: hand it on, or drop it without a handler,
            // so that it does not keep the operation's place.
            auto result = std::move(**held);
            removeOperation(operationIdentifier);
            if (onControl_) {
                auto handing = onControl_(std::move(result));
                co_await std::move(handing);
            }
            co_return;
        }
    }
}

// --- Drag bookkeeping, waiters and cancellation.

asio::awaitable<void> QUICFeatureTransferAdapter::recordDragMessage(ControlMessage control,
                                                                    QUICStreamOpener sender) {
    using Fields = QUICFeatureMessage;
    auto message = Fields::read(control);
    if (auto* session = std::get_if<Fields::DragSession>(&message.fields)) {
        // Began and resumed record the item list and mark the session active, which keeps its
        // manifest from eviction; dropped changes nothing.
        switch (session->phase) {
            case Fields::DragSession::Phase::began:
            case Fields::DragSession::Phase::resumed:
                recordManifest(session->sessionIdentifier, sender, std::move(session->items));
                activeDragSessions_.insert(session->sessionIdentifier);
                break;
            case Fields::DragSession::Phase::dropped:
                break;
            case Fields::DragSession::Phase::cancelled: {
                auto releasing = releaseDragSession(session->sessionIdentifier);
                co_await std::move(releasing);
                break;
            }
        }
    } else if (auto* result = std::get_if<Fields::DragSessionResult>(&message.fields)) {
        // A final or refused result ends the session and cancels its outstanding item transfers.
        if (result->isFinal || !result->accepted) {
            auto releasing = releaseDragSession(result->sessionIdentifier);
            co_await std::move(releasing);
        }
    } else if (auto* source = std::get_if<Fields::DragSource>(&message.fields)) {
        recordManifest(source->sessionIdentifier, sender, std::move(source->items));
    } else if (auto* request = std::get_if<Fields::DragSourceRequest>(&message.fields)) {
        using Phase = Fields::DragSourceRequest::Phase;
        // Capture and retain count against the limit only for a request identifier not yet known;
        // a named source session is leased so its manifest stays.
        if (request->phase == Phase::capture || request->phase == Phase::retain) {
            if (!sourceRequests_.contains(request->requestIdentifier) &&
                static_cast<std::int64_t>(sourceRequests_.size()) >= limit) {
                throw AuthError(AuthError::Code::operationLimitExceeded);
            }
            sourceRequests_.insert(request->requestIdentifier);
            if (request->sourceSessionIdentifier) {
                sourceLeases_[request->requestIdentifier] = *request->sourceSessionIdentifier;
            }
        } else if (request->phase == Phase::cancel || request->phase == Phase::release) {
            sourceRequests_.erase(request->requestIdentifier);
            sourceLeases_.erase(request->requestIdentifier);
        }
    } else if (auto* response = std::get_if<Fields::DragSourceResponse>(&message.fields)) {
        // A response without a source ends the request; one with a source records its manifest and
        // leases it only while the request is still known.
        if (!response->source) {
            sourceRequests_.erase(response->requestIdentifier);
            sourceLeases_.erase(response->requestIdentifier);
        } else {
            recordManifest(response->source->sessionIdentifier, sender, std::move(response->source->items));
            if (sourceRequests_.contains(response->requestIdentifier)) {
                sourceLeases_[response->requestIdentifier] = response->source->sessionIdentifier;
            }
        }
    }
}

void QUICFeatureTransferAdapter::recordManifest(const std::string& sessionIdentifier, QUICStreamOpener sender,
                                                std::vector<DragItem> items) {
    if (auto found = manifests_.find(sessionIdentifier); found != manifests_.end()) {
        // A session's manifest belongs to one sender; the other side cannot overwrite it. An
        // update keeps the manifest's place in the eviction order.
        if (found->second.sender != sender) {
            throw AuthError(AuthError::Code::invalidDragItem);
        }
        found->second.items = std::move(items);
        return;
    }
    // When full, the oldest evictable manifest in insertion order makes room; if none can go, the
    // new one is refused.
    if (static_cast<std::int64_t>(manifests_.size()) >= limit) {
        const auto evictable =
            std::find_if(manifestOrder_.begin(), manifestOrder_.end(),
                         [this](const std::string& session) { return isManifestEvictable(session); });
        if (evictable == manifestOrder_.end()) {
            throw AuthError(AuthError::Code::operationLimitExceeded);
        }
        const std::string evicted = *evictable;
        manifests_.erase(evicted);
        std::erase(manifestOrder_, evicted);
    }
    manifests_.emplace(sessionIdentifier, Manifest{sender, std::move(items)});
    manifestOrder_.push_back(sessionIdentifier);
}

bool QUICFeatureTransferAdapter::isManifestEvictable(const std::string& sessionIdentifier) const {
    // A manifest stays while its session is active, leased by a source request, used by a
    // registered drag operation or awaited by a drag request waiter.
    if (activeDragSessions_.contains(sessionIdentifier)) {
        return false;
    }
    for (const auto& [request, session] : sourceLeases_) {
        if (session == sessionIdentifier) {
            return false;
        }
    }
    const auto isDragOf = [&](const Intent& intent) {
        return intent.kind == Intent::Case::drag && intent.identifier == sessionIdentifier;
    };
    for (const auto& [intent, identifier] : intents_) {
        if (isDragOf(intent)) {
            return false;
        }
    }
    for (const auto& [intent, waiter] : requestWaiters_) {
        if (isDragOf(intent)) {
            return false;
        }
    }
    return true;
}

std::optional<QUICFeatureTransferAdapter::DragItem> QUICFeatureTransferAdapter::expectedDragItem(
    const olvista::QUICTransferRequest::Content& content, QUICStreamOpener requester) const {
    const auto* drag = std::get_if<records::DragTransferRequest>(&content);
    // Non-drag content expects no item.
    if (drag == nullptr) {
        return std::nullopt;
    }
    const auto found = manifests_.find(drag->sessionIdentifier);
    // The requester cannot ask for items of its own manifest, and the index must fall inside the
    // list: with 3 items, index 3 is invalidDragItem.
    if (found == manifests_.end() || found->second.sender == requester || drag->itemIndex < 0 ||
        drag->itemIndex >= static_cast<std::int64_t>(found->second.items.size())) {
        throw AuthError(AuthError::Code::invalidDragItem);
    }
    return found->second.items[static_cast<std::size_t>(drag->itemIndex)];
}

asio::awaitable<UUID> QUICFeatureTransferAdapter::operationIdentifier(Intent intent) {
    auto self = shared_from_this();
    // A registered intent answers at once.
    if (const auto found = intents_.find(intent); found != intents_.end()) {
        co_return found->second;
    }
    const auto refuse = [] { throw ConnectionError(ConnectionError::Code::operationNotRegistered); };
    // Only a client may wait, only for a drag item of a manifest it sent itself, never for a file
    // item, one waiter per intent and no more than the limit.
    if (intent.kind != Intent::Case::drag || localRole_ != QUICStreamOpener::client) {
        refuse();
    }
    const auto manifest = manifests_.find(intent.identifier);
    if (manifest == manifests_.end() || manifest->second.sender != localRole_ || intent.itemIndex < 0 ||
        intent.itemIndex >= static_cast<std::int64_t>(manifest->second.items.size()) ||
        manifest->second.items[static_cast<std::size_t>(intent.itemIndex)].kind == DragItem::Kind::file ||
        requestWaiters_.contains(intent) || static_cast<std::int64_t>(requestWaiters_.size()) >= limit) {
        refuse();
    }
    // The random waiter identifier tells this wait apart from a later one for the same intent.
    const UUID waiterIdentifier = randomOperationIdentifier();
    auto waiter = platform::Waiter<UUID>::make();
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    // An already cancelled caller gets a failed waiter and nothing is registered.
    if (isCancelled(cancellation)) {
        waiter->fail(platform::cancellationErrorPtr());
    } else {
        requestWaiters_[intent] = RequestWaiter{waiterIdentifier, waiter};
    }
    // A cancelled wait removes exactly its own waiter; a newer one for the intent stays.
    std::weak_ptr<QUICFeatureTransferAdapter> weak = self;
    // The cancellation may come from any thread: it only posts the removal onto the adapter's executor.
    auto executor = runtime_->executor();
    auto waiting = waiter->wait([weak, intent, waiterIdentifier, executor] {
        asio::post(executor, [weak, intent, waiterIdentifier] {
            if (auto adapter = weak.lock()) {
                adapter->cancelWaiter(intent, waiterIdentifier);
            }
        });
    });
    co_return co_await std::move(waiting);
}

asio::awaitable<void> QUICFeatureTransferAdapter::cancel(Intent intent) {
    auto self = shared_from_this();
    // A waiter for the intent is failed first, so a sender waiting on it stops.
    if (auto found = requestWaiters_.find(intent); found != requestWaiters_.end()) {
        auto waiter = std::move(found->second.continuation);
        requestWaiters_.erase(found);
        waiter->fail(platform::cancellationErrorPtr());
    }
    const auto found = intents_.find(intent);
    if (found == intents_.end()) {
        co_return;
    }
    const UUID identifier = found->second;
    removeOperation(identifier);
    // Unregistered before the runtime cancellation starts, so a new request for the intent can
    // register while the cancellation is still running.
    auto cancelling = platform::Task<void>::start(runtime_->executor(), runtime_->cancel(identifier, true));
    auto waiting = awaitTask(std::move(cancelling));
    co_await std::move(waiting);
}

asio::awaitable<void> QUICFeatureTransferAdapter::releaseDragSession(std::string sessionIdentifier) {
    auto self = shared_from_this();
    std::vector<Intent> affected;
    // Intents are gathered first, without duplicates, because cancel changes both maps and they
    // cannot be walked while it runs.
    const auto collect = [&](const Intent& intent) {
        if (intent.kind == Intent::Case::drag && intent.identifier == sessionIdentifier &&
            std::find(affected.begin(), affected.end(), intent) == affected.end()) {
            affected.push_back(intent);
        }
    };
    for (const auto& [intent, identifier] : intents_) {
        collect(intent);
    }
    for (const auto& [intent, waiter] : requestWaiters_) {
        collect(intent);
    }
    for (const auto& intent : affected) {
        auto cancelling = cancel(intent);
        co_await std::move(cancelling);
    }
    // After its transfers are cancelled, the session's manifest, active mark and every lease on
    // it, with the lease's source request, are dropped.
    manifests_.erase(sessionIdentifier);
    std::erase(manifestOrder_, sessionIdentifier);
    activeDragSessions_.erase(sessionIdentifier);
    for (auto lease = sourceLeases_.begin(); lease != sourceLeases_.end();) {
        if (lease->second == sessionIdentifier) {
            sourceRequests_.erase(lease->first);
            lease = sourceLeases_.erase(lease);
        } else {
            ++lease;
        }
    }
}

void QUICFeatureTransferAdapter::cancelWaiter(const Intent& intent, const UUID& identifier) {
    const auto found = requestWaiters_.find(intent);
    // Only the waiter with this identifier is failed; a newer waiter for the same intent stays.
    if (found == requestWaiters_.end() || found->second.identifier != identifier) {
        return;
    }
    auto waiter = std::move(found->second.continuation);
    requestWaiters_.erase(found);
    waiter->fail(platform::cancellationErrorPtr());
}

std::optional<QUICFeatureTransferAdapter::Operation> QUICFeatureTransferAdapter::removeOperation(
    const UUID& operationIdentifier) {
    // Extracting the node returns the operation and removes it at once; an unknown identifier
    // returns nullopt, so a repeated removal changes nothing.
    auto node = operations_.extract(operationIdentifier);
    if (node.empty()) {
        return std::nullopt;
    }
    intents_.erase(Intent::of(node.mapped().request.request()));
    return std::move(node.mapped());
}

// --- Close.

asio::awaitable<void> QUICFeatureTransferAdapter::close() {
    auto self = shared_from_this();
    // Runs only once; isClosed_ is set before any await, so every later ensureCurrent fails.
    if (isClosed_) {
        co_return;
    }
    isClosed_ = true;
    operations_.clear();
    intents_.clear();
    manifests_.clear();
    manifestOrder_.clear();
    activeDragSessions_.clear();
    sourceRequests_.clear();
    sourceLeases_.clear();
    // Waiters are moved into a local before being failed, so requestWaiters_ is already empty
    // while each one fails.
    auto waiters = std::move(requestWaiters_);
    // A moved-from map is valid but of unspecified contents, so it is cleared explicitly.
    requestWaiters_.clear();
    for (auto& [intent, waiter] : waiters) {
        waiter.continuation->fail(platform::cancellationErrorPtr());
    }
    // The runtime closes in its own task; its failures are swallowed, as close never fails.
    auto closing = platform::Task<void>::start(runtime_->executor(), runtime_->close());
    try {
        auto waiting = awaitTask(std::move(closing));
        co_await std::move(waiting);
    } catch (...) {
    }
}

}  // namespace kestrand
