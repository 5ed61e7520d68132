#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "olvista/core/ProtocolVersion.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/framed/ClientCapabilities.hpp"
#include "olvista/framed/HandshakeError.hpp"
#include "olvista/framed/HandshakeIdentity.hpp"
#include "olvista/framed/NegotiatedSessionFeatures.hpp"
#include "olvista/framed/SessionEncryptionKeys.hpp"
#include "olvista/framed/SessionHandshakeOutcome.hpp"
#include "olvista/framed/SessionHandshakePurpose.hpp"
#include "olvista/framed/SessionHandshakeSecurity.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// The client's side of the framed session handshake: makes the hello, checks that the host chose
// what the client offered, that it is the expected host (identifier, key and identity signature)
// and that it knows the pairing secret, answers the challenge and derives the same record keys as
// the host. It computes no HMAC itself: the owner's `sign` and `verify` hold the pairing secret.
// No I/O, time or threads; the owner sends what it returns and feeds it what arrives.
class ClientHandshake {
public:
    // HMAC-SHA256 of the bytes under the pairing secret.
    using Sign = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;
    // True when the code is the HMAC-SHA256 of the message under the pairing secret.
    using Verify =
        std::function<bool(std::span<const std::uint8_t> code, std::span<const std::uint8_t> message)>;
    using VideoCodec = control_message::VideoCodec;

    struct Configuration {
        HandshakeIdentity identity;
        ClientCapabilities capabilities;
        SessionHandshakePurpose purpose = SessionHandshakePurpose::session;
        bool wantsDisplayHidden = false;
        bool supportsFocusContext = false;
        bool supportsHostAppearance = false;
        bool supportsFocusedInputContext = false;
        bool wantsHostCursorHidden = false;
        bool supportsSystemAudioPlaybackAvailability = false;
        bool supportsClientAppSwitcher = false;
        bool supportsCompactControlEncoding = false;
        bool supportsTransientCursorInteractions = false;
        // None builds the default offer from the capabilities and the settings above.
        std::optional<std::vector<std::string>> supportedFeatures;
        std::optional<std::string> expectedHostIdentifier;
        std::optional<std::vector<std::uint8_t>> expectedHostPublicKey;
        bool requiresAuthenticatedHostIdentity = true;
        Verify verify;
        std::optional<platform::SecureBytes> durableSecret;
        Sign sign;
    };

    struct AwaitingChallenge {
        ProtocolVersion version;
        VideoCodec selectedCodec;
        bool operator==(const AwaitingChallenge&) const = default;
    };
    struct AwaitingResult {
        ProtocolVersion version;
        VideoCodec selectedCodec;
        bool operator==(const AwaitingResult&) const = default;
    };
    using Authenticated = SessionHandshakeAuthenticated;
    using Failed = SessionHandshakeFailed;
    struct Initial {
        bool operator==(const Initial&) const = default;
    };
    struct AwaitingHelloAck {
        bool operator==(const AwaitingHelloAck&) const = default;
    };
    using State =
        std::variant<AwaitingChallenge, AwaitingResult, Authenticated, Failed, Initial, AwaitingHelloAck>;

    // Stores the configuration; checks nothing yet.
    explicit ClientHandshake(Configuration configuration);

    ClientHandshake(ClientHandshake&&) noexcept = default;
    ClientHandshake& operator=(ClientHandshake&&) noexcept = default;
    ClientHandshake(const ClientHandshake&) = delete;
    ClientHandshake& operator=(const ClientHandshake&) = delete;

    // The hello to send. Throws HandshakeError.
    ControlMessage start();
    // The message to send in answer, if any. Throws HandshakeError or the message's wire check error.
    std::optional<ControlMessage> receive(const ControlMessage& message);

    // The capabilities' features, the settings' features and "video-chunks", without duplicates,
    // in ascending byte order.
    static std::vector<std::string> defaultFeatures(const Configuration& configuration);

