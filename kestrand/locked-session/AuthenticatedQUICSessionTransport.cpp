/*
 * Checks and routes the traffic of one authenticated QUIC session generation. `make` accepts the
 * parts only for a QUIC session at the expected protocol version, with a nonzero generation,
 * current authority, and both send and cancel hooks. Each send or receive first checks the
 * caller's generation, the authority and the task's cancellation, and validates control messages
 * against the negotiated capabilities, the sender's role and the wire rules. Stream configuration
 * and audio state then go to the media port, transfer kinds to the transfer adapter, and
 * everything else to `sendImplementation`. `cancel` fires the cancel hook and closes both ports in
 * detached coroutines.
 */
#include "kestrand/locked-session/AuthenticatedQUICSessionTransport.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "kestrand/quic-session/QUICApplicationTransportError.hpp"
#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {
namespace {

using Kind = olvista::ControlMessageKind;
using Code = QUICApplicationTransportError::Code;

// `[[noreturn]]` lets callers use it as the last statement of a branch with no value after it.
[[noreturn]] void fail(Code code) {
    throw QUICApplicationTransportError(code);
}

// A feature counts only if it is among the features the session selected.
bool hasFeature(const olvista::AuthenticatedSessionCapabilities& capabilities, std::string_view feature) {
    const auto& features = capabilities.selectedFeatures();
    return std::find(features.begin(), features.end(), feature) != features.end();
}

bool carriesLinearPCM(const olvista::AuthenticatedSessionCapabilities& capabilities) {
    return capabilities.selectedAudioCodec() == olvista::SystemAudioCodec::linearPCMInt16;
}

}  // namespace

AuthenticatedQUICSessionTransport AuthenticatedQUICSessionTransport::make(
    AuthenticatedQUICSessionTransport parts, bool authorityIsCurrentNow) {
    // All conditions are checked together, and any one of them fails the build with
    // `invalidConfiguration`. Authority must be current both by the caller's flag and by the
    // stored check. `send` and `cancel` call their two implementations without a null check, so
    // both must be present here.
    if (parts.capabilities.transport() != olvista::AuthenticatedSessionCapabilities::Transport::quic ||
        parts.capabilities.protocolVersion() != olvista::ProtocolIdentifiers::QUIC::version ||
        parts.generation == 0 || !authorityIsCurrentNow || !parts.authorityIsCurrent ||
        !parts.sendImplementation || !parts.cancelImplementation) {
        fail(Code::invalidConfiguration);
    }
    return parts;
}

// These kinds go to the transfer adapter when one exists. Stream configuration and audio state are
// routed to the media port separately, in `sendControlMessages`.
bool AuthenticatedQUICSessionTransport::isAdapterRouted(Kind kind) noexcept {
    switch (kind) {
        case Kind::clipboardRequest:
        case Kind::cancelClipboardRequest:
        case Kind::clipboardResult:
        case Kind::clipboardTransfer:
        case Kind::dragSession:
        case Kind::dragSessionResult:
        case Kind::dragTransferRequest:
        case Kind::dragTransfer:
        case Kind::dragSourceChanged:
        case Kind::dragSourceRequest:
        case Kind::dragSourceResponse:
        case Kind::screenshotCaptureRequest:
        case Kind::cancelScreenshotCapture:
        case Kind::screenshotTransfer:
        case Kind::screenshotCaptureResult:
        case Kind::sharedClipboardFetch:
        case Kind::cancelSharedClipboardFetch:
        case Kind::sharedClipboardTransfer:
        case Kind::sharedClipboardFetchResult:
            return true;
        default:
            return false;
    }
}

