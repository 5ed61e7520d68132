#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrand/quic-transfers/QUICFeatureMessage.hpp"
#include "kestrand/quic-transfers/QUICTransferConnection.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"
#include "olvista/quic-session/QUICTransferOffer.hpp"
#include "olvista/quic-session/QUICTransferRequest.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

struct QUICFeatureTransferAdapterTesting;

// Maps the feature control messages of one authenticated QUIC session (clipboard, drag and drop,
// screenshots, shared clipboard) onto the operations of its transfer connection: requests become
// transfer requests, chunk messages become data on a transfer stream, cancellations cancel the
// operation, results end it, and drag messages keep the manifests that drag transfer requests
// must name. An actor on the session's executor; every entry re-checks currency after each wait.
class QUICFeatureTransferAdapter : public std::enable_shared_from_this<QUICFeatureTransferAdapter> {
public:
    // The feature request an operation carries.
    struct Intent {
        enum class Case { clipboard, drag, screenshot, sharedClipboard };
        Case kind = Case::clipboard;
        // The request identifier, or the drag session identifier.
        std::string identifier;
        // Only for drag.
        std::int64_t itemIndex = 0;

        static Intent clipboard(std::string requestIdentifier) {
            return {Case::clipboard, std::move(requestIdentifier), 0};
        }
        static Intent drag(std::string sessionIdentifier, std::int64_t itemIndex) {
            return {Case::drag, std::move(sessionIdentifier), itemIndex};
        }
        static Intent screenshot(std::string requestIdentifier) {
            return {Case::screenshot, std::move(requestIdentifier), 0};
        }
        static Intent sharedClipboard(std::string requestIdentifier) {
            return {Case::sharedClipboard, std::move(requestIdentifier), 0};
        }
        static Intent of(const olvista::QUICTransferRequest::Content& content);

        friend bool operator==(const Intent& left, const Intent& right) noexcept {
            return left.kind == right.kind && left.identifier == right.identifier &&
                   (left.kind != Case::drag || left.itemIndex == right.itemIndex);
        }
    };
    struct IntentHash {
        std::size_t operator()(const Intent& intent) const noexcept;
    };

    struct Operation {
        olvista::QUICTransferRequest request;
        olvista::QUICStreamOpener opener = olvista::QUICStreamOpener::client;
        std::optional<olvista::QUICTransferOffer> offer;
        bool sending = false;
        std::int64_t nextSendChunk = 0;
        std::optional<std::int64_t> sendChunkCount;
        std::int64_t transferredByteCount = 0;
        std::vector<std::uint8_t> receiveBuffer;
        std::int64_t nextReceiveChunk = 0;
        bool finished = false;
        bool finishing = false;
        // Completed results of the peer held until the local side has sent its last chunk; each
        // is the whole result message.
        std::optional<olvista::ControlMessage> pendingResult;
        std::optional<olvista::ControlMessage> pendingScreenshotResult;
        std::optional<olvista::ControlMessage> pendingSharedClipboardResult;
    };

    using DragItem = olvista::ControlMessage::DragItem;

    struct Manifest {
        olvista::QUICStreamOpener sender = olvista::QUICStreamOpener::client;
        std::vector<DragItem> items;
    };

    struct RequestWaiter {
        olvista::UUID identifier;
        std::shared_ptr<platform::Waiter<olvista::UUID>> continuation;
    };

    // The transport's send: the messages, and whether to wait until they are delivered.
    using SendImplementation =
        std::function<asio::awaitable<void>(std::vector<olvista::ControlMessage>, bool)>;
    using ControlHandler = std::function<asio::awaitable<void>(olvista::ControlMessage)>;

    static constexpr std::int64_t pieceByteCount = 65'536;
    static constexpr std::int64_t dragChunkByteCount = 262'144;

    static std::shared_ptr<QUICFeatureTransferAdapter> make(std::shared_ptr<QUICTransferConnection> runtime,
                                                            olvista::QUICStreamOpener localRole,
                                                            std::uint64_t generation,
                                                            std::function<bool()> isCurrent);

    // One outgoing feature message of the nineteen kinds the transport routes here.
    asio::awaitable<void> send(olvista::ControlMessage message, std::uint64_t generation,
                               SendImplementation sendImplementation, bool waitsForCompletion);
    // One incoming control message; none when the adapter consumed it.
    asio::awaitable<std::optional<olvista::ControlMessage>> receive(olvista::QUICControlMessage message,
                                                                    std::uint64_t generation);
    // Never throws; empties every table, fails every waiter and closes the transfer connection.
    asio::awaitable<void> close();

