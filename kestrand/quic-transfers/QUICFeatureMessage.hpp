#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "olvista/messages/ControlMessage.hpp"
#include "olvista/quic-session/QUICTransferOffer.hpp"
#include "olvista/quic-session/QUICTransferRequest.hpp"

namespace kestrand {

// What the feature transfer adapter reads of a clipboard, drag, screenshot or shared-clipboard
// control message: the fields it maps onto transfer operations, nothing else. The message itself
// travels on whole. `read` fills it from the message's family payload; drag items stay the family's
// own records, as the manifests keep them.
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
        using Phase = olvista::ControlMessage::DragSession::Phase;
        std::string sessionIdentifier;
        Phase phase = Phase::began;
        std::vector<olvista::ControlMessage::DragItem> items;
    };
    struct DragSessionResult {
        std::string sessionIdentifier;
        bool accepted = false;
        bool isFinal = false;
    };
    // dragSourceChanged, and the source of a dragSourceResponse.
    struct DragSource {
        std::string sessionIdentifier;
        std::vector<olvista::ControlMessage::DragItem> items;
    };
    struct DragSourceRequest {
        using Phase = olvista::ControlMessage::DragSourceRequest::Phase;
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

    // Reads by the message's kind; every kind the adapter does not map is `Other`.
    static QUICFeatureMessage read(const olvista::ControlMessage& message);
};

}  // namespace kestrand