bool AuthenticatedQUICSessionTransport::kindIsAllowed(
    Kind kind, const olvista::AuthenticatedSessionCapabilities& capabilities, bool hasTransferAdapter,
    bool hasMediaConnection) {
    switch (kind) {
        // Handshake, authentication and probe kinds are refused in both directions, so an
        // authenticated transport never carries them.
        case Kind::hello:
        case Kind::helloAck:
        case Kind::authenticationChallenge:
        case Kind::authenticationResponse:
        case Kind::authenticationResult:
        case Kind::quicProbeRequest:
        case Kind::quicProbeOffer:
        case Kind::quicProbeResult:
            return false;
        // Stream configuration needs a media connection. Audio state also needs the negotiated
        // linear PCM codec.
        case Kind::streamConfiguration:
            return hasMediaConnection;
        case Kind::systemAudioStateChanged:
            return hasMediaConnection && carriesLinearPCM(capabilities);
        case Kind::systemAudioPlaybackLatency:
            return capabilities.supportsSystemAudioPlaybackLatency();
        // Request and transfer kinds also need the transfer adapter. The matching cancel and
        // result kinds below need only the negotiated capability.
        case Kind::clipboardRequest:
        case Kind::clipboardTransfer:
            return hasTransferAdapter && capabilities.supportsClipboardTransfer();
        case Kind::dragTransferRequest:
        case Kind::dragTransfer:
            return hasTransferAdapter && capabilities.supportsDragAndDrop();
        case Kind::screenshotCaptureRequest:
        case Kind::screenshotTransfer:
            return hasTransferAdapter && capabilities.supportsScreenshotCapture();
        case Kind::cancelScreenshotCapture:
        case Kind::screenshotCaptureResult:
            return capabilities.supportsScreenshotCapture();
        case Kind::sharedClipboardFetch:
        case Kind::sharedClipboardTransfer:
            return hasTransferAdapter && capabilities.supportsSharedClipboard();
        case Kind::setSharedClipboard:
        case Kind::sharedClipboardOffer:
        case Kind::cancelSharedClipboardFetch:
        case Kind::sharedClipboardFetchResult:
        case Kind::clearSharedClipboard:
            return capabilities.supportsSharedClipboard();
        // Pulled-window kinds need a media connection and both the pulled-windows and
        // video-datagram features.
        case Kind::pulledWindowRequest:
        case Kind::pulledWindowResult:
        case Kind::pulledWindowCatalog:
        case Kind::pulledWindowThumbnail:
        case Kind::pulledWindowState:
        case Kind::pulledWindowInput:
        case Kind::pulledWindowSessionState:
            return hasMediaConnection && hasFeature(capabilities, olvista::ProtocolFeature::pulledWindows) &&
                   hasFeature(capabilities, olvista::ProtocolFeature::quicVideoDatagrams);
        case Kind::setHDRVideo:
            return capabilities.supportsHDRVideo();
        case Kind::scrollStateChanged:
            return capabilities.supportsScrollStallFeedback();
        // Any kind not listed is allowed without a capability check.
        default:
            return true;
    }
}

void AuthenticatedQUICSessionTransport::validate(const olvista::ControlMessage& message,
                                                 olvista::QUICStreamOpener sender, bool hasTransferAdapter,
                                                 bool hasMediaConnection) const {
    // Kind is checked first, then direction, then the message's own wire rules, which can throw
    // their own errors.
    if (!kindIsAllowed(message.kind(), capabilities, hasTransferAdapter, hasMediaConnection)) {
        fail(Code::unsupportedMessage);
    }
    // The direction follows from who sends. A client sender means client-to-host. Outbound calls
    // pass the local role, inbound calls pass the peer's role.
    const auto direction = sender == olvista::QUICStreamOpener::client
                               ? olvista::FrameCodec::RecordDirection::clientToHost
                               : olvista::FrameCodec::RecordDirection::hostToClient;
    if (!message.isAllowed(direction)) {
        fail(Code::invalidDirection);
    }
    message.validateForWire(false);
}

asio::awaitable<void> AuthenticatedQUICSessionTransport::ensureCurrent(std::uint64_t callerGeneration) const {
    // A generation other than the one this transport was made for fails at once, before the
    // authority is consulted.
    if (callerGeneration != generation) {
        fail(Code::staleGeneration);
    }
    co_await ensureAuthorityAndNotCancelled();
}

// Lost authority and a cancelled task both raise `staleGeneration`, so callers see one error for a
// superseded or abandoned session.
asio::awaitable<void> AuthenticatedQUICSessionTransport::ensureAuthorityAndNotCancelled() const {
    if (!authorityIsCurrent()) {
        fail(Code::staleGeneration);
    }
    const bool cancelled = co_await currentTaskIsCancelled();
    if (cancelled) {
        fail(Code::staleGeneration);
    }
}

