/*
 * Declares the session summary and the error raised when it cannot be built. The default
 * constructor is private, so a summary can only come from the three throwing constructors or from
 * fromValues. After construction the summary is read-only and offers accessors and yes-or-no
 * feature questions. Equality of summaries compares every stored field, while equality of errors
 * compares only their codes.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/Error.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "olvista/messages/StreamConfiguration.hpp"

namespace olvista {

class ClientHandshake;
class HostHandshake;
class QUICInteractiveSession;

struct AuthenticatedSessionCapabilitiesError : Error {
    // Each code names the precondition that failed: an authenticated state, a normal-session
    // purpose, or the identifiers.
    enum class Code {
        authenticationRequired,
        sessionPurposeRequired,
        invalidIdentity,
    };

    explicit AuthenticatedSessionCapabilitiesError(Code code);
    Code code;

    // Only the code is compared, so two errors with the same code are equal whatever else Error
    // holds.
    friend bool operator==(const AuthenticatedSessionCapabilitiesError& a,
                           const AuthenticatedSessionCapabilitiesError& b) noexcept {
        return a.code == b.code;
    }
};

// The summary of one authenticated session that the objects serving it are built from. Its
// feature questions are the one place where a feature identifier becomes a yes or no, so every
// consumer asks the same question the same way.
class AuthenticatedSessionCapabilities {
public:
    // The TCP-only feature questions answer true only when this is tcp.
    enum class Transport : std::uint8_t { tcp, quic };

    // From a finished framed handshake; throws AuthenticatedSessionCapabilitiesError.
    explicit AuthenticatedSessionCapabilities(const ClientHandshake& clientHandshake);
    explicit AuthenticatedSessionCapabilities(const HostHandshake& hostHandshake);
    // From an open QUIC interactive session negotiated for a normal session.
    explicit AuthenticatedSessionCapabilities(const QUICInteractiveSession& interactiveSession);
    // From values already negotiated elsewhere (a recorded summary, or a test's session).
    static AuthenticatedSessionCapabilities fromValues(Transport transport, std::uint16_t protocolVersion,
                                                       std::string clientIdentifier,
                                                       std::string hostIdentifier,
                                                       control_message::VideoCodec selectedVideoCodec,
                                                       std::optional<SystemAudioCodec> selectedAudioCodec,
                                                       std::vector<std::string> selectedFeatures) {
        // wantsDisplayHidden and wantsHostCursorHidden are not parameters here, so a summary built
        // this way keeps both false. The feature strings are stored as given.
        AuthenticatedSessionCapabilities capabilities;
        capabilities.transport_ = transport;
        capabilities.protocolVersion_ = protocolVersion;
        capabilities.clientIdentifier_ = std::move(clientIdentifier);
        capabilities.hostIdentifier_ = std::move(hostIdentifier);
        capabilities.selectedVideoCodec_ = selectedVideoCodec;
        capabilities.selectedAudioCodec_ = selectedAudioCodec;
        capabilities.selectedFeatures_ = std::move(selectedFeatures);
        return capabilities;
    }

    Transport transport() const noexcept { return transport_; }
    std::uint16_t protocolVersion() const noexcept { return protocolVersion_; }
    const std::string& clientIdentifier() const noexcept { return clientIdentifier_; }
    const std::string& hostIdentifier() const noexcept { return hostIdentifier_; }
    control_message::VideoCodec selectedVideoCodec() const noexcept { return selectedVideoCodec_; }
    std::optional<SystemAudioCodec> selectedAudioCodec() const noexcept { return selectedAudioCodec_; }
    const std::vector<std::string>& selectedFeatures() const noexcept { return selectedFeatures_; }
    bool wantsDisplayHidden() const noexcept { return wantsDisplayHidden_; }
    bool wantsHostCursorHidden() const noexcept { return wantsHostCursorHidden_; }

    bool supportsFocusContext() const;
    bool supportsHostAppearance() const;
    bool supportsHostDisplayHiding() const;
    bool supportsAppearanceSync() const;
    bool supportsAppearanceChangeFailures() const;
    bool supportsSystemAudioRouting() const;
    bool supportsFocusedInputContext() const;
    bool supportsSystemAudioPlaybackAvailability() const;
    bool supportsSystemAudioPlaybackLatency() const;
    bool supportsClientAppSwitcher() const;
    bool supportsTransientCursorInteractions() const;
    bool supportsHostAppSwitcherTransition() const;
    bool supportsClipboardTransfer() const;
    bool supportsFocusedWindowResizing() const;
    bool supportsFocusedWindowMoving() const;
    bool supportsDragAndDrop() const;
    bool supportsPulledWindows() const;
    bool supportsPulledWindowVisibility() const;
    bool supportsScreenshotCapture() const;
    bool supportsSharedClipboard() const;
    bool supportsHDRVideo() const;
    bool supportsScrollStallFeedback() const;
    bool supportsDragTransferResume() const;
    bool usesQUICPriorityControl() const;
    bool usesTCPCompactControlEncoding() const;
    bool usesTCPVideoChunks() const;
    bool supportsQUICProbe() const;

    // Whether this session may carry the message as a pulled-window message.
    bool supportsPulledWindowControl(const ControlMessage& message) const;

    // The feature list is compared element by element, so the same features in another order make
    // two summaries unequal.
    bool operator==(const AuthenticatedSessionCapabilities&) const = default;

private:
    // Private, so that no summary without negotiated values can be made outside this class.
    AuthenticatedSessionCapabilities() = default;
    bool contains(std::string_view feature) const;

    Transport transport_ = Transport::tcp;
    // This holds the version's raw wire number.
    std::uint16_t protocolVersion_ = 0;
    std::string clientIdentifier_;
    std::string hostIdentifier_;
    control_message::VideoCodec selectedVideoCodec_ = control_message::VideoCodec::h264;
    std::optional<SystemAudioCodec> selectedAudioCodec_;
    std::vector<std::string> selectedFeatures_;
    // fromValues leaves these two false, while the three negotiation constructors copy them from
    // the negotiation.
    bool wantsDisplayHidden_ = false;
    bool wantsHostCursorHidden_ = false;
};

}  // namespace olvista
