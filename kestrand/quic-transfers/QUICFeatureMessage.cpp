/*
 * Maps one control message of the clipboard, drag, screenshot or shared-clipboard families onto a
 * single alternative of the Fields variant by switching on its kind. Requests keep their payload
 * whole as transfer-request content. Cancellations and results are cut down to a target and an
 * identifier, plus an item index or a completed flag. Transfer chunks pair an offer content built
 * from the payload with the chunk's counts and bytes. Drag session and drag source messages copy
 * their identifiers and item lists, and every other kind becomes Other.
 */
#include "kestrand/quic-transfers/QUICFeatureMessage.hpp"

namespace kestrand {

namespace {

using olvista::ControlMessage;
using Kind = olvista::ControlMessageKind;
using Target = QUICFeatureMessage::Target;
namespace cm = olvista::control_message;

// All four transfer payloads name their counts with the same field names, so one template copies
// totalByteCount, chunkIndex, chunkCount and the bytes beside the content the caller built.
template <typename Chunk>
QUICFeatureMessage chunkOf(olvista::QUICTransferOffer::Content content, const Chunk& chunk) {
    return {QUICFeatureMessage::Chunk{std::move(content), chunk.totalByteCount, chunk.chunkIndex,
                                      chunk.chunkCount, chunk.data}};
}

// Shared by dragSourceChanged and by the optional source inside a dragSourceResponse, so both
// reach the adapter as the same record.
QUICFeatureMessage::DragSource sourceOf(const cm::DragSource& source) {
    return {source.sessionIdentifier, source.items};
}

}  // namespace

QUICFeatureMessage QUICFeatureMessage::read(const ControlMessage& message) {
    switch (message.kind()) {
        case Kind::clipboardRequest:
            return {Request{message.payload<Kind::clipboardRequest>()}};
        case Kind::screenshotCaptureRequest:
            return {Request{message.payload<Kind::screenshotCaptureRequest>()}};
        case Kind::sharedClipboardFetch:
            return {Request{message.payload<Kind::sharedClipboardFetch>()}};
        case Kind::dragTransferRequest: {
            const auto& request = message.payload<Kind::dragTransferRequest>();
            // A cancelling drag request withdraws the item instead of asking for it.
            if (request.cancels) {
                // The item index is kept because a drag intent is told apart by session and item;
                // the other cancellations below pass 0, which the adapter's intentOf uses only for
                // drag.
                return {Cancellation{Target::drag, request.sessionIdentifier, request.itemIndex}};
            }
            return {Request{request}};
        }

        case Kind::cancelClipboardRequest:
            return {Cancellation{Target::clipboard,
                                 message.payload<Kind::cancelClipboardRequest>().requestIdentifier, 0}};
        case Kind::cancelScreenshotCapture:
            return {Cancellation{Target::screenshot,
                                 message.payload<Kind::cancelScreenshotCapture>().requestIdentifier, 0}};
        case Kind::cancelSharedClipboardFetch:
            return {Cancellation{Target::sharedClipboard,
                                 message.payload<Kind::cancelSharedClipboardFetch>().requestIdentifier, 0}};

        // Only the completed status sets isCompleted; any other status value makes the adapter
        // drop the operation and cancel its transfer instead of holding the result.
        case Kind::clipboardResult: {
            const auto& result = message.payload<Kind::clipboardResult>();
            return {Result{Target::clipboard, result.requestIdentifier,
                           result.status == cm::ClipboardResult::Status::completed}};
        }
        case Kind::screenshotCaptureResult: {
            const auto& result = message.payload<Kind::screenshotCaptureResult>();
            return {Result{Target::screenshot, result.requestIdentifier,
                           result.status == olvista::ScreenshotCaptureStatus::completed}};
        }
        case Kind::sharedClipboardFetchResult: {
            const auto& result = message.payload<Kind::sharedClipboardFetchResult>();
            return {Result{Target::sharedClipboard, result.requestIdentifier,
                           result.status == olvista::SharedClipboardFetchStatus::completed}};
        }

        case Kind::clipboardTransfer: {
            // A clipboard transfer names the request it answers by its transfer identifier.
            const auto& chunk = message.payload<Kind::clipboardTransfer>();
            // The transfer identifier fills the offer's request-identifier slot, which the adapter
            // reads back to find the clipboard request's intent.
            return chunkOf(olvista::QUICTransferOffer::Clipboard{chunk.transferIdentifier, chunk.contentType},
                           chunk);
        }
        case Kind::dragTransfer: {
            const auto& chunk = message.payload<Kind::dragTransfer>();
            // A drag chunk is keyed by session and item index, the same pair a drag intent holds.
            return chunkOf(olvista::QUICTransferOffer::Drag{chunk.sessionIdentifier, chunk.itemIndex}, chunk);
        }
        case Kind::screenshotTransfer: {
            const auto& chunk = message.payload<Kind::screenshotTransfer>();
            return chunkOf(olvista::QUICTransferOffer::Screenshot{chunk.requestIdentifier, chunk.format},
                           chunk);
        }
        case Kind::sharedClipboardTransfer: {
            const auto& chunk = message.payload<Kind::sharedClipboardTransfer>();
            return chunkOf(olvista::QUICTransferOffer::SharedClipboard{chunk.requestIdentifier}, chunk);
        }

        // The phase is kept as sent; the adapter's drag bookkeeping decides what began, resumed,
        // dropped or cancelled does.
        case Kind::dragSession: {
            const auto& session = message.payload<Kind::dragSession>();
            return {DragSession{session.sessionIdentifier, session.phase, session.items}};
        }
        case Kind::dragSessionResult: {
            const auto& result = message.payload<Kind::dragSessionResult>();
            return {DragSessionResult{result.sessionIdentifier, result.accepted, result.isFinal}};
        }
        case Kind::dragSourceChanged:
            return {sourceOf(message.payload<Kind::dragSourceChanged>())};
        case Kind::dragSourceRequest: {
            const auto& request = message.payload<Kind::dragSourceRequest>();
            return {
                DragSourceRequest{request.requestIdentifier, request.phase, request.sourceSessionIdentifier}};
        }
        case Kind::dragSourceResponse: {
            const auto& response = message.payload<Kind::dragSourceResponse>();
            // A response may carry no source; it stays empty, and the adapter treats that as the
            // end of the source request.
            std::optional<DragSource> source;
            if (response.source) {
                source = sourceOf(*response.source);
            }
            return {DragSourceResponse{response.requestIdentifier, std::move(source)}};
        }

        // Every unmapped kind, including drag session and source kinds not listed above, falls
        // here and carries no fields.
        default:
            return {Other{}};
    }
}

}  // namespace kestrand
