#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kestrand/quic-session/QUICInteractiveConnection.hpp"
#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "kestrand/quic-session/QUICPriorityConnection.hpp"
#include "kestrand/quic-session/QUICSessionMediaChannel.hpp"
#include "kestrand/quic-session/QUICSessionTransferChannel.hpp"
#include "kestrand/quic-transport/QUICChannelIdentityRegistry.hpp"
#include "kestrand/quic-transport/QUICProbeSessionLifetime.hpp"
#include "kestrand/quic-transport/QUICTransferStreamTransport.hpp"
#include "kestrand/quic-transport/SessionByteTransport.hpp"
#include "olvista/framed/AuthenticatedSessionCapabilities.hpp"
#include "olvista/quic-session/QUICFramedHandshake.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

// The host side of one authenticated QUIC session. It runs the interactive connection over the
// client's interactive stream, passes host admission and authentication to its owner, and once the
// client is authenticated creates and supervises the session's channels: the priority and bulk
// lanes, the transfer connection and the media connection. It is the one place where the session's
// end is decided: every failure is mapped to a QUICInteractiveConnectionError, the first one
// recorded is the terminal error, teardown runs once, and the owner's close handler hears that
// error once, after everything the session started has finished.
//
// An actor: every member runs on the executor given to `make`, except `recordTermination`, which
// touches only lock-guarded state and may be called from any thread.
class QUICSessionConnection : public std::enable_shared_from_this<QUICSessionConnection> {
public:
    using OpenStream = std::function<asio::awaitable<QUICTransferStream>(olvista::QUICStreamHeader)>;
    using PathPolicy = QUICInteractiveConnection::PathPolicy;

    struct Configuration {
        std::shared_ptr<SessionByteTransport> transport;
        std::uint64_t generation = 0;
        olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
        std::function<bool()> authorityIsCurrent;
        std::function<bool()> credentialIsCurrent;
        PathPolicy pathPolicy;
        std::function<asio::awaitable<void>()> authorizeSessionChannels;
        std::function<void()> cancelParent;
        std::function<std::optional<QUICInteractiveConnectionError>()> transportFailure;
        std::function<void(bool)> onSendPressureChange;
        // Absent openers mean no channel of that kind.
        OpenStream openTransferStream;
        OpenStream openMediaStream;
        OpenStream openPriorityStream;
        std::optional<QUICMediaDatagramTransport> mediaDatagramTransport;
        std::optional<olvista::QUICFramedHandshake> handshake;
        // Build the transfer and media connections; absent factories make none.
        QUICSessionTransferChannel::Factory makeTransferChannel;
        QUICSessionMediaChannel::Factory makeMediaChannel;
    };

    struct Handlers {
        std::function<asio::awaitable<bool>(olvista::QUICClientHello)> onHostAdmission;
        std::function<asio::awaitable<void>(std::shared_ptr<QUICSessionConnection>,
                                            olvista::AuthenticatedSessionCapabilities)>
            onAuthenticated;
        std::function<asio::awaitable<void>(olvista::QUICControlMessage)> onControl;
        std::function<asio::awaitable<void>(QUICInteractiveConnectionError)> onClose;
    };

    static std::shared_ptr<QUICSessionConnection> make(asio::any_io_executor executor,
                                                       Configuration configuration, Handlers handlers);

    // Runs the session once; always ends by throwing the terminal error, after the close handler.
    asio::awaitable<void> run();
    // Records the first terminal error (a failure of the QUIC connection itself wins) and returns
    // the one in force. Any thread.
    QUICInteractiveConnectionError recordTermination(const QUICInteractiveConnectionError& error);
    // The one teardown; idempotent.
    void terminate(const QUICInteractiveConnectionError& error);
    // Throws when the session may not go on; ends it itself when authority, credential or path is
    // lost. A cancelled calling task (`caller`, its coroutine's asio::this_coro::cancellation_state)
    // gets the cancellation error and leaves the session going, unless the authority is lost too.
    void ensureAuthorized(bool checkingPath, const asio::cancellation_state& caller);
    // The owner has begun to end the session, and only its close handshake runs from now on: the
    // client's credential is no longer required, so that a client unpaired meanwhile still reads
    // the close that tells it why, instead of losing the connection before the close is written.
    // Authority, lifetime and path are still checked. Any thread.
    void beginClosing() { isClosing_->store(true); }

