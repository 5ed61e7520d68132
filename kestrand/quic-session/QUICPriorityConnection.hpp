#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "kestrand/quic-transport/QUICChannelIdentityRegistry.hpp"
#include "kestrand/quic-transport/QUICTransferStreamTransport.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICPriorityChannel.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

// One control lane beside the interactive stream (the priority lane or the bulk lane): it opens its
// own sending stream and writes queued messages on it in order, and reads the one stream the peer
// opens for the lane. Framing belongs to the lane's channel value; this actor owns the streams, the
// queue (at most 64 messages), the tasks and the failure report. A failure is reported once through
// `onFailure` and never while closing; `close` ends the lane for good.
//
// An actor: every member runs on the executor given to `make`.
class QUICPriorityConnection : public std::enable_shared_from_this<QUICPriorityConnection> {
public:
    using OpenStream = std::function<asio::awaitable<QUICTransferStream>(olvista::QUICStreamHeader)>;

    struct Configuration {
        std::shared_ptr<QUICChannelIdentityRegistry> channelIdentities;
        std::function<bool()> isCurrent;
        OpenStream openStream;
        std::function<asio::awaitable<void>(olvista::QUICControlMessage)> onControl;
        std::function<asio::awaitable<void>(std::exception_ptr)> onFailure;
    };

    static constexpr std::size_t maximumMessageCount = 64;
    static constexpr std::size_t maximumWriteByteCount = 65'536;

    // Refuses (invalidConfiguration) a channel that is closed, sending or receiving.
    static std::shared_ptr<QUICPriorityConnection> make(asio::any_io_executor executor,
                                                        olvista::QUICPriorityChannel channel,
                                                        Configuration configuration);

    std::size_t pendingMessageCount() const;
    void startOpening();
    asio::awaitable<void> send(std::vector<olvista::QUICControlMessage> messages, bool waitsForCompletion);
    // Reads the peer's stream of this lane until it ends; always ends by throwing what ended it.
    asio::awaitable<void> acceptInboundStream(olvista::QUICStreamHeader header, QUICTransferStream stream);
    asio::awaitable<void> close();

    std::uint64_t generation() const { return generation_; }
    olvista::QUICStreamKind kind() const { return kind_; }
    olvista::QUICStreamOpener localRole() const { return localRole_; }
    bool isClosed() const { return isClosed_; }
    bool hasSendingStream() const { return sendingStream_.has_value(); }

private:
    struct PendingSend {
        std::uint64_t identifier = 0;
        std::vector<olvista::QUICControlMessage> messages;
        std::shared_ptr<platform::Waiter<void>> continuation;
    };

    QUICPriorityConnection(asio::any_io_executor executor, olvista::QUICPriorityChannel channel,
                           Configuration configuration);

    bool isOpen() const;
    asio::awaitable<void> requireOpen();
    static asio::awaitable<void> openSendingStream(std::shared_ptr<QUICPriorityConnection> self);
    void startSendingIfNeeded();
    static asio::awaitable<void> drainPendingSends(std::shared_ptr<QUICPriorityConnection> self);
    static asio::awaitable<void> receiveMessages(std::shared_ptr<QUICPriorityConnection> self,
                                                 QUICTransferStream stream);
    void cancelSend(std::uint64_t identifier);
    asio::awaitable<void> reportFailure(std::exception_ptr error);
    static asio::awaitable<void> closeBody(std::shared_ptr<QUICPriorityConnection> self);

    asio::any_io_executor executor_;
    std::uint64_t generation_;
    olvista::QUICStreamKind kind_;
    olvista::QUICStreamOpener localRole_;
    std::shared_ptr<QUICChannelIdentityRegistry> channelIdentities_;
    std::function<bool()> isCurrent_;
    OpenStream openStream_;
    std::function<asio::awaitable<void>(olvista::QUICControlMessage)> onControl_;
    std::function<asio::awaitable<void>(std::exception_ptr)> onFailure_;
    olvista::QUICPriorityChannel channel_;
    std::optional<QUICTransferStream> sendingStream_;
    std::optional<QUICTransferStream> receivingStream_;
    std::vector<PendingSend> pendingSends_;
    std::optional<PendingSend> activeSend_;
    std::optional<platform::Task<void>> openingTask_;
    std::optional<platform::Task<void>> sendTask_;
    std::optional<platform::Task<void>> receiveTask_;
    bool isDraining_ = false;
    bool isClosed_ = false;
    // The one close, which every caller of `close` waits for.
    platform::Task<void> closeTask_;
    std::uint64_t nextIdentifier_ = 0;
};

// Waits for a task's end; cancelling the waiting coroutine cancels the task too.
asio::awaitable<void> joinCancellingWithCaller(platform::Task<void> task);

}  // namespace kestrand