asio::awaitable<void> AuthenticatedQUICSessionTransport::send(olvista::WireMessage message,
                                                              std::uint64_t callerGeneration,
                                                              bool waitsForCompletion) const {
    // The checks run before anything is sent, and again at the end, so loss of authority or
    // cancellation during the wait is reported even when the message already left.
    co_await ensureCurrent(callerGeneration);
    using Case = olvista::WireMessage::Case;
    switch (message.kind()) {
        case Case::control: {
            // A single control message is wrapped in a list and sent through
            // `sendControlMessages`, which runs both checks itself; `co_return` then skips the
            // final check here.
            std::vector<olvista::ControlMessage> list{*message.getIf<olvista::ControlMessage>()};
            auto op = sendControlMessages(std::move(list), callerGeneration, waitsForCompletion);
            co_await std::move(op);
            co_return;
        }
        case Case::video: {
            // Media frames may be sent only by the host role and only when a media connection
            // exists. `sendVideo`'s dropped-or-sent result is not passed on.
            if (localRole != olvista::QUICStreamOpener::host || !mediaConnection) {
                fail(Code::unsupportedMessage);
            }
            auto media = mediaConnection;
            auto op = media->sendVideo(*message.getIf<olvista::VideoFramePayload>());
            co_await std::move(op);
            break;
        }
        case Case::audio: {
            // Audio also needs the negotiated linear PCM codec, and every frame is sent as not
            // silent.
            if (localRole != olvista::QUICStreamOpener::host || !carriesLinearPCM(capabilities) ||
                !mediaConnection) {
                fail(Code::unsupportedMessage);
            }
            auto media = mediaConnection;
            auto op = media->sendAudio(*message.getIf<olvista::AudioFramePayload>(), false);
            co_await std::move(op);
            break;
        }
        default:
            fail(Code::unsupportedMessage);
    }
    co_await ensureAuthorityAndNotCancelled();
}

asio::awaitable<void> AuthenticatedQUICSessionTransport::sendControlMessages(
    std::vector<olvista::ControlMessage> messages, std::uint64_t callerGeneration,
    bool waitsForCompletion) const {
    co_await ensureCurrent(callerGeneration);
    // An empty batch returns after the entry check, without the final check.
    if (messages.empty()) {
        co_return;
    }
    // A batch larger than the limit fails before any message is validated or sent.
    if (messages.size() > maximumControlMessagesPerSend) {
        throw QUICInteractiveConnectionError(QUICInteractiveConnectionError::Code::resourceLimitExceeded);
    }
    const bool hasAdapter = transferAdapter != nullptr;
    const bool hasMedia = mediaConnection != nullptr;
    // The whole batch is validated before anything is sent, so one invalid message stops all of
    // them.
    for (const auto& message : messages) {
        validate(message, localRole, hasAdapter, hasMedia);
    }
    const bool needsRouting = std::any_of(messages.begin(), messages.end(), [](const auto& message) {
        return message.kind() == Kind::streamConfiguration ||
               message.kind() == Kind::systemAudioStateChanged || isAdapterRouted(message.kind());
    });
    // A batch with nothing to route goes out in one `sendImplementation` call. Otherwise each
    // message goes out on its own, in order.
    if (!needsRouting) {
        auto op = sendImplementation(std::move(messages), waitsForCompletion);
        co_await std::move(op);
    } else {
        // Copies keep the connections alive while this call waits on them.
        auto media = mediaConnection;
        auto adapter = transferAdapter;
        for (auto& message : messages) {
            // The `media` and `adapter` tests repeat what validation already required. A message
            // that matches no route falls through to a one-message send.
            if (message.kind() == Kind::streamConfiguration && media) {
                auto op = media->configureVideo(message.payload<Kind::streamConfiguration>());
                co_await std::move(op);
            } else if (message.kind() == Kind::systemAudioStateChanged && media) {
                auto op = media->setAudioStreaming(message.payload<Kind::systemAudioStateChanged>());
                co_await std::move(op);
            } else if (isAdapterRouted(message.kind()) && adapter) {
                // The adapter receives `sendImplementation`, so it can write its own messages on
                // the session.
                auto op = adapter->send(std::move(message), callerGeneration, sendImplementation,
                                        waitsForCompletion);
                co_await std::move(op);
            } else {
                std::vector<olvista::ControlMessage> one{std::move(message)};
                auto op = sendImplementation(std::move(one), waitsForCompletion);
                co_await std::move(op);
            }
        }
    }
    // After every send path, authority and cancellation are checked again.
    co_await ensureAuthorityAndNotCancelled();
}