    // The interactive connection's three callbacks; they never throw.
    asio::awaitable<bool> handleHostAdmission(olvista::QUICClientHello hello);
    asio::awaitable<void> handleAuthenticated();
    asio::awaitable<void> handleControl(olvista::QUICControlMessage message);

    // Runs an owner handler or channel call in its own task, cancelled at teardown and awaited by `run`.
    asio::awaitable<void> runTrackedCallback(std::function<asio::awaitable<void>()> operation);
    asio::awaitable<bool> runTrackedCallbackBool(std::function<asio::awaitable<bool>()> operation);

    // Channels.
    asio::awaitable<std::shared_ptr<QUICSessionTransferChannel>> makeTransferConnection(
        olvista::QUICStreamOpener localRole);
    asio::awaitable<std::shared_ptr<QUICSessionMediaChannel>> makeMediaConnection(
        olvista::QUICStreamOpener localRole);
    asio::awaitable<void> send(std::vector<olvista::QUICControlMessage> messages);
    asio::awaitable<void> enqueue(std::vector<olvista::QUICControlMessage> messages);
    asio::awaitable<void> acceptPriorityStream(olvista::QUICStreamHeader header, QUICTransferStream stream);
    asio::awaitable<void> acceptMediaStream(olvista::QUICStreamHeader header, QUICTransferStream stream);
    asio::awaitable<void> acceptTransferStream(olvista::QUICStreamHeader header, QUICTransferStream stream);
    asio::awaitable<void> waitUntilPriorityControlIsDelivered();
    void laneDidFail(olvista::QUICStreamKind kind, std::exception_ptr error);
    void mediaDidFail(std::exception_ptr error);

    // What the owner and tests read.
    const std::shared_ptr<QUICProbeSessionLifetime>& lifetime() const { return lifetime_; }
    const std::optional<olvista::AuthenticatedSessionCapabilities>& capabilities() const {
        return capabilities_;
    }
    std::optional<QUICInteractiveConnectionError> terminalError() const;
    const std::shared_ptr<QUICInteractiveConnection>& interactiveConnection() const { return connection_; }
    const std::shared_ptr<QUICPriorityConnection>& priorityConnection() const { return priorityConnection_; }
    const std::shared_ptr<QUICPriorityConnection>& bulkConnection() const { return bulkConnection_; }
    const std::shared_ptr<QUICChannelIdentityRegistry>& channelIdentities() const {
        return channelIdentities_;
    }
    bool deliversPriorityControl() const { return deliversPriorityControl_; }
    bool isFinished() const { return isFinished_; }
    std::size_t trackedCallbackCount() const { return callbacks_.size(); }
    std::size_t priorityDeliveryWaiterCount() const { return priorityDeliveryWaiters_.size(); }

private:
    QUICSessionConnection(asio::any_io_executor executor, Configuration configuration, Handlers handlers);

