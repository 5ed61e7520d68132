#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrand/quic-session/QUICSessionTransferChannel.hpp"
#include "kestrand/quic-transfers/QUICTransferConnectionError.hpp"
#include "kestrand/quic-transport/QUICChannelIdentityRegistry.hpp"
#include "kestrand/quic-transport/QUICTransferStreamTransport.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/messages/DragAndDropPayloads.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICReliableRecordEncoder.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"
#include "olvista/quic-session/QUICTransferAuthorizationState.hpp"
#include "olvista/quic-session/QUICTransferOffer.hpp"
#include "olvista/quic-session/QUICTransferRequest.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

struct QUICTransferConnectionTesting;
struct QUICTransferConnectionTasks;

// The transfer operations of one authenticated QUIC session: requests, offers and authorisations
// travel as control messages, each operation's data on a transfer stream of its own. The phases,
// limits and byte accounting belong to the transfer ledger and the channel registry; this object
// maps them onto messages, streams, tasks, handler calls, cancellation and close.
//
// An actor: every method runs on the session's executor, and each re-checks what it relies on
// after every suspension. Inbound work goes to a handler set, which production code never installs,
// so there every gated operation ends with `handlersNotInstalled` and an inbound stream is refused.
class QUICTransferConnection : public QUICSessionTransferChannel,
                               public std::enable_shared_from_this<QUICTransferConnection> {
public:
    // What the session gives the connection. `isCurrent` may be called from any thread.
    struct Callbacks {
        std::function<bool()> isCurrent;
        // Sends one control message to the peer.
        std::function<asio::awaitable<void>(olvista::QUICControlMessage)> sendControl;
        // Opens an outbound transfer stream that carries the header.
        std::function<asio::awaitable<QUICTransferStream>(olvista::QUICStreamHeader)> openStream;
    };

    struct Handlers {
        std::function<asio::awaitable<void>(olvista::QUICTransferRequest)> onRequest;
        std::function<asio::awaitable<void>(olvista::QUICTransferOffer, std::vector<std::uint8_t>)> onChunk;
        std::function<asio::awaitable<void>(olvista::QUICTransferOffer)> onFinished;
        // Must not throw.
        std::function<asio::awaitable<void>(olvista::UUID)> onCancelled;
    };

    struct Operation {
        std::optional<olvista::QUICTransferOffer> offer;
        std::optional<QUICTransferStream> stream;
        std::optional<olvista::QUICReliableRecordEncoder> encoder;
        std::shared_ptr<platform::Waiter<void>> waiter;
        bool isSending = false;
        bool isReady = false;
    };

    static constexpr std::size_t maximumChunkByteCount = 65'536;

    // Throws `invalidConfiguration` for a registry that is not authenticated, closed or already in
    // use, or a channel identity registry of another session, generation or role; then the
    // ledger's creation error.
    static std::shared_ptr<QUICTransferConnection> make(
        asio::any_io_executor executor, olvista::QUICReliableChannelRegistry registry,
        olvista::QUICStreamOpener localRole, std::shared_ptr<QUICChannelIdentityRegistry> channelIdentities,
        const std::vector<std::string>& selectedFeatures, Callbacks callbacks);
    // The factory a session's owner installs to get real transfer connections; it throws what
    // `make` throws.
    static QUICSessionTransferChannel::Factory sessionChannelFactory();

    // Registers a request of this side and sends it.
    asio::awaitable<void> request(olvista::UUID operationIdentifier,
                                  olvista::QUICTransferRequest::Content request,
                                  std::optional<olvista::control_message::DragItem> expectedDragItem);
    // Takes one incoming control message; true when it was a transfer message and was handled.
    asio::awaitable<bool> receive(olvista::QUICControlMessage message,
                                  std::optional<olvista::control_message::DragItem> expectedDragItem);
    // Offers the data of a request the peer made; returns once the sending stream is ready.
    asio::awaitable<void> offer(olvista::UUID operationIdentifier,
                                olvista::QUICTransferOffer::Content content, std::uint64_t totalByteCount);
    // Writes one piece of at most 65,536 bytes; the final one ends the transfer.
    asio::awaitable<void> sendChunk(olvista::UUID operationIdentifier, std::vector<std::uint8_t> data,
                                    bool isFinal);
    // Reads a transfer stream the peer opened (its header already read); returns when it ended.
    asio::awaitable<void> acceptInboundStream(QUICTransferStream stream,
                                              olvista::QUICStreamHeader header) override;
    // Never throws; an unknown operation is left alone.
    asio::awaitable<void> cancel(olvista::UUID operationIdentifier, bool notifyPeer);
    // Never throws; later calls wait for the first to finish.
    asio::awaitable<void> close() override;

    std::uint64_t generation() const noexcept { return generation_; }
    olvista::QUICStreamOpener localRole() const noexcept { return localRole_; }
    bool isClosed() const noexcept { return isClosed_; }
    const asio::any_io_executor& executor() const noexcept { return executor_; }

private:
    friend struct QUICTransferConnectionTesting;
    friend struct QUICTransferConnectionTasks;
    struct QUICTransferConnectionTasks;

    QUICTransferConnection(asio::any_io_executor executor, olvista::QUICReliableChannelRegistry registry,
                           olvista::QUICStreamOpener localRole,
                           std::shared_ptr<QUICChannelIdentityRegistry> channelIdentities,
                           olvista::QUICTransferAuthorizationState authorization, Callbacks callbacks);

    olvista::QUICStreamOpener peerRole() const noexcept;
    asio::awaitable<void> ensureOpen() const;
    asio::awaitable<void> ensureRegistered(const olvista::UUID& operationIdentifier) const;
    void ensureHandlers() const;
    void ensureCapacity() const;
    asio::awaitable<void> runForOperation(olvista::UUID operationIdentifier, asio::awaitable<void> step);
    // The steps `runForOperation` runs.
    asio::awaitable<void> sendWhileOpen(olvista::QUICControlMessage message);
    asio::awaitable<void> sendOfferUntilStreamIsReady(olvista::UUID operationIdentifier,
                                                      olvista::QUICTransferOffer offer);
    asio::awaitable<void> sendChunkRecord(olvista::UUID operationIdentifier, QUICTransferStream stream,
                                          std::vector<std::uint8_t> data, bool isFinal);
    asio::awaitable<void> deliverRequest(olvista::QUICTransferRequest request);
    asio::awaitable<void> openSendingStream(olvista::UUID operationIdentifier);
    asio::awaitable<void> closeBody();
    // Awaits a task without letting the caller's cancellation cut the task short.
    static asio::awaitable<void> awaitQuietly(platform::Task<void> task);
    using TaskMap = std::unordered_map<olvista::UUID, platform::Task<void>>;
    static asio::awaitable<void> forgetTaskWhenDone(std::weak_ptr<QUICTransferConnection> weak,
                                                    TaskMap QUICTransferConnection::*tasks,
                                                    platform::Task<void> task, olvista::UUID identifier);
    platform::Task<void> startFinish(QUICTransferStream stream);
    // Awaits a task of teardown; the caller wraps it, since a cancelled caller cannot await at all.
    static asio::awaitable<void> settleDeafly(platform::Task<void> task);
    platform::Task<void> beginCancel(const olvista::UUID& operationIdentifier, bool notifyPeer);

    asio::any_io_executor executor_;
    std::uint64_t generation_;
    olvista::QUICStreamOpener localRole_;
    std::shared_ptr<QUICChannelIdentityRegistry> channelIdentities_;
    Callbacks callbacks_;
    olvista::QUICReliableChannelRegistry registry_;
    olvista::QUICTransferAuthorizationState authorization_;
    std::optional<Handlers> handlers_;
    std::unordered_map<olvista::UUID, Operation> operations_;
    std::unordered_map<olvista::UUID, platform::Task<void>> requestTasks_;
    std::unordered_map<olvista::UUID, platform::Task<void>> openingTasks_;
    std::unordered_map<olvista::UUID, platform::Task<void>> cleanupTasks_;
    std::vector<std::shared_ptr<platform::Waiter<void>>> closeWaiters_;
    bool didClose_ = false;
    std::unordered_set<olvista::UUID> cancelledOperations_;
    bool isClosed_ = false;
};

}  // namespace kestrand
