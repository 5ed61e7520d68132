/*
 * Builds the session's channels once the client is authenticated, routes outgoing control, and
 * hands inbound streams to the channel that owns them. Every creation path first checks
 * authentication and authorization, checks again after each suspension, and marks itself as in
 * progress so that a second call made meanwhile is rejected. All channels share one identity
 * registry, created on first use and pinned to that session identifier, the configured generation
 * and the local role. Outgoing control goes through `deliver`, which picks a lane or falls back to
 * the interactive connection. Failures are passed to `terminateWith`, and each channel reaches
 * back into the session only through weak references.
 */
#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "kestrand/quic-session/QUICSessionConnection.hpp"
#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The session's channels: creating the transfer, media, priority and bulk connections once the
// client is authenticated, routing outgoing control to its lane, and handing inbound streams over.
namespace kestrand {

namespace {

using Error = QUICInteractiveConnectionError;
using Code = Error::Code;

// Features match only by exact string equality, checked in order through the whole list.
bool contains(const std::vector<std::string>& features, std::string_view feature) {
    return std::find(features.begin(), features.end(), feature) != features.end();
}

// The channel an inbound stream is for; a session without it has not been authenticated for it.
template <class Channel>
std::shared_ptr<Channel> requireChannel(const std::shared_ptr<Channel>& channel) {
    if (!channel) {
        throw Error(Code::notAuthenticated);
    }
    return channel;
}

// Marks a channel as being created for as long as its creation runs, however that ends.
class CreationMark {
public:
    // Sets the flag on construction and clears it on destruction, so the flag also drops when
    // creation throws or the coroutine frame is destroyed mid-suspension. While it is set, a
    // concurrent `make*Connection` call throws invalidConfiguration. Copying is deleted because
    // two marks would clear the same flag.
    explicit CreationMark(bool& isCreating) : isCreating_(isCreating) { isCreating_ = true; }
    ~CreationMark() { isCreating_ = false; }
    CreationMark(const CreationMark&) = delete;
    CreationMark& operator=(const CreationMark&) = delete;

private:
    bool& isCreating_;
};

// If the session is already gone, the send fails with `closed` and no message is sent. Otherwise
// the single message is wrapped in a vector and goes through `send`, so it waits for delivery and
// gets the full authorization checks.
asio::awaitable<void> sendOne(std::weak_ptr<QUICSessionConnection> weak,
                              olvista::QUICControlMessage message) {
    auto session = weak.lock();
    if (!session) {
        throw Error(Code::closed);
    }
    std::vector<olvista::QUICControlMessage> messages;
    messages.push_back(std::move(message));
    co_await session->send(std::move(messages));
}

// Each call starts a fresh `sendOne` coroutine with its own copy of the weak reference, so a
// channel holding this sender never keeps the session alive.
std::function<asio::awaitable<void>(olvista::QUICControlMessage)> controlSender(
    std::weak_ptr<QUICSessionConnection> weak) {
    return [weak](olvista::QUICControlMessage message) { return sendOne(weak, std::move(message)); };
}

// A coroutine only so it fits the channels' awaitable failure signature. A failure reported after
// the session is destroyed is dropped.
asio::awaitable<void> forwardLaneFailure(std::weak_ptr<QUICSessionConnection> weak,
                                         olvista::QUICStreamKind kind, std::exception_ptr error) {
    if (auto session = weak.lock()) {
        session->laneDidFail(kind, std::move(error));
    }
    co_return;
}

asio::awaitable<void> forwardMediaFailure(std::weak_ptr<QUICSessionConnection> weak,
                                          std::exception_ptr error) {
    if (auto session = weak.lock()) {
        session->mediaDidFail(std::move(error));
    }
    co_return;
}

}  // namespace

// -- The channel identity registry, shared by every channel of the session

std::shared_ptr<QUICChannelIdentityRegistry> QUICSessionConnection::identityRegistry(
    const olvista::UUID& sessionIdentifier, std::uint64_t generation, olvista::QUICStreamOpener localRole,
    bool sourceIsUsable) {
    // Later calls must agree with the first one on session identifier and role, and their
    // generation must equal the session's configured `generation_`. Any mismatch is
    // invalidConfiguration, and the existing registry is returned only when all three agree.
    if (channelIdentities_) {
        if (sessionIdentifier != channelIdentitySession_ || generation != generation_ ||
            localRole != channelIdentityRole_) {
            throw Error(Code::invalidConfiguration);
        }
        return channelIdentities_;
    }
    // Creation is refused with the reliable-stream error `authenticationRequired` when the
    // generation is zero, when the source is closed or unauthenticated, or when the session is no
    // longer current.
    if (generation == 0 || !sourceIsUsable || !sessionIsCurrent()) {
        throw olvista::QUICReliableStreamError(
            olvista::QUICReliableStreamError::Code::authenticationRequired);
    }
    channelIdentitySession_ = sessionIdentifier;
    channelIdentityRole_ = localRole;
    channelIdentities_ = std::make_shared<QUICChannelIdentityRegistry>(sessionIdentifier, generation,
                                                                       localRole, currentnessCheck());
    return channelIdentities_;
}

std::shared_ptr<QUICChannelIdentityRegistry> QUICSessionConnection::identityRegistry(
    const olvista::QUICReliableChannelRegistry& registry, olvista::QUICStreamOpener localRole) {
    // A reliable registry counts as usable only while it is authenticated and not yet closed.
    return identityRegistry(registry.sessionIdentifier(), registry.generation(), localRole,
                            registry.isAuthenticated() && !registry.isClosed());
}

// -- Transfer and media connections

asio::awaitable<std::shared_ptr<QUICSessionTransferChannel>> QUICSessionConnection::makeTransferConnection(
    olvista::QUICStreamOpener localRole) {
    // Holding a strong reference keeps the session alive across the suspensions below.
    auto self = shared_from_this();
    ensureAuthenticated(co_await asio::this_coro::cancellation_state);
    // A missing opener or factory is not an error: the caller gets null and no channel exists.
    if (!openTransferStream_ || !makeTransferChannel_) {
        co_return nullptr;
    }
    // Rejects a second transfer connection, including one requested while the first is still being
    // created, and creation after the interactive connection is gone.
    if (transferConnection_ || isCreatingTransferConnection_ || !connection_) {
        throw Error(Code::invalidConfiguration);
    }
    const CreationMark creating(isCreatingTransferConnection_);
    auto registry = connection_->makeTransferRegistry(localRole);
    // Authorization, path included, is checked again after the registry is taken and before any
    // identity registry can be created from it.
    ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
    auto identities = identityRegistry(registry, localRole);
    olvista::QUICTransferAuthorizationState authorization(registry.sessionIdentifier(), registry.generation(),
                                                          localRole, capabilities_->selectedFeatures());
    QUICSessionTransferChannel::Parameters parameters{
        .executor = executor_,
        .generation = registry.generation(),
        .localRole = localRole,
        .registry = std::move(registry),
        .channelIdentities = identities,
        .authorization = std::move(authorization),
        .selectedFeatures = capabilities_->selectedFeatures(),
        .isCurrent = currentnessCheck(),
        .sendControl = controlSender(self),
        .openStream = openTransferStream_,
    };
    transferConnection_ = makeTransferChannel_(std::move(parameters));
    co_return transferConnection_;
}

asio::awaitable<std::shared_ptr<QUICSessionMediaChannel>> QUICSessionConnection::makeMediaConnection(
    olvista::QUICStreamOpener localRole) {
    auto self = shared_from_this();
    ensureAuthenticated(co_await asio::this_coro::cancellation_state);
    const auto& features = capabilities_->selectedFeatures();
    // Audio datagrams count only when an audio codec was selected as well as the feature. For
    // example, quicAudioDatagrams selected with no codec and no video feature gives `usesDatagrams
    // == false`.
    const bool usesVideoDatagrams = contains(features, olvista::ProtocolFeature::quicVideoDatagrams);
    const bool usesAudioDatagrams = capabilities_->selectedAudioCodec().has_value() &&
                                    contains(features, olvista::ProtocolFeature::quicAudioDatagrams);
    const bool usesDatagrams = usesVideoDatagrams || usesAudioDatagrams;
    // Checked before the opener and factory, so a session whose features need datagrams but has no
    // datagram transport is ended even when no media channel would be made. The
    // invalidConfiguration throws further down fail only this call.
    if (usesDatagrams && !mediaDatagramTransport_) {
        terminateAndThrow(Error(Code::invalidConfiguration));
    }
    if (!openMediaStream_ || !makeMediaChannel_) {
        co_return nullptr;
    }
    if (mediaConnection_ || isCreatingMediaConnection_ || !connection_) {
        throw Error(Code::invalidConfiguration);
    }
    const CreationMark creating(isCreatingMediaConnection_);
    if (usesDatagrams) {
        std::exception_ptr failure;
        try {
            co_await prepareMediaDatagrams(localRole);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Unlike a failure to build the channel below, a datagram service that cannot be
            // prepared ends the session.
            terminateWith(failure);
            // The error thrown is whichever terminal error is in force, which can be one recorded
            // before this failure. invalidConfiguration is used only when none is recorded.
            throw terminalError().value_or(Error(Code::invalidConfiguration));
        }
    }
    // Checked again because datagram preparation suspended.
    if (!connection_) {
        throw Error(Code::closed);
    }
    auto registry = connection_->makeMediaRegistry(localRole);
    ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
    auto identities = identityRegistry(registry, localRole);
    std::weak_ptr<QUICSessionConnection> weak = self;
    QUICSessionMediaChannel::Parameters parameters{
        .executor = executor_,
        .generation = registry.generation(),
        .localRole = localRole,
        .registry = std::move(registry),
        .channelIdentities = identities,
        .capabilities = *capabilities_,
        .usesVideoDatagrams = usesVideoDatagrams,
        .usesAudioDatagrams = usesAudioDatagrams,
        .datagramTransport = usesDatagrams ? mediaDatagramTransport_ : std::nullopt,
        .clock = clock_,
        .isCurrent = currentnessCheck(),
        .sendControl = controlSender(weak),
        .onFailure = [weak](std::exception_ptr error) { return forwardMediaFailure(weak, std::move(error)); },
        .openStream = openMediaStream_,
    };
    mediaConnection_ = makeMediaChannel_(std::move(parameters));
    co_return mediaConnection_;
}

// Authorization is checked after each awaited step. Only the host role asks for the maximum
// datagram size; the value is discarded, so only that call's completion or failure affects this
// one.
asio::awaitable<void> QUICSessionConnection::prepareMediaDatagrams(olvista::QUICStreamOpener localRole) {
    auto prepare = mediaDatagramTransport_->prepare;
    co_await prepare();
    ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
    if (localRole == olvista::QUICStreamOpener::host) {
        auto maximum = mediaDatagramTransport_->maximumDatagramByteCount;
        (void)co_await maximum();
        ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
    }
}

// -- Priority and bulk lanes

asio::awaitable<void> QUICSessionConnection::makePriorityConnection(
    const olvista::AuthenticatedSessionCapabilities& capabilities) {
    // The priority lane needs both the opener and the quicPriorityControl feature, while the bulk
    // lane below needs only the opener. Both lanes open their streams with `openPriorityStream_`.
    if (!openPriorityStream_ ||
        !contains(capabilities.selectedFeatures(), olvista::ProtocolFeature::quicPriorityControl)) {
        co_return;
    }
    priorityConnection_ = makeLane(priorityConnection_, &QUICInteractiveConnection::makePriorityChannel,
                                   co_await asio::this_coro::cancellation_state);
}

asio::awaitable<void> QUICSessionConnection::makeBulkConnection() {
    if (!openPriorityStream_) {
        co_return;
    }
    bulkConnection_ = makeLane(bulkConnection_, &QUICInteractiveConnection::makeBulkChannel,
                               co_await asio::this_coro::cancellation_state);
}

std::shared_ptr<QUICPriorityConnection> QUICSessionConnection::makeLane(
    const std::shared_ptr<QUICPriorityConnection>& existing,
    olvista::QUICPriorityChannel (QUICInteractiveConnection::*makeChannel)(),
    const asio::cancellation_state& caller) {
    // Each lane is made at most once, and never without an interactive connection.
    if (existing || !connection_) {
        throw Error(Code::invalidConfiguration);
    }
    // Calls the given member of the interactive connection, such as `makePriorityChannel`, to take
    // the lane's channel.
    auto channel = (connection_.get()->*makeChannel)();
    ensureAuthorized(true, caller);
    const auto localRole = channel.sender();
    // The channel's sender is the local role. The identity registry may be created here even when
    // the state check below then rejects the channel.
    auto identities =
        identityRegistry(channel.sessionIdentifier(), channel.generation(), localRole, !channel.isClosed());
    // Only a fresh channel is accepted: one already closed, sending or receiving is
    // invalidConfiguration.
    if (channel.isClosed() || channel.isSending() || channel.isReceiving()) {
        throw Error(Code::invalidConfiguration);
    }
    std::weak_ptr<QUICSessionConnection> weak = weak_from_this();
    const auto kind = channel.kind();
    QUICPriorityConnection::Configuration configuration;
    configuration.channelIdentities = identities;
    configuration.isCurrent = currentnessCheck();
    configuration.openStream = openPriorityStream_;
    configuration.onControl = controlForwarder();
    // The lane's failure handler holds the session weakly and passes the lane's kind along.
    configuration.onFailure = [weak, kind](std::exception_ptr error) {
        return forwardLaneFailure(weak, kind, std::move(error));
    };
    return QUICPriorityConnection::make(executor_, std::move(channel), std::move(configuration));
}

std::shared_ptr<QUICPriorityConnection> QUICSessionConnection::laneConnection(
    const std::vector<olvista::QUICControlMessage>& messages) const {
    // A null result sends the batch through the interactive connection. That happens for an empty
    // batch, for a batch that mixes lanes, and for a lane that has no connection. The priority
    // lane's connection may itself be null.
    if (messages.empty()) {
        return nullptr;
    }
    const auto lane = olvista::QUICPriorityChannel::lane(messages.front());
    for (const auto& message : messages) {
        if (olvista::QUICPriorityChannel::lane(message) != lane) {
            return nullptr;
        }
    }
    if (lane == olvista::QUICStreamKind::priority) {
        return priorityConnection_;
    }
    // Bulk messages use the bulk lane only when this side is the host sender; otherwise they go
    // through the interactive connection.
    if (lane == olvista::QUICStreamKind::bulk && bulkConnection_ &&
        bulkConnection_->localRole() == olvista::QUICStreamOpener::host) {
        return bulkConnection_;
    }
    return nullptr;
}

// -- Outgoing control

asio::awaitable<void> QUICSessionConnection::send(std::vector<olvista::QUICControlMessage> messages) {
    // `send` passes waits = true to the lane or interactive connection, and `enqueue` passes
    // false; everything else is the same.
    co_await deliver(std::move(messages), true);
}

asio::awaitable<void> QUICSessionConnection::enqueue(std::vector<olvista::QUICControlMessage> messages) {
    co_await deliver(std::move(messages), false);
}

asio::awaitable<void> QUICSessionConnection::deliver(std::vector<olvista::QUICControlMessage> messages,
                                                     bool waits) {
    auto self = shared_from_this();
    // A cancelled task fails here before any check or send.
    co_await throwIfCurrentTaskCancelled();
    // Closing messages still go out once the credential or path is lost; see ensureCurrentForClosing.
    const bool closing = isClosingControl(messages);
    // Closing messages need only `ensureCurrentForClosing`; every other batch needs full
    // authorization, path included.
    const auto ensureCurrent = [this, closing](const asio::cancellation_state& caller) {
        if (closing) {
            ensureCurrentForClosing();
        } else {
            ensureAuthorized(true, caller);
        }
    };
    ensureCurrent(co_await asio::this_coro::cancellation_state);
    if (!capabilities_) {
        throw Error(Code::notAuthenticated);
    }
    if (!connection_) {
        throw Error(Code::closed);
    }
    std::exception_ptr failure;
    try {
        if (auto lane = laneConnection(messages)) {
            co_await lane->send(std::move(messages), waits);
        } else {
            // The local shared pointer keeps the connection alive through the await even if the
            // member is reset meanwhile.
            auto connection = connection_;
            co_await connection->submit(std::move(messages), waits);
        }
        // Cancellation and currency are checked again after delivery, so a send that completes
        // after authorization was lost still fails.
        co_await throwIfCurrentTaskCancelled();
        ensureCurrent(co_await asio::this_coro::cancellation_state);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    // Cancellation is rethrown as a plain cancellation error and leaves the session going. Any
    // other failure ends the session and throws the terminal error in force, or `closed` if none
    // is recorded.
    if (isCancellationError(failure)) {
        throw olvista::cancellationError();
    }
    terminateWith(failure);
    throw terminalError().value_or(Error(Code::closed));
}

asio::awaitable<void> QUICSessionConnection::waitUntilPriorityControlIsDelivered() {
    ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
    // Returns at once if priority control is already being delivered.
    if (deliversPriorityControl_) {
        co_return;
    }
    auto self = shared_from_this();
    // Identifiers come from a shared counter starting at 1, so each waiter's map key is unique.
    const std::uint64_t identifier = ++nextIdentifier_;
    auto waiter = platform::Waiter<void>::make();
    // The outcome is settled before waiting when possible. A cancelled task fails the waiter, and
    // a recorded terminal error fails it with that error. If the flag became true during the await
    // above, the waiter resumes; only otherwise is it registered.
    const bool cancelled = co_await currentTaskIsCancelled();
    if (cancelled) {
        waiter->fail(platform::cancellationErrorPtr());
    } else if (auto terminal = terminalError()) {
        waiter->fail(std::make_exception_ptr(*terminal));
    } else if (deliversPriorityControl_) {
        waiter->resume();
    } else {
        priorityDeliveryWaiters_.emplace(identifier, waiter);
    }
    std::weak_ptr<QUICSessionConnection> weak = self;
    auto executor = executor_;
    // The erase is posted to the session's executor so the waiter map is touched only there. A
    // session already destroyed is skipped.
    std::function<void()> onCancel = [weak, executor, identifier] {
        asio::post(executor, [weak, identifier] {
            if (auto session = weak.lock()) {
                session->priorityDeliveryWaiters_.erase(identifier);
            }
        });
    };
    co_await waiter->wait(std::move(onCancel));
    // The session must still be authorized after the wait ends.
    ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
}

void QUICSessionConnection::resumePriorityDeliveryWaiters(
    std::optional<QUICInteractiveConnectionError> error) {
    // The map is moved out before any waiter resumes, so resumed code sees an empty member. The
    // clear turns the moved-from map into a definitely empty one.
    auto waiters = std::move(priorityDeliveryWaiters_);
    priorityDeliveryWaiters_.clear();
    for (auto& [identifier, waiter] : waiters) {
        // One error fails every waiter; with no error, every waiter resumes.
        if (error) {
            waiter->fail(std::make_exception_ptr(*error));
        } else {
            waiter->resume();
        }
    }
}

// -- Inbound streams
//
// Each stream goes to its channel in a tracked task, and the session must still be authorized once
// the channel has taken it. What a failure does differs on purpose: a lane or media stream that
// cannot be taken ends the session (a media stream is cancelled too), while a transfer stream's
// failure is left to the caller.

asio::awaitable<void> QUICSessionConnection::handOverStream(
    std::function<asio::awaitable<void>()> acceptance) {
    // The acceptance runs as a tracked callback, so teardown cancels it and `run` awaits it.
    co_await runTrackedCallback(std::move(acceptance));
    ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
}

asio::awaitable<void> QUICSessionConnection::acceptPriorityStream(olvista::QUICStreamHeader header,
                                                                  QUICTransferStream stream) {
    auto self = shared_from_this();
    try {
        // Inbound lane streams are held until priority control is delivered. A bulk header goes to
        // the bulk lane and any other kind to the priority lane; a missing lane is a protocol
        // violation.
        co_await waitUntilPriorityControlIsDelivered();
        auto lane = header.kind() == olvista::QUICStreamKind::bulk ? bulkConnection_ : priorityConnection_;
        if (!lane) {
            throw Error(Code::protocolViolation);
        }
        std::function<asio::awaitable<void>()> acceptance = [lane, header, stream] {
            return lane->acceptInboundStream(header, stream);
        };
        co_await handOverStream(std::move(acceptance));
    } catch (...) {
        terminateWith(std::current_exception());
        throw;
    }
}

asio::awaitable<void> QUICSessionConnection::acceptMediaStream(olvista::QUICStreamHeader header,
                                                               QUICTransferStream stream) {
    auto self = shared_from_this();
    try {
        ensureAuthenticated(co_await asio::this_coro::cancellation_state);
        auto media = requireChannel(mediaConnection_);
        std::function<asio::awaitable<void>()> acceptance = [media, header, stream] {
            return media->acceptStream(header, stream);
        };
        co_await handOverStream(std::move(acceptance));
    } catch (...) {
        // The stream is cancelled before the session is ended with the same failure.
        stream.cancel();
        terminateWith(std::current_exception());
        throw;
    }
}

asio::awaitable<void> QUICSessionConnection::acceptTransferStream(olvista::QUICStreamHeader header,
                                                                  QUICTransferStream stream) {
    auto self = shared_from_this();
    // No catch here: a transfer stream's failure, including a missing transfer connection, reaches
    // the caller without ending the session. This channel takes the stream before the header.
    ensureAuthenticated(co_await asio::this_coro::cancellation_state);
    auto transfer = requireChannel(transferConnection_);
    std::function<asio::awaitable<void>()> acceptance = [transfer, header, stream] {
        return transfer->acceptInboundStream(stream, header);
    };
    co_await handOverStream(std::move(acceptance));
}

// The lane's kind is ignored; a lane failure and a media failure both end the session with the
// error given.
void QUICSessionConnection::laneDidFail(olvista::QUICStreamKind, std::exception_ptr error) {
    terminateWith(std::move(error));
}

void QUICSessionConnection::mediaDidFail(std::exception_ptr error) {
    terminateWith(std::move(error));
}

}  // namespace kestrand
