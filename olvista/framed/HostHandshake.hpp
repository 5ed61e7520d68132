#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "olvista/core/ProtocolVersion.hpp"
#include "olvista/core/SharedSecret.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/framed/Challenge.hpp"
#include "olvista/framed/HandshakeError.hpp"
#include "olvista/framed/HandshakeIdentity.hpp"
#include "olvista/framed/HostCapabilities.hpp"
#include "olvista/framed/NegotiatedSessionFeatures.hpp"
#include "olvista/framed/SessionEncryptionKeys.hpp"
#include "olvista/framed/SessionHandshakeOutcome.hpp"
#include "olvista/framed/SessionHandshakePurpose.hpp"
#include "olvista/framed/SessionHandshakeSecurity.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// The host's side of the framed session handshake: takes each control message the client sends
// and returns the messages to send back. It negotiates version, codecs and features, checks the
// client's pairing credential, proves the host's identity and its knowledge of the pairing secret,
// and derives the session's record keys. No I/O, time or threads; the owner feeds it.
//
// A failed negotiation is answered with a close carrying a termination, so the client learns
// whether to retry, give up or pair again. Every failure wipes the secrets the handshake holds.
class HostHandshake {
public:
    // The client's 32-byte pairing secret, or nothing when it is not paired.
    using CredentialResolver = std::function<std::optional<platform::SecureBytes>(std::string_view)>;
    // A DER ECDSA P-256 signature by the host identity key over the given bytes; may throw.
    using IdentitySigner = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;
    using ChallengeGenerator = std::function<Challenge()>;
    using VideoCodec = control_message::VideoCodec;

    struct AwaitingResponse {
        Challenge challenge;
        ProtocolVersion negotiatedVersion;
        VideoCodec selectedCodec;
        bool operator==(const AwaitingResponse&) const = default;
    };
    using Authenticated = SessionHandshakeAuthenticated;
    using Failed = SessionHandshakeFailed;
    struct AwaitingHello {
        bool operator==(const AwaitingHello&) const = default;
    };
    using State = std::variant<AwaitingResponse, Authenticated, Failed, AwaitingHello>;

    static constexpr std::uint64_t handshakeCloseIdentifier = 1;
    static constexpr bool supportsCompactControlEncoding = true;
    static constexpr bool supportsTransientCursorInteractions = true;
    static constexpr std::string_view pairingRequiredReason = "pairing required";

    // Stores its arguments; without a feature list the default list is built.
    HostHandshake(HandshakeIdentity identity, HostCapabilities capabilities, SessionHandshakePurpose purpose,
                  CredentialResolver credentialResolver, IdentitySigner identitySigner,
                  std::vector<std::uint8_t> hostPublicKey, bool supportsTransientCursorInteractions,
                  std::optional<std::vector<std::string>> supportedFeatures,
                  ChallengeGenerator generateChallenge);

    HostHandshake(HostHandshake&&) noexcept = default;
    HostHandshake& operator=(HostHandshake&&) noexcept = default;
    HostHandshake(const HostHandshake&) = delete;
    HostHandshake& operator=(const HostHandshake&) = delete;

    // The messages to send, in order. Throws HandshakeError or the message's wire check error.
    std::vector<ControlMessage> receive(const ControlMessage& message);

    // Whether the secret that authenticated the client is still the one the resolver gives.
    bool authenticatedCredentialIsCurrent() const;

    // The host's default offer: every known feature but the QUIC-only and per-window ones, less
    // the client app switcher and transient cursor interactions when they are not supported.
    static std::vector<std::string> defaultFeatures(bool supportsClientAppSwitcher,
                                                    bool supportsTransientCursorInteractions);

