/*
 * Tracks each transfer operation of one session through its phases: requested, offered,
 * authorized, streaming, and then finished or cancelled. For what it sends, a side calls make*;
 * for what the peer sends, it calls receive*. Both paths funnel into one shared register step, and
 * nearly every call first passes validateContext against the registry and generation. operations_
 * maps each identifier to either a live Operation or a Finished or Cancelled marker, so an
 * identifier cannot be reused until close clears the map. pendingOperationCount_ counts live
 * operations and activeTransferCount_ counts streaming ones. Acceptance of an incoming offer
 * authorizes the transfer in the channel registry, and close revokes those authorizations.
 */
#include "olvista/quic-session/QUICTransferAuthorizationState.hpp"

#include <utility>

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "olvista/quic-session/QUICTransferAuthorizationError.hpp"

namespace olvista {

namespace {

using Code = QUICTransferAuthorizationError::Code;
namespace Limits = QUICReliableStreamLimits;
namespace records = transfer_records;

// Single throw point for the payload-free codes, marked noreturn so the callers' checks need no
// return after it.
[[noreturn]] void fail(Code code) {
    throw QUICTransferAuthorizationError(code);
}

// Carries the feature name, so the error compares equal only for the same missing feature.
[[noreturn]] void failFeature(const char* feature) {
    throw QUICTransferAuthorizationError::featureNotNegotiated(feature);
}

// Maps client to host and every other value to client.
QUICStreamOpener peerOf(QUICStreamOpener side) noexcept {
    return side == QUICStreamOpener::client ? QUICStreamOpener::host : QUICStreamOpener::client;
}

// Two requests ask for the same thing: same kind and same target.
bool sameTarget(const QUICTransferRequest::Content& left, const QUICTransferRequest::Content& right) {
    // Different alternatives never match, so each std::get below reads the same alternative that
    // left holds.
    if (left.index() != right.index()) {
        return false;
    }
    // Drag requests are matched by drag session and item index rather than by a request
    // identifier.
    if (const auto* drag = std::get_if<records::DragTransferRequest>(&left)) {
        const auto& other = std::get<records::DragTransferRequest>(right);
        return drag->sessionIdentifier == other.sessionIdentifier && drag->itemIndex == other.itemIndex;
    }
    if (const auto* clipboard = std::get_if<records::ClipboardRequest>(&left)) {
        return clipboard->requestIdentifier == std::get<records::ClipboardRequest>(right).requestIdentifier;
    }
    if (const auto* screenshot = std::get_if<records::ScreenshotCaptureRequest>(&left)) {
        return screenshot->requestIdentifier ==
               std::get<records::ScreenshotCaptureRequest>(right).requestIdentifier;
    }
    // If left holds none of the three alternatives above, this assumes SharedClipboardFetch;
    // std::get throws std::bad_variant_access for any other alternative.
    return std::get<records::SharedClipboardFetch>(left).requestIdentifier ==
           std::get<records::SharedClipboardFetch>(right).requestIdentifier;
}

}  // namespace

// Rejects a default-constructed session or generation 0. It passes the selection to
// validateSelection as both of its first two arguments, checked against all known features.
// features_ is filled only after that call returns without throwing.
QUICTransferAuthorizationState::QUICTransferAuthorizationState(
    const UUID& sessionIdentifier, std::uint64_t generation, QUICStreamOpener localRole,
    const std::vector<std::string>& selectedFeatures)
    : sessionIdentifier_(sessionIdentifier), generation_(generation), localRole_(localRole) {
    if (sessionIdentifier == UUID{} || generation == 0) {
        fail(Code::invalidConfiguration);
    }
    ProtocolFeature::validateSelection(selectedFeatures, selectedFeatures, ProtocolFeature::all());
    features_.insert(selectedFeatures.begin(), selectedFeatures.end());
}

// Checks run in a fixed order, so a stale generation is reported before a wrong session, a closed
// session or missing authentication. The generation must match both this state and the registry.
// For example, with the state at 3 and the registry at 4, a call with 3 fails staleGeneration.
void QUICTransferAuthorizationState::validateContext(const QUICReliableChannelRegistry& registry,
                                                     std::uint64_t generation) const {
    if (generation != generation_ || generation != registry.generation()) {
        fail(Code::staleGeneration);
    }
    if (registry.sessionIdentifier() != sessionIdentifier_) {
        fail(Code::wrongSession);
    }
    if (isClosed_ || registry.isClosed()) {
        fail(Code::sessionClosed);
    }
    if (!registry.isAuthenticated()) {
        fail(Code::authenticationRequired);
    }
}

// Tells an identifier never seen (operationNotRegistered) apart from one already finished or
// cancelled (operationAlreadyUsed), because those entries stay in the map until close.
const QUICTransferAuthorizationState::Operation& QUICTransferAuthorizationState::pendingOperation(
    const UUID& operationIdentifier) const {
    const auto found = operations_.find(operationIdentifier);
    if (found == operations_.end()) {
        fail(Code::operationNotRegistered);
    }
    const auto* operation = std::get_if<Operation>(&found->second);
    if (operation == nullptr) {
        fail(Code::operationAlreadyUsed);
    }
    return *operation;
}

QUICTransferAuthorizationState::Operation& QUICTransferAuthorizationState::pendingOperation(
    const UUID& operationIdentifier) {
    // Reuses the const lookup. The const_cast is valid because it is reached only through a
    // non-const object.
    return const_cast<Operation&>(std::as_const(*this).pendingOperation(operationIdentifier));
}

const QUICTransferAuthorizationState::Operation& QUICTransferAuthorizationState::operationWithOffer(
    const UUID& operationIdentifier, Phase phase) const {
    // Fails unexpectedState when the phase differs or no offer has been stored yet.
    const Operation& operation = pendingOperation(operationIdentifier);
    if (operation.phase != phase || !operation.offer) {
        fail(Code::unexpectedState);
    }
    return operation;
}

void QUICTransferAuthorizationState::registerRequest(
    const QUICTransferRequest& request, QUICStreamOpener requester,
    const std::optional<control_message::DragItem>& expectedDragItem,
    const QUICReliableChannelRegistry& registry, std::uint64_t generation) {
    // Nothing is changed until every check below passes, so a failed call leaves the state exactly
    // as it was.
    validateContext(registry, generation);
    request.validate();
    // Any entry counts, including finished and cancelled ones, so each operation identifier is
    // usable once per session until close.
    if (operations_.contains(request.operationIdentifier())) {
        fail(Code::operationAlreadyUsed);
    }
    // The history bound counts every entry, live or ended. Once it is reached, no further request
    // is accepted until close clears the map.
    if (static_cast<std::int64_t>(operations_.size()) >= Limits::maximumOperationHistoryCount) {
        fail(Code::operationHistoryExhausted);
    }
    // This bound counts only live operations; it drops when one finishes or is cancelled.
    if (pendingOperationCount_ >= Limits::maximumPendingOperationCount) {
        fail(Code::operationLimitExceeded);
    }
    // Linear scan of all entries. Only a live operation with the same target blocks a new request;
    // ended ones do not.
    for (const auto& [identifier, entry] : operations_) {
        const auto* pending = std::get_if<Operation>(&entry);
        if (pending != nullptr && sameTarget(pending->request.request(), request.request())) {
            fail(Code::requestAlreadyPending);
        }
    }

    // By default, the side that did not ask opens the stream and sends the data; the branches
    // below override this for clipboard and screenshot.
    QUICStreamOpener opener = peerOf(requester);
    const auto& content = request.request();
    // Only the client may ask for a clipboard transfer. The direction picks the sender: toHost
    // makes the client open the stream, and any other direction makes the host open it.
    if (const auto* clipboard = std::get_if<records::ClipboardRequest>(&content)) {
        if (!hasFeature("clipboard-transfer")) {
            failFeature("clipboard-transfer");
        }
        if (requester != QUICStreamOpener::client) {
            fail(Code::wrongSender);
        }
        opener = clipboard->direction == records::ClipboardRequest::Direction::toHost
                     ? QUICStreamOpener::client
                     : QUICStreamOpener::host;
    } else if (const auto* drag = std::get_if<records::DragTransferRequest>(&content)) {
        if (!hasFeature("drag-and-drop")) {
            failFeature("drag-and-drop");
        }
        // Resuming from a chunk index of 1 or more needs drag-transfer-resume in addition to
        // drag-and-drop.
        if (drag->startChunkIndex >= 1 && !hasFeature("drag-transfer-resume")) {
            failFeature("drag-transfer-resume");
        }
        // A drag request must arrive with the expected item, and the item's index must equal the
        // requested one.
        if (!expectedDragItem || expectedDragItem->index != drag->itemIndex) {
            fail(Code::invalidDragItem);
        }
        // The item then checks itself against the index; if that throws, nothing has been
        // registered.
        expectedDragItem->validate(drag->itemIndex);
    } else if (std::holds_alternative<records::ScreenshotCaptureRequest>(content)) {
        if (!hasFeature("screenshot-capture")) {
            failFeature("screenshot-capture");
        }
        if (requester != QUICStreamOpener::client) {
            fail(Code::wrongSender);
        }
        // A screenshot is always sent by the host, whichever side the default chose.
        opener = QUICStreamOpener::host;
    } else if (!hasFeature("shared-clipboard")) {
        failFeature("shared-clipboard");
    }
    // Only drag requests may carry an expected item; any other kind with one is rejected.
    if (!std::holds_alternative<records::DragTransferRequest>(content) && expectedDragItem) {
        fail(Code::invalidDragItem);
    }

    // The new operation starts in the requested phase with no offer, and it counts as pending.
    operations_.emplace(
        request.operationIdentifier(),
        Operation{request, opener, expectedDragItem, Phase::requested, std::nullopt, false, std::nullopt, 0});
    ++pendingOperationCount_;
}

QUICTransferRequest QUICTransferAuthorizationState::makeRequest(
    const UUID& operationIdentifier, QUICTransferRequest::Content request,
    const std::optional<control_message::DragItem>& expectedDragItem,
    const QUICReliableChannelRegistry& registry, std::uint64_t generation) {
    // The request is built first and then registered with the local role as requester. If
    // registration throws, the built request is simply discarded.
    QUICTransferRequest made(operationIdentifier, std::move(request));
    registerRequest(made, localRole_, expectedDragItem, registry, generation);
    return made;
}

void QUICTransferAuthorizationState::receiveRequest(
    const QUICTransferRequest& request, QUICStreamOpener sender,
    const std::optional<control_message::DragItem>& expectedDragItem,
    const QUICReliableChannelRegistry& registry, std::uint64_t generation) {
    // A message from the peer that claims the local side as its sender is rejected before any
    // other check.
    if (sender == localRole_) {
        fail(Code::wrongSender);
    }
    registerRequest(request, sender, expectedDragItem, registry, generation);
}

void QUICTransferAuthorizationState::registerOffer(const QUICTransferOffer& offer, QUICStreamOpener sender,
                                                   const QUICReliableChannelRegistry& registry,
                                                   std::uint64_t generation) {
    validateContext(registry, generation);
    offer.validate();
    Operation& operation = pendingOperation(offer.operationIdentifier());
    // Allows only one offer per operation: a second offer finds the phase already offered and
    // fails.
    if (operation.phase != Phase::requested) {
        fail(Code::unexpectedState);
    }
    // Both the side passing the offer and the opener named inside it must equal the opener fixed
    // at request time.
    if (sender != operation.opener || offer.opener() != sender) {
        fail(Code::wrongSender);
    }
    const auto& request = operation.request.request();
    const auto& content = offer.content();
    // Each offer kind must answer a request of the same kind with the same identifier. A
    // screenshot must also match the format. A drag must match session and index, and it needs the
    // expected item stored with the request.
    bool answers = false;
    if (const auto* clipboard = std::get_if<QUICTransferOffer::Clipboard>(&content)) {
        const auto* asked = std::get_if<records::ClipboardRequest>(&request);
        answers = asked != nullptr && asked->requestIdentifier == clipboard->requestIdentifier;
    } else if (const auto* screenshot = std::get_if<QUICTransferOffer::Screenshot>(&content)) {
        const auto* asked = std::get_if<records::ScreenshotCaptureRequest>(&request);
        answers = asked != nullptr && asked->requestIdentifier == screenshot->requestIdentifier &&
                  asked->format == screenshot->format;
    } else if (const auto* shared = std::get_if<QUICTransferOffer::SharedClipboard>(&content)) {
        const auto* asked = std::get_if<records::SharedClipboardFetch>(&request);
        answers = asked != nullptr && asked->requestIdentifier == shared->requestIdentifier;
    } else {
        const auto& drag = std::get<QUICTransferOffer::Drag>(content);
        const auto* asked = std::get_if<records::DragTransferRequest>(&request);
        answers = asked != nullptr && asked->sessionIdentifier == drag.sessionIdentifier &&
                  asked->itemIndex == drag.itemIndex && operation.expectedDragItem.has_value();
    }
    if (!answers) {
        fail(Code::offerMismatch);
    }
    // Caps the total size of a non-file drag item at the inline limit; file items are not capped
    // here.
    if (operation.expectedDragItem &&
        operation.expectedDragItem->kind != control_message::DragItem::Kind::file &&
        offer.totalByteCount() > static_cast<std::uint64_t>(ProtocolLimits::maximumDragInlineByteCount)) {
        fail(Code::invalidByteCount);
    }
    // This stored copy is what beginSending, beginReceiving and the finish calls return later.
    operation.offer = offer;
    operation.phase = Phase::offered;
}

QUICTransferOffer QUICTransferAuthorizationState::makeOffer(const UUID& operationIdentifier,
                                                            QUICTransferOffer::Content content,
                                                            std::uint64_t totalByteCount,
                                                            const QUICReliableChannelRegistry& registry,
                                                            std::uint64_t generation) {
    // The offer names the local role as its opener, so registerOffer accepts it only if the local
    // side was fixed as opener at request time.
    QUICTransferOffer offer(operationIdentifier, localRole_, std::move(content), totalByteCount);
    registerOffer(offer, localRole_, registry, generation);
    return offer;
}

void QUICTransferAuthorizationState::receiveOffer(const QUICTransferOffer& offer, QUICStreamOpener sender,
                                                  const QUICReliableChannelRegistry& registry,
                                                  std::uint64_t generation) {
    // As for requests, a peer offer claiming the local side as its sender is rejected first.
    if (sender == localRole_) {
        fail(Code::wrongSender);
    }
    registerOffer(offer, sender, registry, generation);
}

// Only the receiving side, which is not the opener, accepts. It authorizes the incoming transfer
// in the registry and records the identifier so that close can revoke it.
UUID QUICTransferAuthorizationState::acceptOffer(const UUID& operationIdentifier,
                                                 QUICReliableChannelRegistry& registry,
                                                 std::uint64_t generation) {
    validateContext(registry, generation);
    const Operation& operation = operationWithOffer(operationIdentifier, Phase::offered);
    if (operation.opener == localRole_) {
        fail(Code::wrongSender);
    }
    // If authorizeTransfer throws, nothing in this state has changed yet.
    registry.authorizeTransfer(operationIdentifier, operation.opener, generation);
    registryOperations_.insert(operationIdentifier);
    // Looks the entry up again to get a mutable reference; the earlier one was const.
    Operation& accepted = pendingOperation(operationIdentifier);
    accepted.registryAuthorized = true;
    accepted.phase = Phase::authorized;
    return operationIdentifier;
}

// The opener's side of acceptance: the local side must be the opener, and the acceptance must come
// from the peer. It leaves the registry untouched and registryAuthorized false, so cancel and
// close never revoke it here.
void QUICTransferAuthorizationState::receiveAcceptance(const UUID& operationIdentifier,
                                                       QUICStreamOpener sender,
                                                       const QUICReliableChannelRegistry& registry,
                                                       std::uint64_t generation) {
    validateContext(registry, generation);
    const Operation& operation = operationWithOffer(operationIdentifier, Phase::offered);
    if (operation.opener != localRole_ || sender == localRole_) {
        fail(Code::wrongSender);
    }
    pendingOperation(operationIdentifier).phase = Phase::authorized;
}

// The opener moves an authorized operation to streaming, taking one of the limited transfer slots,
// and gets back its offer to send.
QUICTransferOffer QUICTransferAuthorizationState::beginSending(const UUID& operationIdentifier,
                                                               const QUICReliableChannelRegistry& registry,
                                                               std::uint64_t generation) {
    validateContext(registry, generation);
    const Operation& operation = operationWithOffer(operationIdentifier, Phase::authorized);
    if (operation.opener != localRole_) {
        fail(Code::wrongSender);
    }
    if (activeTransferCount_ >= Limits::maximumTransferChannelCount) {
        fail(Code::channelLimitExceeded);
    }
    Operation& sending = pendingOperation(operationIdentifier);
    sending.phase = Phase::streaming;
    ++activeTransferCount_;
    return *sending.offer;
}

// Before checking the phase and role, the header must be a transfer stream of this session, opened
// by the recorded opener, and already active in the registry.
QUICTransferOffer QUICTransferAuthorizationState::beginReceiving(const QUICStreamHeader& header,
                                                                 const QUICReliableChannelRegistry& registry,
                                                                 std::uint64_t generation) {
    validateContext(registry, generation);
    // A non-transfer kind and a foreign session are both reported as wrongSession.
    if (header.kind() != QUICStreamKind::transfer || header.sessionIdentifier() != sessionIdentifier_) {
        fail(Code::wrongSession);
    }
    const Operation& operation = pendingOperation(header.operationIdentifier());
    if (header.opener() != operation.opener) {
        fail(Code::wrongSender);
    }
    if (!registry.hasActiveTransfer(header, generation)) {
        fail(Code::unexpectedState);
    }
    if (operation.phase != Phase::authorized || !operation.offer) {
        fail(Code::unexpectedState);
    }
    if (operation.opener == localRole_) {
        fail(Code::wrongSender);
    }
    if (activeTransferCount_ >= Limits::maximumTransferChannelCount) {
        fail(Code::channelLimitExceeded);
    }
    Operation& receiving = pendingOperation(header.operationIdentifier());
    receiving.phase = Phase::streaming;
    // Stored so that recordBytes and finishReceiving can check the registry and the decoder
    // against this exact header.
    receiving.receivingHeader = header;
    ++activeTransferCount_;
    return *receiving.offer;
}

// Counts bytes for a streaming operation. On the receiving side it also requires the stored
// header's stream to be still active in the registry.
void QUICTransferAuthorizationState::recordBytes(const UUID& operationIdentifier, std::int64_t byteCount,
                                                 const QUICReliableChannelRegistry& registry,
                                                 std::uint64_t generation) {
    validateContext(registry, generation);
    const Operation& operation = operationWithOffer(operationIdentifier, Phase::streaming);
    if (operation.opener != localRole_ &&
        (!operation.receivingHeader || !registry.hasActiveTransfer(*operation.receivingHeader, generation))) {
        fail(Code::unexpectedState);
    }
    // Cannot underflow, because each recorded chunk is limited to what remains. For example, a
    // total of 100 with 60 recorded leaves 40, so a chunk of 41 fails invalidByteCount.
    const std::uint64_t remaining = operation.offer->totalByteCount() - operation.transferredByteCount;
    // The check for a count below 1 runs before the cast to unsigned, so a negative count is
    // rejected rather than wrapping.
    if (byteCount < 1 || byteCount > maximumChunkByteCount ||
        static_cast<std::uint64_t>(byteCount) > remaining) {
        fail(Code::invalidByteCount);
    }
    pendingOperation(operationIdentifier).transferredByteCount += static_cast<std::uint64_t>(byteCount);
}

// Only the opener finishes, and only once every offered byte has been recorded.
void QUICTransferAuthorizationState::checkHolderMayFinish(const Operation& operation) const {
    if (operation.opener != localRole_) {
        fail(Code::wrongSender);
    }
    if (operation.transferredByteCount != operation.offer->totalByteCount()) {
        fail(Code::incompleteTransfer);
    }
}

// Runs every check of finishTransfer without changing any state, and returns the offer.
QUICTransferOffer QUICTransferAuthorizationState::validateFinishTransfer(
    const UUID& operationIdentifier, const QUICReliableChannelRegistry& registry,
    std::uint64_t generation) const {
    validateContext(registry, generation);
    const Operation& operation = operationWithOffer(operationIdentifier, Phase::streaming);
    checkHolderMayFinish(operation);
    return *operation.offer;
}

QUICTransferOffer QUICTransferAuthorizationState::finishTransfer(const UUID& operationIdentifier,
                                                                 const QUICReliableChannelRegistry& registry,
                                                                 std::uint64_t generation) {
    // If validation throws, the operation stays streaming and keeps its slot.
    QUICTransferOffer offer = validateFinishTransfer(operationIdentifier, registry, generation);
    markFinished(operationIdentifier);
    return offer;
}

// Finishes an incoming transfer. The decoder must be on this generation and reading the stored
// header. Inside the try, the registry, byte count and decoder finish are checked; any failure
// there cancels both the operation and the decoder before the error is rethrown.
QUICTransferOffer QUICTransferAuthorizationState::finishReceiving(const UUID& operationIdentifier,
                                                                  QUICReliableStreamDecoder& decoder,
                                                                  QUICReliableChannelRegistry& registry,
                                                                  std::uint64_t generation) {
    validateContext(registry, generation);
    if (decoder.generation() != generation) {
        fail(Code::staleGeneration);
    }
    const Operation& operation = pendingOperation(operationIdentifier);
    if (operation.phase != Phase::streaming || !operation.offer || !operation.receivingHeader ||
        decoder.streamHeader() != operation.receivingHeader) {
        fail(Code::unexpectedState);
    }
    if (operation.opener == localRole_) {
        fail(Code::wrongSender);
    }
    // Copied before the try because cancel and markFinished replace the map entry, which would
    // leave the operation reference pointing at a destroyed object.
    const QUICTransferOffer offer = *operation.offer;
    try {
        if (!registry.hasActiveTransfer(*operation.receivingHeader, generation)) {
            fail(Code::unexpectedState);
        }
        if (operation.transferredByteCount != offer.totalByteCount()) {
            fail(Code::incompleteTransfer);
        }
        decoder.finish(generation, registry);
    } catch (...) {
        // Errors from cancel are swallowed so that the original exception is the one rethrown.
        try {
            cancel(operationIdentifier, registry, generation);
        } catch (...) {
            // The operation is given up either way.
        }
        // The decoder is cancelled only while both it and the registry are still on this
        // generation.
        if (decoder.generation() == generation && registry.generation() == generation) {
            try {
                decoder.cancel(generation, registry);
            } catch (...) {
                // Already released.
            }
        }
        throw;
    }
    markFinished(operationIdentifier);
    return offer;
}

// Reached only from streaming, so both the slot count and the pending count drop by one.
void QUICTransferAuthorizationState::markFinished(const UUID& operationIdentifier) {
    operations_.at(operationIdentifier) = Finished{};
    --activeTransferCount_;
    --pendingOperationCount_;
}

// Reads the phase before replacing the entry, because only a streaming operation held a transfer
// slot.
void QUICTransferAuthorizationState::markCancelled(const UUID& operationIdentifier) {
    const auto& operation = std::get<Operation>(operations_.at(operationIdentifier));
    if (operation.phase == Phase::streaming) {
        --activeTransferCount_;
    }
    --pendingOperationCount_;
    operations_.at(operationIdentifier) = Cancelled{};
}

// Cancelling a finished or cancelled operation returns silently, while an unknown identifier still
// fails operationNotRegistered.
void QUICTransferAuthorizationState::cancel(const UUID& operationIdentifier,
                                            QUICReliableChannelRegistry& registry, std::uint64_t generation) {
    validateContext(registry, generation);
    const auto found = operations_.find(operationIdentifier);
    if (found == operations_.end()) {
        fail(Code::operationNotRegistered);
    }
    const auto* operation = std::get_if<Operation>(&found->second);
    if (operation == nullptr) {
        return;
    }
    // Only operations that this side authorized in the registry are revoked there.
    if (operation->registryAuthorized) {
        registry.revokeTransfer(operationIdentifier, generation);
    }
    markCancelled(operationIdentifier);
}

// Checks only generation and session, not authentication or whether this state is already closed,
// so it also works after the registry has closed. A closed registry is not asked to revoke
// anything.
void QUICTransferAuthorizationState::close(QUICReliableChannelRegistry& registry, std::uint64_t generation) {
    if (generation != generation_ || generation != registry.generation()) {
        fail(Code::staleGeneration);
    }
    if (registry.sessionIdentifier() != sessionIdentifier_) {
        fail(Code::wrongSession);
    }
    if (!registry.isClosed()) {
        for (const UUID& identifier : registryOperations_) {
            registry.revokeTransfer(identifier, generation);
        }
    }
    // From here on, validateContext fails sessionClosed once the generation and session match. The
    // cleared map forgets every identifier, and both counters restart at 0.
    isClosed_ = true;
    operations_.clear();
    registryOperations_.clear();
    pendingOperationCount_ = 0;
    activeTransferCount_ = 0;
}

}  // namespace olvista