    const State& state() const noexcept { return state_; }
    std::optional<SystemAudioCodec> selectedAudioCodec() const noexcept { return selectedAudioCodec_; }
    const std::vector<std::string>& selectedFeatures() const noexcept { return selectedFeatures_; }
    const std::optional<Termination>& failureTermination() const noexcept { return failureTermination_; }
    bool hostSupportsSystemAudioPlaybackAvailability() const noexcept {
        return hostFeatures_.systemAudioPlaybackAvailability;
    }
    bool hostSupportsClientAppSwitcher() const noexcept { return hostFeatures_.clientAppSwitcher; }
    bool hostSupportsCompactControlEncoding() const noexcept { return hostFeatures_.compactControlEncoding; }
    bool hostSupportsTransientCursorInteractions() const noexcept {
        return hostFeatures_.transientCursorInteractions;
    }
    bool hostSupportsHostAppSwitcherTransition() const noexcept {
        return hostFeatures_.hostAppSwitcherTransition;
    }
    bool hostSupportsClipboardTransfer() const noexcept { return hostFeatures_.clipboardTransfer; }
    bool hostSupportsFocusedWindowResizing() const noexcept { return hostFeatures_.focusedWindowResizing; }
    bool hostSupportsFocusedWindowMoving() const noexcept { return hostFeatures_.focusedWindowMoving; }
    bool hostSupportsDragAndDrop() const noexcept { return hostFeatures_.dragAndDrop; }
    const std::optional<SessionEncryptionKeys>& sessionEncryptionKeys() const noexcept {
        return sessionEncryptionKeys_;
    }
    const HandshakeIdentity& identity() const noexcept { return configuration_.identity; }
    SessionHandshakePurpose purpose() const noexcept { return configuration_.purpose; }
    const ClientCapabilities& capabilities() const noexcept { return configuration_.capabilities; }
    bool wantsDisplayHidden() const noexcept { return configuration_.wantsDisplayHidden; }
    bool supportsFocusContext() const noexcept { return configuration_.supportsFocusContext; }
    bool supportsHostAppearance() const noexcept { return configuration_.supportsHostAppearance; }
    bool supportsFocusedInputContext() const noexcept { return configuration_.supportsFocusedInputContext; }
    bool wantsHostCursorHidden() const noexcept { return configuration_.wantsHostCursorHidden; }
    bool supportsSystemAudioPlaybackAvailability() const noexcept {
        return configuration_.supportsSystemAudioPlaybackAvailability;
    }
    bool supportsClientAppSwitcher() const noexcept { return configuration_.supportsClientAppSwitcher; }
    bool supportsCompactControlEncoding() const noexcept {
        return configuration_.supportsCompactControlEncoding;
    }
    bool supportsTransientCursorInteractions() const noexcept {
        return configuration_.supportsTransientCursorInteractions;
    }
    const std::vector<std::string>& supportedFeatures() const noexcept { return supportedFeatures_; }
    const std::optional<std::string>& expectedHostIdentifier() const noexcept {
        return configuration_.expectedHostIdentifier;
    }
    const std::optional<std::vector<std::uint8_t>>& expectedHostPublicKey() const noexcept {
        return configuration_.expectedHostPublicKey;
    }
    bool requiresAuthenticatedHostIdentity() const noexcept {
        return configuration_.requiresAuthenticatedHostIdentity;
    }

    // Whether any secret material of this handshake is held: the prepared ephemeral key, the
    // transcript context with the client's code, or the keys. The configured durable secret is
    // the owner's and is not counted.
    bool holdsSecrets() const noexcept {
        return securityPreparation_ || securityContext_ || sessionEncryptionKeys_;
    }

private:
    struct SecurityPreparation {
        std::vector<std::uint8_t> nonce;
        platform::SecureBytes ephemeralPrivateKey;
        std::vector<std::uint8_t> ephemeralPublicKey;
        std::vector<std::uint16_t> offeredVersions;
        std::vector<std::string> offeredFeatures;
    };
    struct SecurityContext {
        SessionHandshakeSecurity::TranscriptHash transcriptHash;
        std::optional<std::vector<std::uint8_t>> clientAuthenticationCode;
    };

    std::optional<ControlMessage> receiveHelloAck(const control_message::HelloAck& helloAck);
    std::optional<ControlMessage> receiveChallenge(const control_message::AuthChallenge& challenge);
    std::optional<ControlMessage> receiveResult(const control_message::AuthResult& result);
    std::optional<ControlMessage> receiveClose(const control_message::Close& close);
    void verifyHostAndDeriveKeys(const control_message::HelloAck& helloAck);
    [[noreturn]] void refuseAcknowledgment(TerminationCode code, std::string_view reason,
                                           const HandshakeError& error);
    void wipe() noexcept;

    State state_ = Initial{};
    std::optional<SystemAudioCodec> selectedAudioCodec_;
    std::vector<std::string> selectedFeatures_;
    NegotiatedSessionFeatures hostFeatures_;
    std::optional<Termination> failureTermination_;
    std::optional<SessionEncryptionKeys> sessionEncryptionKeys_;
    Configuration configuration_;
    std::vector<std::string> supportedFeatures_;
    std::optional<SecurityPreparation> securityPreparation_;
    std::optional<SecurityContext> securityContext_;
};

}  // namespace olvista