    const State& state() const noexcept { return state_; }
    bool clientWantsDisplayHidden() const noexcept { return clientWantsDisplayHidden_; }
    bool clientSupportsFocusContext() const noexcept { return clientFeatures_.focusContext; }
    bool clientSupportsHostAppearance() const noexcept { return clientFeatures_.hostAppearance; }
    bool clientSupportsFocusedInputContext() const noexcept { return clientFeatures_.focusedInputContext; }
    bool clientWantsHostCursorHidden() const noexcept { return clientWantsHostCursorHidden_; }
    bool clientSupportsSystemAudioPlaybackAvailability() const noexcept {
        return clientFeatures_.systemAudioPlaybackAvailability;
    }
    bool clientSupportsClientAppSwitcher() const noexcept { return clientFeatures_.clientAppSwitcher; }
    bool clientSupportsCompactControlEncoding() const noexcept {
        return clientFeatures_.compactControlEncoding;
    }
    bool clientSupportsTransientCursorInteractions() const noexcept {
        return clientFeatures_.transientCursorInteractions;
    }
    bool clientSupportsVideoChunks() const noexcept { return clientFeatures_.videoChunks; }
    bool clientSupportsHostAppSwitcherTransition() const noexcept {
        return clientFeatures_.hostAppSwitcherTransition;
    }
    bool clientSupportsClipboardTransfer() const noexcept { return clientFeatures_.clipboardTransfer; }
    bool clientSupportsFocusedWindowResizing() const noexcept {
        return clientFeatures_.focusedWindowResizing;
    }
    bool clientSupportsFocusedWindowMoving() const noexcept { return clientFeatures_.focusedWindowMoving; }
    bool clientSupportsDragAndDrop() const noexcept { return clientFeatures_.dragAndDrop; }
    const std::vector<std::string>& selectedFeatures() const noexcept { return selectedFeatures_; }
    const std::optional<Termination>& failureTermination() const noexcept { return failureTermination_; }
    std::optional<SystemAudioCodec> selectedAudioCodec() const noexcept { return selectedAudioCodec_; }
    const std::optional<SessionEncryptionKeys>& sessionEncryptionKeys() const noexcept {
        return sessionEncryptionKeys_;
    }
    const std::optional<std::string>& authenticatedClientIdentifier() const noexcept {
        return authenticatedClientIdentifier_;
    }
    const HandshakeIdentity& identity() const noexcept { return identity_; }
    SessionHandshakePurpose purpose() const noexcept { return purpose_; }
    const HostCapabilities& capabilities() const noexcept { return capabilities_; }
    const std::vector<std::string>& supportedFeatures() const noexcept { return supportedFeatures_; }

    // Whether any secret or pending authentication material is held: the pairing secret, the
    // pending client, the transcript context, the keys or the kept credential proof.
    bool holdsSecrets() const noexcept {
        return activeSecret_ || pendingClientIdentifier_ || secureContext_ || sessionEncryptionKeys_ ||
               authenticatedCredentialProof_;
    }

private:
    struct SecureContext {
        SessionHandshakeSecurity::TranscriptHash transcriptHash;
    };
    struct CredentialProof {
        std::vector<std::uint8_t> payload;
        std::vector<std::uint8_t> authenticationCode;
    };

    std::vector<ControlMessage> receiveHello(const control_message::Hello& hello);
    std::vector<ControlMessage> receiveResponse(const control_message::AuthResponse& response);
    std::vector<ControlMessage> receiveClose(const control_message::Close& close);
    std::vector<ControlMessage> refuse(TerminationCode code, RetryDisposition disposition,
                                       std::string_view reason, CloseIntent intent);
    [[noreturn]] void failAndThrow(std::string_view reason, const HandshakeError& error);
    void wipe() noexcept;
    std::optional<platform::SecureBytes> resolvePairingSecret(std::string_view clientIdentifier) const;

    State state_ = AwaitingHello{};
    bool clientWantsDisplayHidden_ = false;
    bool clientWantsHostCursorHidden_ = false;
    std::vector<std::string> selectedFeatures_;
    NegotiatedSessionFeatures clientFeatures_;
    std::optional<Termination> failureTermination_;
    std::optional<SystemAudioCodec> selectedAudioCodec_;
    std::optional<SessionEncryptionKeys> sessionEncryptionKeys_;
    std::optional<std::string> authenticatedClientIdentifier_;
    HandshakeIdentity identity_;
    SessionHandshakePurpose purpose_;
    HostCapabilities capabilities_;
    std::vector<std::string> supportedFeatures_;
    CredentialResolver credentialResolver_;
    IdentitySigner identitySigner_;
    std::vector<std::uint8_t> hostPublicKey_;
    ChallengeGenerator generateChallenge_;
    std::optional<SharedSecret> activeSecret_;
    std::optional<std::string> pendingClientIdentifier_;
    std::optional<SecureContext> secureContext_;
    std::optional<CredentialProof> authenticatedCredentialProof_;
};

}  // namespace olvista