    // --- The steps the two mappings are built from.

    void registerRequest(const olvista::QUICTransferRequest& request, olvista::QUICStreamOpener sender);
    asio::awaitable<void> request(olvista::QUICTransferRequest::Content content);
    asio::awaitable<void> sendTransferChunk(Intent intent, olvista::QUICTransferOffer::Content content,
                                            std::int64_t totalByteCount, std::int64_t chunkIndex,
                                            std::int64_t chunkCount, std::vector<std::uint8_t> data);
    // The peer's data of an operation has arrived whole: a completed result held for it goes on.
    asio::awaitable<void> inboundTransferFinished(olvista::UUID operationIdentifier);
    asio::awaitable<olvista::UUID> operationIdentifier(Intent intent);
    // Drag bookkeeping of one drag message of either side; every other kind changes nothing.
    asio::awaitable<void> recordDragMessage(olvista::ControlMessage message,
                                            olvista::QUICStreamOpener sender);
    void recordManifest(const std::string& sessionIdentifier, olvista::QUICStreamOpener sender,
                        std::vector<DragItem> items);
    bool isManifestEvictable(const std::string& sessionIdentifier) const;
    std::optional<DragItem> expectedDragItem(const olvista::QUICTransferRequest::Content& content,
                                             olvista::QUICStreamOpener requester) const;
    asio::awaitable<void> cancel(Intent intent);
    asio::awaitable<void> releaseDragSession(std::string sessionIdentifier);
    void cancelWaiter(const Intent& intent, const olvista::UUID& identifier);
    std::optional<Operation> removeOperation(const olvista::UUID& operationIdentifier);

    olvista::QUICStreamOpener localRole() const noexcept { return localRole_; }
    std::uint64_t generation() const noexcept { return generation_; }
    bool isClosed() const noexcept { return isClosed_; }

private:
    friend struct QUICFeatureTransferAdapterTesting;

    QUICFeatureTransferAdapter(std::shared_ptr<QUICTransferConnection> runtime,
                               olvista::QUICStreamOpener localRole, std::uint64_t generation,
                               std::function<bool()> isCurrent)
        : runtime_(std::move(runtime)),
          localRole_(localRole),
          generation_(generation),
          isCurrent_(std::move(isCurrent)) {}

    olvista::QUICStreamOpener peerRole() const noexcept;
    // The currency check; `isCancelled` is the calling task's state, read by the caller.
    void ensureCurrent(std::optional<std::uint64_t> generation, bool isCancelled) const;
    asio::awaitable<void> ensureCurrentAfterWait() const;
    const std::optional<olvista::ControlMessage>& heldSlot(const Operation& operation,
                                                           QUICFeatureMessage::Target target) const;
    std::optional<olvista::ControlMessage>& heldSlot(Operation& operation, QUICFeatureMessage::Target target);
    asio::awaitable<std::optional<olvista::ControlMessage>> receiveResult(olvista::ControlMessage message,
                                                                          QUICFeatureMessage::Result result);
    asio::awaitable<void> sendResult(olvista::ControlMessage message, QUICFeatureMessage::Result result,
                                     SendImplementation sendImplementation, bool waitsForCompletion);
    asio::awaitable<void> sendChunkPieces(Intent intent, olvista::UUID identifier,
                                          olvista::QUICTransferOffer offer, bool isNewOffer, bool isLastChunk,
                                          std::vector<std::uint8_t> data);

    std::shared_ptr<QUICTransferConnection> runtime_;
    olvista::QUICStreamOpener localRole_;
    std::uint64_t generation_;
    std::function<bool()> isCurrent_;
    ControlHandler onControl_;
    std::unordered_map<olvista::UUID, Operation> operations_;
    std::unordered_map<Intent, olvista::UUID, IntentHash> intents_;
    std::unordered_map<std::string, Manifest> manifests_;
    std::vector<std::string> manifestOrder_;
    std::unordered_set<std::string> activeDragSessions_;
    std::unordered_set<std::string> sourceRequests_;
    std::unordered_map<std::string, std::string> sourceLeases_;
    std::unordered_map<Intent, RequestWaiter, IntentHash> requestWaiters_;
    bool isClosed_ = false;
};

}  // namespace kestrand
