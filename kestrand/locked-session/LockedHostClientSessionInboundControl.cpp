/*
 * Receives control messages from the authenticated QUIC stream and acts on them.
 * receiveAuthenticatedQUICControl has the transport decode each message, counts it toward liveness
 * when it shows client activity, and passes control on through handleWireMessage to handleControl.
 * handleControl acts on the verdict from disposition, which sorts every kind into a handled case,
 * an accepted-but-ignored feature, a refused feature answered with OperationRejected, or an
 * unexpected kind that is a fault. While closing, only close traffic, input releases and input
 * resets still take effect. Any failure during a receive disconnects the session and then rethrows
 * to the caller.
 */
#include <algorithm>
#include <cctype>

#include "kestrand/locked-session/LockedHostClientSession.hpp"
#include "kestrand/quic-session/QUICApplicationTransportError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {
namespace {

using Kind = olvista::ControlMessageKind;
using TransportCode = QUICApplicationTransportError::Code;
using Disposition = LockedHostClientSession::InboundControlDisposition;
using StateCase = LockedHostClientSession::State::Case;

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The request identifier of a refused feature request: a request identifier string as it is, a
// UUID (the payload itself or its `identifier`) as lower-case text.
template <Kind K>
std::optional<std::string> requestIdentifierOf(const olvista::ControlMessage& message) {
    // The branches are tried in order, so a payload with a requestIdentifier field uses it even if
    // it also has an identifier. Payloads with neither produce no identifier.
    const auto& payload = message.payload<K>();
    using Payload = std::decay_t<decltype(payload)>;
    if constexpr (std::is_same_v<Payload, olvista::UUID>) {
        return lowerCase(payload.toString());
    } else if constexpr (requires { payload.requestIdentifier; }) {
        return payload.requestIdentifier;
    } else if constexpr (requires { payload.identifier.toString(); }) {
        return lowerCase(payload.identifier.toString());
    } else {
        return std::nullopt;
    }
}

// operation is the raw wire name of kind K, as sent back in the rejection.
template <Kind K>
Disposition unsupported(const olvista::ControlMessage& message) {
    return {Disposition::Case::unsupported, std::string(olvista::rawValue(K)),
            requestIdentifierOf<K>(message)};
}

// Kinds whose arrival does not count as a sign of life: what only the host sends, and the
// client's own handshake kinds.
bool isNotActivity(Kind kind) {
    switch (kind) {
        case Kind::hello:
        case Kind::helloAck:
        case Kind::authenticationChallenge:
        case Kind::authenticationResponse:
        case Kind::authenticationResult:
        case Kind::streamConfiguration:
        case Kind::operationRejected:
        case Kind::focusContextChanged:
        case Kind::hostAppearanceChanged:
        case Kind::hostSessionStateChanged:
        case Kind::focusedInputContextChanged:
        case Kind::cursorPosition:
        case Kind::transientCursorInteractionEnded:
        case Kind::systemAudioStateChanged:
        case Kind::systemAudioRoutingOffer:
        case Kind::clientAppSwitcherManifest:
        case Kind::clientAppSwitcherThumbnail:
        case Kind::clientAppSwitcherFinished:
        case Kind::clientAppSwitcherActionResult:
        case Kind::hostAppSwitcherTransitionSnapshot:
        case Kind::hostAppSwitcherTransitionWindowImage:
        case Kind::clipboardResult:
        case Kind::dragSessionResult:
        case Kind::dragSourceChanged:
        case Kind::dragTransferStatus:
        case Kind::dragSourceResponse:
        case Kind::quicProbeOffer:
        case Kind::quicProbeResult:
        case Kind::pulledWindowResult:
        case Kind::pulledWindowCatalog:
        case Kind::pulledWindowThumbnail:
        case Kind::pulledWindowState:
        case Kind::pulledWindowSessionState:
        case Kind::screenshotTransfer:
        case Kind::screenshotCaptureResult:
        case Kind::scrollStateChanged:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Both checks run before the in-progress flag is set, so a rejected call leaves the flag as it
// was.
asio::awaitable<void> LockedHostClientSession::receiveAuthenticatedQUICControl(
    olvista::QUICControlMessage message, std::uint64_t generation) {
    auto self = shared_from_this();
    if (generation != connectionGeneration_ ||
        !(state_.is(StateCase::authenticated) || state_.is(StateCase::closing))) {
        throw QUICApplicationTransportError(TransportCode::staleGeneration);
    }
    if (receivingAuthenticatedQUICControl_) {
        throw QUICApplicationTransportError(TransportCode::concurrentReceive);
    }
    receivingAuthenticatedQUICControl_ = true;
    std::exception_ptr failure;
    try {
        auto transport = transport_;
        auto op = transport.receive(std::move(message), generation);
        auto control = co_await std::move(op);
        // The transport consumed the message without producing a control message. Because the
        // await may have spanned a change of generation, authority or cancellation, all of these
        // are checked again before the arrival counts as inbound.
        if (!control) {
            const bool cancelled = co_await currentTaskIsCancelled();
            if (transport_.generation != generation || !transport_.authorityIsCurrent() || cancelled ||
                generation != connectionGeneration_) {
                throw QUICApplicationTransportError(TransportCode::staleGeneration);
            }
            if (state_.is(StateCase::authenticated)) {
                recordInbound();
            }
        } else {
            // Pong is left out here because handleControl records it itself, and only while not
            // closing. Host-only kinds are not counted either, and disposition then treats them as
            // unexpected.
            if (state_.is(StateCase::authenticated) && control->kind() != Kind::pong &&
                !isNotActivity(control->kind())) {
                recordInbound();
            }
            auto handle = handleWireMessage(olvista::WireMessage(std::move(*control)));
            co_await std::move(handle);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // disconnect is awaited while the flag is still set, so no other receive can start during the
    // teardown. The original exception is then rethrown, not any later one.
    if (failure) {
        auto op = disconnect(controlFailedReason);
        co_await std::move(op);
        receivingAuthenticatedQUICControl_ = false;
        std::rethrow_exception(failure);
    }
    receivingAuthenticatedQUICControl_ = false;
}

// Client requests fall into two groups. Some are accepted and dropped without reply. Others are
// refused, and their names and request identifiers are collected for an OperationRejected message.
Disposition LockedHostClientSession::disposition(const olvista::ControlMessage& message) {
    using C = Disposition::Case;
    switch (message.kind()) {
        case Kind::inputEvent:
            return {C::input, {}, {}};
        case Kind::requestKeyframe:
            return {C::requestKeyframe, {}, {}};
        case Kind::ping:
            return {C::ping, {}, {}};
        case Kind::pong:
            return {C::pong, {}, {}};
        case Kind::keepWarm:
            return {C::keepWarm, {}, {}};
        case Kind::close:
            return {C::close, {}, {}};
        case Kind::closeAck:
            return {C::closeAck, {}, {}};
        case Kind::inputReset:
            return {C::inputReset, {}, {}};
        // Accepted and dropped without reply.
        case Kind::activateApplication:
        case Kind::setCursorReporting:
        case Kind::setHostCursorHidden:
        case Kind::setHostDisplayHidden:
        case Kind::setAppearanceSync:
        case Kind::setCaptureScale:
        case Kind::systemAudioPlaybackAvailabilityChanged:
        case Kind::systemAudioPlaybackLatency:
        case Kind::setSystemAudioRouting:
        case Kind::clipboardTransfer:
        case Kind::resizeFocusedWindow:
        case Kind::moveFocusedWindow:
        case Kind::dragSession:
        case Kind::dragTransferRequest:
        case Kind::dragTransfer:
        case Kind::dragSourceRequest:
        case Kind::setSharedClipboard:
        case Kind::sharedClipboardOffer:
        case Kind::sharedClipboardTransfer:
        case Kind::sharedClipboardFetchResult:
        case Kind::setHDRVideo:
        case Kind::lockHost:
        case Kind::clearSharedClipboard:
            return {C::ignored, {}, {}};
        // Refused: handleControl answers these with OperationRejected while not closing.
        case Kind::beginTransientCursorInteraction:
            return unsupported<Kind::beginTransientCursorInteraction>(message);
        case Kind::endTransientCursorInteraction:
            return unsupported<Kind::endTransientCursorInteraction>(message);
        case Kind::quicProbeRequest:
            return unsupported<Kind::quicProbeRequest>(message);
        case Kind::requestClientAppSwitcher:
            return unsupported<Kind::requestClientAppSwitcher>(message);
        case Kind::cancelClientAppSwitcher:
            return unsupported<Kind::cancelClientAppSwitcher>(message);
        case Kind::clientAppSwitcherAction:
            return unsupported<Kind::clientAppSwitcherAction>(message);
        case Kind::requestHostAppSwitcherTransition:
            return unsupported<Kind::requestHostAppSwitcherTransition>(message);
        case Kind::cancelHostAppSwitcherTransition:
            return unsupported<Kind::cancelHostAppSwitcherTransition>(message);
        case Kind::clipboardRequest:
            return unsupported<Kind::clipboardRequest>(message);
        case Kind::cancelClipboardRequest:
            return unsupported<Kind::cancelClipboardRequest>(message);
        case Kind::pulledWindowRequest:
            return unsupported<Kind::pulledWindowRequest>(message);
        case Kind::pulledWindowInput:
            return unsupported<Kind::pulledWindowInput>(message);
        case Kind::screenshotCaptureRequest:
            return unsupported<Kind::screenshotCaptureRequest>(message);
        case Kind::cancelScreenshotCapture:
            return unsupported<Kind::cancelScreenshotCapture>(message);
        case Kind::sharedClipboardFetch:
            return unsupported<Kind::sharedClipboardFetch>(message);
        case Kind::cancelSharedClipboardFetch:
            return unsupported<Kind::cancelSharedClipboardFetch>(message);
        // Covers the host's own kinds and the handshake kinds, which end in a SessionError in
        // handleControl.
        default:
            return {C::unexpected, {}, {}};
    }
}

// Anything other than a control message is a fault. A disconnected session drops control silently,
// while control arriving before authentication is a fault.
asio::awaitable<void> LockedHostClientSession::handleWireMessage(olvista::WireMessage message) {
    auto self = shared_from_this();
    const auto* control = message.getIf<olvista::ControlMessage>();
    if (control == nullptr) {
        throw SessionError(SessionError::Code::unexpectedWireMessage);
    }
    switch (state_.kind) {
        case StateCase::closing:
        case StateCase::authenticated: {
            auto op = handleControl(*control);
            co_await std::move(op);
            break;
        }
        case StateCase::disconnected:
            break;
        case StateCase::connecting:
            throw SessionError(SessionError::Code::unexpectedControlMessage);
    }
}

asio::awaitable<void> LockedHostClientSession::handleControl(olvista::ControlMessage message) {
    using C = Disposition::Case;
    // Read once at entry. It still describes the state the message arrived in, even though
    // receiveClose may change the state in the middle of this call.
    const bool closing = state_.is(StateCase::closing);
    auto decided = disposition(message);
    switch (decided.kind) {
        case C::input: {
            // While closing only releases still reach the agent, so that nothing stays held down.
            const auto& event = message.payload<Kind::inputEvent>();
            // Release events still pass while closing, so keys or buttons held by the client do
            // not stay down after the session ends.
            if (!closing || event.releasesInputState()) {
                handleInputEvent(event);
            }
            break;
        }
        // What a client may send at any time crosses the close on the wire: the client cannot know
        // of the close before it reads it. Ending the session for it would cut off the termination
        // the client is meant to hear, so while closing it is dropped.
        case C::requestKeyframe:
            if (!closing && callbacks_.onRequestKeyframe) {
                callbacks_.onRequestKeyframe();
            }
            break;
        case C::ping:
            if (!closing) {
                answerPing(message.payload<Kind::ping>());
            }
            break;
        case C::pong:
            if (!closing) {
                recordInbound();
            }
            break;
        case C::unsupported:
            if (!closing) {
                olvista::ControlMessage::OperationRejected rejection{
                    decided.requestIdentifier, decided.operation, std::string(unsupportedDiagnostic)};
                sendControl(olvista::ControlMessage::make<Kind::operationRejected>(std::move(rejection)),
                            SendCompletionAction::none());
            }
            break;
        case C::keepWarm:
        case C::ignored:
            break;
        case C::close: {
            auto op = receiveClose(message.payload<Kind::close>());
            co_await std::move(op);
            break;
        }
        case C::closeAck: {
            auto op = receiveCloseAcknowledgment(message.payload<Kind::closeAck>().identifier);
            co_await std::move(op);
            break;
        }
        // A client-caused reset keeps the rate limiter's tokens and is skipped when no input has
        // reached the owner since the last reset.
        case C::inputReset:
            resetInputIntake(true);
            break;
        case C::unexpected:
            // A kind no client sends at all (the host's own kinds) is a fault, closing or not.
            throw SessionError(SessionError::Code::unexpectedControlMessage);
    }
}

}  // namespace kestrand
