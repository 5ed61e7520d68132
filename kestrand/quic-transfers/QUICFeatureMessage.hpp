#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "olvista/messages/ControlMessage.hpp"
#include "olvista/quic-session/QUICTransferDragItem.hpp"
#include "olvista/quic-session/QUICTransferOffer.hpp"
#include "olvista/quic-session/QUICTransferRequest.hpp"

namespace kestrand {

// What the feature transfer adapter reads of a clipboard, drag, screenshot or shared-clipboard
// control message: the fields it maps onto transfer operations, nothing else. The message itself
// travels on whole. `read` fills it from the message's family payload.
struct QUICFeatureMessage {
    // The request a result, chunk or cancellation answers.
    enum class Target { clipboard, drag, screenshot, sharedClipboard };

    // clipboardRequest, dragTransferRequest (not cancelling), screenshotCaptureRequest, sharedClipboardFetch.
    struct Request {
        olvista::QUICTransferRequest::Content content;
    };
    // cancelClipboardRequest, cancelScreenshotCapture, cancelSharedClipboardFetch and a cancelling
    // dragTransferRequest.
    struct Cancellation {
        Target target = Target::clipboard;
        std::string identifier;
        std::int64_t itemIndex = 0;
    };
    // clipboardResult, screenshotCaptureResult, sharedClipboardFetchResult.
    struct Result {
        Target target = Target::clipboard;
        std::string requestIdentifier;
        bool isCompleted = false;
    };
    // clipboardTransfer, dragTransfer, screenshotTransfer, sharedClipboardTransfer.
    struct Chunk {
        olvista::QUICTransferOffer::Content content;
        std::int64_t totalByteCount = 0;
        std::int64_t chunkIndex = 0;
        std::int64_t chunkCount = 0;
        std::vector<std::uint8_t> data;
    };
    struct DragSession {
        enum class Phase { began, dropped, cancelled, resumed };
        std::string sessionIdentifier;
        Phase phase = Phase::began;
        std::vector<olvista::QUICTransferDragItem> items;
    };
    struct DragSessionResult {
        std::string sessionIdentifier;
        bool accepted = false;
        bool isFinal = false;
    };
    // dragSourceChanged, and the source of a dragSourceResponse.
    struct DragSource {
        std::string sessionIdentifier;
        std::vector<olvista::QUICTransferDragItem> items;
    };
    struct DragSourceRequest {
        enum class Phase { capture, handoff, cancel, retain, release };
        std::string requestIdentifier;
        Phase phase = Phase::capture;
        std::optional<std::string> sourceSessionIdentifier;
    };
    struct DragSourceResponse {
        std::string requestIdentifier;
        std::optional<DragSource> source;
    };
    // Every other kind.
    struct Other {};

    using Fields = std::variant<Other, Request, Cancellation, Result, Chunk, DragSession, DragSessionResult,
                                DragSource, DragSourceRequest, DragSourceResponse>;

    Fields fields;

    // Throws `QUICApplicationTransportError::unsupportedMessage` for a feature kind whose payload
    // the message library cannot read.
    static QUICFeatureMessage read(const olvista::ControlMessage& message);
};

}  // namespace kestrand
