#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "kestrand/quic-transport/QUICOutboundAdmissionGate.hpp"
#include "olvista/quic-session/QUICStreamKind.hpp"
#include "platform/async/Waiter.hpp"
#include "platform/network/NetPath.hpp"

namespace kestrand {

// The lock-guarded facts of one native QUIC connection that the connection, the platform's
// callbacks, stream tasks, datagram senders and the session share: ready, authenticated, the first
// terminal error, the stream registry with its per-kind limits, the datagram send turn and the
// parked callers. Waiters are resumed, cancel handlers and gate calls made only after the lock is
// released. Stream and token identifiers are per-connection counters.
class QUICNativeConnectionState : public std::enable_shared_from_this<QUICNativeConnectionState> {
public:
    using StreamIdentifier = std::uint64_t;
    using CancelHandler = std::function<void()>;

    static std::shared_ptr<QUICNativeConnectionState> make();

    const std::shared_ptr<QUICOutboundAdmissionGate>& outboundAdmission() const { return outboundAdmission_; }

    // Lifecycle and events.
    void terminate(QUICNativeTransportError::Code error);
    void cancel() { terminate(QUICNativeTransportError::Code::cancelled); }
    void markReady();
    void markAuthenticated();
    asio::awaitable<void> waitForReady();
    // Always ends by throwing: the terminal error, or the cancellation error.
    asio::awaitable<void> waitForTermination();
    asio::awaitable<void> waitUntilAuthenticated();
    asio::awaitable<void> waitUntilChildStreamsReleased();

    // Stream registry.
    StreamIdentifier registerStream();
    StreamIdentifier registerTransferStream();
    StreamIdentifier registerMediaStream(olvista::QUICStreamKind kind);
    StreamIdentifier registerOutboundStream(olvista::QUICStreamKind kind);
    StreamIdentifier registerInboundStream();
    void classifyInboundStream(StreamIdentifier stream, olvista::QUICStreamKind kind);
    void setCancelHandler(CancelHandler handler, StreamIdentifier stream);
    void replaceCancelHandler(CancelHandler handler, StreamIdentifier stream);
    void releaseStream(StreamIdentifier stream);
    void retainCompletedSendStream(std::shared_ptr<void> stream, StreamIdentifier identifier);

    // Datagram send turn.
    asio::awaitable<std::uint64_t> acquireBulkDatagramSend();
    asio::awaitable<std::uint64_t> acquireDatagramSend();
    // Marks one datagram write; `endDatagramSend` clears it. The sender ends before it releases.
    void beginDatagramSend();
    void endDatagramSend();
    void releaseDatagramSend(std::uint64_t token);

    // Reads and writes under the lock.
    std::optional<QUICNativeTransportError::Code> terminalError() const;
    bool isReady() const;
    bool isAuthenticated() const;
    std::optional<platform::NetPath> currentPath() const;
    // Stores the path and asks for a datagram-limit refresh, unless terminal.
    void updatePath(const platform::NetPath& path);
    // Sets `acceptsIncomingStreams` once; terminal error or duplicateConsumer otherwise.
    void beginAcceptingIncomingStreams();
    bool takeDatagramLimitRefreshRequest();
    void requestDatagramLimitRefresh();
    // Terminal error, not ready, not authenticated: thrown in that order.
    void requireAuthenticated() const;

    // For tests and diagnostics.
    std::size_t streamCount() const;
    std::size_t childStreamCount() const;
    std::size_t datagramWaiterCount() const;
    std::optional<std::uint64_t> datagramSendHolder() const;

private:
    QUICNativeConnectionState();
    void throwIfTerminalLocked() const;
    void requireAuthenticatedLocked() const;
    StreamIdentifier addStreamLocked(bool child);
    // Waits on `waiter`, already stored in `slot`, and empties the slot afterwards (also when the
    // wait is cancelled) unless another waiter took it meanwhile.
    // A datagram send turn just handed over goes back, and the reason is thrown, when the task was
    // cancelled meanwhile or the connection is no longer authenticated.
    asio::awaitable<void> confirmDatagramSendTurn(std::uint64_t token);
    asio::awaitable<void> waitInSlot(
        std::shared_ptr<platform::Waiter<void>> waiter,
        std::shared_ptr<platform::Waiter<void>> QUICNativeConnectionState::*slot);
    [[noreturn]] static void fail(QUICNativeTransportError::Code code) {
        throw QUICNativeTransportError(code);
    }

    std::shared_ptr<QUICOutboundAdmissionGate> outboundAdmission_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::Waiter<void>> readyWaiter_;
    std::shared_ptr<platform::Waiter<void>> terminalWaiter_;
    bool isReady_ = false;
    bool isAuthenticated_ = false;
    std::optional<QUICNativeTransportError::Code> terminalError_;
    std::optional<platform::NetPath> currentPath_;
    StreamIdentifier nextIdentifier_ = 0;
    std::map<StreamIdentifier, CancelHandler> streams_;
    std::map<StreamIdentifier, std::shared_ptr<void>> completedSendStreams_;
    std::set<StreamIdentifier> childStreams_;
    std::set<StreamIdentifier> transferStreams_;
    std::set<StreamIdentifier> pendingStreams_;
    std::map<StreamIdentifier, olvista::QUICStreamKind> mediaStreams_;
    std::optional<StreamIdentifier> outboundPriorityStream_;
    std::optional<StreamIdentifier> inboundPriorityStream_;
    std::optional<StreamIdentifier> outboundBulkStream_;
    std::optional<StreamIdentifier> inboundBulkStream_;
    std::map<std::uint64_t, std::shared_ptr<platform::Waiter<void>>> authenticationWaiters_;
    std::vector<std::shared_ptr<platform::Waiter<void>>> childClosureWaiters_;
    bool acceptsIncomingStreams_ = false;
    bool sendsDatagram_ = false;
    std::optional<std::uint64_t> datagramSendIdentifier_;
    std::deque<std::pair<std::uint64_t, std::shared_ptr<platform::Waiter<std::uint64_t>>>>
        datagramSendWaiters_;
    bool datagramLimitRefreshIsRequested_ = false;
    std::uint64_t nextToken_ = 0;
};

}  // namespace kestrand