    // The one body of both tracked-callback forms.
    template <class T>
    asio::awaitable<T> runTracked(std::function<asio::awaitable<T>()> operation);
    void terminateWith(std::exception_ptr error);
    [[noreturn]] void terminateAndThrow(const QUICInteractiveConnectionError& error);
    bool sessionIsCurrent() const;
    void ensureCurrentForClosing();
    // ensureAuthorized, and the client has been authenticated.
    void ensureAuthenticated(const asio::cancellation_state& caller);
    // What the channels are handed: the session's currency test and its control handler, both
    // holding the session weakly.
    std::function<bool()> currentnessCheck();
    std::function<asio::awaitable<void>(olvista::QUICControlMessage)> controlForwarder();
    std::shared_ptr<QUICChannelIdentityRegistry> identityRegistry(const olvista::UUID& sessionIdentifier,
                                                                  std::uint64_t generation,
                                                                  olvista::QUICStreamOpener localRole,
                                                                  bool sourceIsUsable);
    std::shared_ptr<QUICChannelIdentityRegistry> identityRegistry(
        const olvista::QUICReliableChannelRegistry& registry, olvista::QUICStreamOpener localRole);
    asio::awaitable<void> handOverStream(std::function<asio::awaitable<void>()> acceptance);
    asio::awaitable<void> prepareMediaDatagrams(olvista::QUICStreamOpener localRole);
    asio::awaitable<void> makePriorityConnection(
        const olvista::AuthenticatedSessionCapabilities& capabilities);
    asio::awaitable<void> makeBulkConnection();
    // Builds a lane over the channel `makeChannel` takes from the interactive connection; one of each.
    std::shared_ptr<QUICPriorityConnection> makeLane(
        const std::shared_ptr<QUICPriorityConnection>& existing,
        olvista::QUICPriorityChannel (QUICInteractiveConnection::*makeChannel)(),
        const asio::cancellation_state& caller);
    std::shared_ptr<QUICPriorityConnection> laneConnection(
        const std::vector<olvista::QUICControlMessage>& messages) const;
    asio::awaitable<void> deliver(std::vector<olvista::QUICControlMessage> messages, bool waits);
    void resumePriorityDeliveryWaiters(std::optional<QUICInteractiveConnectionError> error);
    asio::awaitable<void> authenticate();
    static asio::awaitable<void> finishRun(
        std::shared_ptr<QUICSessionConnection> self, std::exception_ptr bodyError,
        std::shared_ptr<std::optional<QUICInteractiveConnectionError>> out);

    asio::any_io_executor executor_;
    std::map<std::uint64_t, platform::Task<void>> callbacks_;
    std::shared_ptr<SessionByteTransport> transport_;
    std::uint64_t generation_;
    olvista::ProtocolClock clock_;
    std::function<bool()> authorityIsCurrent_;
    // Set once the owner has begun to end the session; the credential test passes from then on.
    std::shared_ptr<std::atomic<bool>> isClosing_ = std::make_shared<std::atomic<bool>>(false);
    std::function<bool()> credentialIsCurrent_;
    PathPolicy pathPolicy_;
    std::function<asio::awaitable<void>()> authorizeSessionChannels_;
    std::function<void()> cancelParent_;
    std::function<std::optional<QUICInteractiveConnectionError>()> transportFailure_;
    std::function<void(bool)> onSendPressureChange_;
    OpenStream openTransferStream_;
    OpenStream openMediaStream_;
    OpenStream openPriorityStream_;
    std::optional<QUICMediaDatagramTransport> mediaDatagramTransport_;
    QUICSessionTransferChannel::Factory makeTransferChannel_;
    QUICSessionMediaChannel::Factory makeMediaChannel_;
    std::shared_ptr<QUICProbeSessionLifetime> lifetime_ = QUICProbeSessionLifetime::make();
    std::optional<olvista::QUICFramedHandshake> handshake_;
    std::shared_ptr<QUICInteractiveConnection> connection_;
    std::optional<olvista::AuthenticatedSessionCapabilities> capabilities_;
    Handlers handlers_;
    bool didRun_ = false;
    bool isAuthorizing_ = false;
    mutable std::mutex terminalMutex_;
    std::optional<QUICInteractiveConnectionError> terminalState_;
    bool isFinished_ = false;
    std::shared_ptr<QUICSessionTransferChannel> transferConnection_;
    std::optional<platform::Task<void>> transferCloseTask_;
    bool isCreatingTransferConnection_ = false;
    std::shared_ptr<QUICSessionMediaChannel> mediaConnection_;
    std::optional<platform::Task<void>> mediaCloseTask_;
    bool isCreatingMediaConnection_ = false;
    std::shared_ptr<QUICPriorityConnection> priorityConnection_;
    std::optional<platform::Task<void>> priorityCloseTask_;
    std::shared_ptr<QUICPriorityConnection> bulkConnection_;
    std::optional<platform::Task<void>> bulkCloseTask_;
    bool deliversPriorityControl_ = false;
    std::map<std::uint64_t, std::shared_ptr<platform::Waiter<void>>> priorityDeliveryWaiters_;
    std::shared_ptr<QUICChannelIdentityRegistry> channelIdentities_;
    olvista::UUID channelIdentitySession_;
    olvista::QUICStreamOpener channelIdentityRole_ = olvista::QUICStreamOpener::host;
    std::uint64_t nextIdentifier_ = 0;
};

}  // namespace kestrand