olvista::ControlMessage AuthenticatedQUICSessionTransport::inboundControlMessage(
    const olvista::QUICControlMessage& message, std::uint64_t callerGeneration,
    const asio::cancellation_state& caller) const {
    // This check runs synchronously against the caller's cancellation state, so it can run inside
    // `receive` without awaiting.
    if (callerGeneration != generation || !authorityIsCurrent() ||
        caller.cancelled() != asio::cancellation_type::none) {
        fail(Code::staleGeneration);
    }
    const auto* control = std::get_if<olvista::ControlMessage>(&message.value);
    // Inbound stream configuration is refused, as is any value that is not a control message.
    if (control == nullptr || control->kind() == Kind::streamConfiguration) {
        fail(Code::unsupportedMessage);
    }
    // The sender is the opposite of the local role; a host validates what the client sent.
    const auto peer = localRole == olvista::QUICStreamOpener::host ? olvista::QUICStreamOpener::client
                                                                   : olvista::QUICStreamOpener::host;
    validate(*control, peer, false, mediaConnection != nullptr);
    return *control;
}

asio::awaitable<std::optional<olvista::ControlMessage>> AuthenticatedQUICSessionTransport::receive(
    olvista::QUICControlMessage message, std::uint64_t callerGeneration) const {
    co_await ensureCurrent(callerGeneration);
    auto media = mediaConnection;
    auto adapter = transferAdapter;
    const auto* control = std::get_if<olvista::ControlMessage>(&message.value);
    // An inbound audio state change is validated and applied to the media port first. The same
    // message still goes on to the media port's general `receive`.
    if (control != nullptr && control->kind() == Kind::systemAudioStateChanged) {
        const auto inbound =
            inboundControlMessage(message, callerGeneration, co_await asio::this_coro::cancellation_state);
        const bool enabled = inbound.payload<Kind::systemAudioStateChanged>();
        if (media) {
            auto op = media->receiveSystemAudioState(enabled);
            co_await std::move(op);
        }
    }
    // The media port sees every message first. If it consumes one, the checks run again and
    // nothing is returned to the caller.
    if (media) {
        auto op = media->receive(message);
        const bool consumed = co_await std::move(op);
        if (consumed) {
            co_await ensureAuthorityAndNotCancelled();
            co_return std::nullopt;
        }
    }
    if (adapter) {
        // Control messages are validated before they reach the adapter; other values pass to it
        // unchecked here. The adapter's result is returned as is.
        if (std::holds_alternative<olvista::ControlMessage>(message.value)) {
            (void)inboundControlMessage(message, callerGeneration,
                                        co_await asio::this_coro::cancellation_state);
        }
        auto op = adapter->receive(std::move(message), callerGeneration);
        co_return co_await std::move(op);
    }
    // With neither port taking it, a validated control message is returned to the caller.
    auto inbound =
        inboundControlMessage(message, callerGeneration, co_await asio::this_coro::cancellation_state);
    co_return inbound;
}

namespace {

// The closes own the connection they close for as long as they run.
asio::awaitable<void> closeAdapter(std::shared_ptr<AuthenticatedQUICTransferPort> adapter) {
    co_await adapter->close();
}
asio::awaitable<void> closeMedia(std::shared_ptr<AuthenticatedQUICMediaPort> media) {
    co_await media->close();
}

}  // namespace

// The closing hook is optional and is called only when set.
void AuthenticatedQUICSessionTransport::beginClosing() const {
    if (closingImplementation) {
        closingImplementation();
    }
}

void AuthenticatedQUICSessionTransport::cancel(const asio::any_io_executor& executor) const {
    // The cancel hook runs synchronously. The port closes are spawned detached on `executor`, and
    // each coroutine holds its own shared pointer, so `cancel` returns without waiting for them.
    cancelImplementation();
    if (transferAdapter) {
        asio::co_spawn(executor, closeAdapter(transferAdapter), asio::detached);
    }
    if (mediaConnection) {
        asio::co_spawn(executor, closeMedia(mediaConnection), asio::detached);
    }
}

}  // namespace kestrand
