/*
 * Builds one session summary from a finished framed client handshake, a finished framed host
 * handshake, or an open QUIC session. It throws AuthenticatedSessionCapabilitiesError when the
 * negotiation is not authenticated, is not a normal session or lacks an identity. Each constructor
 * copies the version, both identifiers, the codecs, the selected features and the display wishes,
 * and records the transport. Every feature question then becomes a search of the selected feature
 * strings. Some questions also require a parent feature or the TCP transport.
 */
#include "olvista/framed/AuthenticatedSessionCapabilities.hpp"

#include <algorithm>
#include <variant>

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/framed/ClientHandshake.hpp"
#include "olvista/framed/HostHandshake.hpp"
#include "olvista/quic-session/QUICInteractiveSession.hpp"

namespace olvista {
namespace {

using Code = AuthenticatedSessionCapabilitiesError::Code;
namespace Feature = ProtocolFeature;

// The final return handles a value outside the listed enumerators, which no case of the switch
// matches.
const char* describe(Code code) {
    switch (code) {
        case Code::authenticationRequired:
            return "authentication required";
        case Code::sessionPurposeRequired:
            return "session purpose required";
        case Code::invalidIdentity:
            return "invalid identity";
    }
    return "invalid session capabilities";
}

}  // namespace

AuthenticatedSessionCapabilitiesError::AuthenticatedSessionCapabilitiesError(Code code)
    : Error(describe(code)), code(code) {}

AuthenticatedSessionCapabilities::AuthenticatedSessionCapabilities(const ClientHandshake& handshake) {
    // Only the Authenticated alternative is accepted. Any earlier or failed state throws before
    // any field is written.
    const auto* authenticated = std::get_if<ClientHandshake::Authenticated>(&handshake.state());
    if (authenticated == nullptr) {
        throw AuthenticatedSessionCapabilitiesError(Code::authenticationRequired);
    }
    // With no expected host identifier there is no host identity to record, so this throws
    // invalidIdentity.
    if (!handshake.expectedHostIdentifier()) {
        throw AuthenticatedSessionCapabilitiesError(Code::invalidIdentity);
    }
    transport_ = Transport::tcp;
    protocolVersion_ = authenticated->version.rawValue();
    clientIdentifier_ = handshake.identity().identifier;
    hostIdentifier_ = *handshake.expectedHostIdentifier();
    selectedVideoCodec_ = authenticated->selectedCodec;
    selectedAudioCodec_ = handshake.selectedAudioCodec();
    selectedFeatures_ = handshake.selectedFeatures();
    wantsDisplayHidden_ = handshake.wantsDisplayHidden();
    wantsHostCursorHidden_ = handshake.wantsHostCursorHidden();
}

// This mirrors the client constructor, with the roles swapped: the client identifier is the
// handshake's authenticated one and the host identifier is the host's own.
AuthenticatedSessionCapabilities::AuthenticatedSessionCapabilities(const HostHandshake& handshake) {
    const auto* authenticated = std::get_if<HostHandshake::Authenticated>(&handshake.state());
    if (authenticated == nullptr) {
        throw AuthenticatedSessionCapabilitiesError(Code::authenticationRequired);
    }
    if (!handshake.authenticatedClientIdentifier()) {
        throw AuthenticatedSessionCapabilitiesError(Code::invalidIdentity);
    }
    transport_ = Transport::tcp;
    protocolVersion_ = authenticated->version.rawValue();
    clientIdentifier_ = *handshake.authenticatedClientIdentifier();
    hostIdentifier_ = handshake.identity().identifier;
    selectedVideoCodec_ = authenticated->selectedCodec;
    selectedAudioCodec_ = handshake.selectedAudioCodec();
    selectedFeatures_ = handshake.selectedFeatures();
    wantsDisplayHidden_ = handshake.clientWantsDisplayHidden();
    wantsHostCursorHidden_ = handshake.clientWantsHostCursorHidden();
}

AuthenticatedSessionCapabilities::AuthenticatedSessionCapabilities(const QUICInteractiveSession& session) {
    // A closed session gets authenticationRequired, the same code as an unfinished handshake.
    if (session.isClosed()) {
        throw AuthenticatedSessionCapabilitiesError(Code::authenticationRequired);
    }
    const QUICHostHello& hello = session.negotiatedHello();
    // Any hello purpose other than a normal session throws sessionPurposeRequired.
    if (hello.purpose() != QUICHandshakePurpose::normalSession) {
        throw AuthenticatedSessionCapabilitiesError(Code::sessionPurposeRequired);
    }
    // Every value, including the display and cursor wishes taken from the hello's policy, comes
    // from the negotiated hello.
    transport_ = Transport::quic;
    protocolVersion_ = hello.chosenVersion();
    clientIdentifier_ = hello.clientIdentifier();
    hostIdentifier_ = hello.binding().hostIdentifier();
    selectedVideoCodec_ = hello.selectedCodec();
    selectedAudioCodec_ = hello.selectedAudioCodec();
    selectedFeatures_ = hello.selectedFeatures();
    wantsDisplayHidden_ = hello.policy().wantsDisplayHidden;
    wantsHostCursorHidden_ = hello.policy().wantsHostCursorHidden;
}

// This is an exact, case-sensitive comparison. An empty selection makes every feature question
// false.
bool AuthenticatedSessionCapabilities::contains(std::string_view feature) const {
    return std::find(selectedFeatures_.begin(), selectedFeatures_.end(), feature) != selectedFeatures_.end();
}

bool AuthenticatedSessionCapabilities::supportsFocusContext() const {
    return contains(Feature::focusContext);
}
bool AuthenticatedSessionCapabilities::supportsHostAppearance() const {
    return contains(Feature::hostAppearance);
}
bool AuthenticatedSessionCapabilities::supportsHostDisplayHiding() const {
    return contains(Feature::hostDisplayHiding);
}
bool AuthenticatedSessionCapabilities::supportsAppearanceSync() const {
    return contains(Feature::appearanceSync);
}
// Appearance change failures count only together with host appearance. A selection that lists the
// second feature without the first answers false.
bool AuthenticatedSessionCapabilities::supportsAppearanceChangeFailures() const {
    return contains(Feature::hostAppearance) && contains(Feature::appearanceChangeFailures);
}
bool AuthenticatedSessionCapabilities::supportsSystemAudioRouting() const {
    return contains(Feature::systemAudioRouting);
}
bool AuthenticatedSessionCapabilities::supportsFocusedInputContext() const {
    return contains(Feature::focusedInputContext);
}
bool AuthenticatedSessionCapabilities::supportsSystemAudioPlaybackAvailability() const {
    return contains(Feature::systemAudioPlaybackAvailability);
}
bool AuthenticatedSessionCapabilities::supportsSystemAudioPlaybackLatency() const {
    return contains(Feature::systemAudioPlaybackLatency);
}
bool AuthenticatedSessionCapabilities::supportsClientAppSwitcher() const {
    return contains(Feature::clientAppSwitcher);
}
bool AuthenticatedSessionCapabilities::supportsTransientCursorInteractions() const {
    return contains(Feature::transientCursorInteractions);
}
bool AuthenticatedSessionCapabilities::supportsHostAppSwitcherTransition() const {
    return contains(Feature::hostAppSwitcherTransition);
}
bool AuthenticatedSessionCapabilities::supportsClipboardTransfer() const {
    return contains(Feature::clipboardTransfer);
}
bool AuthenticatedSessionCapabilities::supportsFocusedWindowResizing() const {
    return contains(Feature::focusedWindowResizing);
}
bool AuthenticatedSessionCapabilities::supportsFocusedWindowMoving() const {
    return contains(Feature::focusedWindowMoving);
}
bool AuthenticatedSessionCapabilities::supportsDragAndDrop() const {
    return contains(Feature::dragAndDrop);
}
bool AuthenticatedSessionCapabilities::supportsPulledWindows() const {
    return contains(Feature::pulledWindows);
}
bool AuthenticatedSessionCapabilities::supportsPulledWindowVisibility() const {
    // Visibility likewise needs pulled windows to be selected as well.
    return contains(Feature::pulledWindows) && contains(Feature::pulledWindowVisibility);
}
bool AuthenticatedSessionCapabilities::supportsScreenshotCapture() const {
    return contains(Feature::screenshotCapture);
}
bool AuthenticatedSessionCapabilities::supportsSharedClipboard() const {
    return contains(Feature::sharedClipboard);
}
bool AuthenticatedSessionCapabilities::supportsHDRVideo() const {
    return contains(Feature::hdrVideo);
}
bool AuthenticatedSessionCapabilities::supportsScrollStallFeedback() const {
    return contains(Feature::scrollStallFeedback);
}
bool AuthenticatedSessionCapabilities::supportsDragTransferResume() const {
    // Resuming drag transfers likewise needs drag and drop.
    return contains(Feature::dragAndDrop) && contains(Feature::dragTransferResume);
}
bool AuthenticatedSessionCapabilities::usesQUICPriorityControl() const {
    // Unlike the three questions below, this one ignores the transport and answers from the
    // feature list alone.
    return contains(Feature::quicPriorityControl);
}
bool AuthenticatedSessionCapabilities::usesTCPCompactControlEncoding() const {
    // This and the next two answer false on a QUIC session even when the feature string is
    // selected.
    return transport_ == Transport::tcp && contains(Feature::compactControlEncoding);
}
bool AuthenticatedSessionCapabilities::usesTCPVideoChunks() const {
    return transport_ == Transport::tcp && contains(Feature::videoChunks);
}
bool AuthenticatedSessionCapabilities::supportsQUICProbe() const {
    return transport_ == Transport::tcp && contains(Feature::quicProbe);
}

bool AuthenticatedSessionCapabilities::supportsPulledWindowControl(const ControlMessage& message) const {
    // The message names the features it needs, so this answer and the codec's feature rule agree.
    const auto required = message.requiredPulledWindowFeatures();
    // An empty list of required features answers false. Otherwise every feature named by the
    // message must be selected. For example, a message that needs two features is refused when
    // only one of them was selected.
    return !required.empty() &&
           std::ranges::all_of(required, [this](std::string_view feature) { return contains(feature); });
}

}  // namespace olvista
