#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/framed/SessionHandshakePurpose.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/StreamConfiguration.hpp"

namespace olvista::control_message {

// The client's opening offer: versions, codecs and features, and who it is. Checks itself when
// read and when written, so an invalid hello can be neither.
struct Hello {
    std::vector<std::uint16_t> supportedVersions;
    std::string clientName;
    std::string clientIdentifier;
    std::vector<std::string> supportedDecoders;
    std::vector<std::string> supportedAudioDecoders;
    bool wantsDisplayHidden = false;
    bool wantsHostCursorHidden = false;
    std::vector<std::string> supportedFeatures;
    std::optional<std::vector<std::uint8_t>> clientNonce;
    std::optional<std::vector<std::uint8_t>> clientEphemeralPublicKey;
    SessionHandshakePurpose purpose = SessionHandshakePurpose::session;

    bool supportsFocusContext() const { return offers("focus-context"); }
    bool supportsHostAppearance() const { return offers("host-appearance"); }
    bool supportsFocusedInputContext() const { return offers("focused-input-context"); }
    bool supportsSystemAudioPlaybackAvailability() const {
        return offers("system-audio-playback-availability");
    }
    bool supportsClientAppSwitcher() const { return offers("client-app-switcher"); }
    bool supportsCompactControlEncoding() const { return offers("compact-control-encoding"); }
    bool supportsTransientCursorInteractions() const { return offers("transient-cursor-interactions"); }
    bool supportsVideoChunks() const { return offers("video-chunks"); }

    void validate() const;

    bool operator==(const Hello&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static Hello fromJson(const JsonObjectReader& in);

private:
    bool offers(std::string_view feature) const;
};

// One host display as the acknowledgment lists it.
struct DisplayInfo {
    std::string id;
    std::string name;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double scaleFactor = 0;

    bool operator==(const DisplayInfo&) const = default;
    // Coding does not check the display; the acknowledgment's check does.
    void toJson(JsonObjectWriter& out) const;
    static DisplayInfo fromJson(const JsonObjectReader& in);
};

// The host's answer to a hello: its choices, its identity material and its displays. Checks
// itself when read and when written.
struct HelloAck {
    std::uint16_t chosenVersion = 0;
    std::string hostName;
    std::string hostIdentifier;
    std::vector<DisplayInfo> availableDisplays;
    StreamConfig::Codec selectedCodec = StreamConfig::Codec::h264;
    std::optional<SystemAudioCodec> selectedAudioCodec;
    std::optional<std::vector<std::uint8_t>> hostPublicKey;
    std::optional<std::vector<std::uint8_t>> hostNonce;
    std::optional<std::vector<std::uint8_t>> hostEphemeralPublicKey;
    std::optional<std::vector<std::uint8_t>> identitySignature;
    std::optional<std::vector<std::uint8_t>> hostSecretProof;
    std::vector<std::string> selectedFeatures;
    SessionHandshakePurpose purpose = SessionHandshakePurpose::session;

    bool supportsSystemAudioPlaybackAvailability() const {
        return selects("system-audio-playback-availability");
    }
    bool supportsClientAppSwitcher() const { return selects("client-app-switcher"); }
    bool supportsCompactControlEncoding() const { return selects("compact-control-encoding"); }
    bool supportsTransientCursorInteractions() const { return selects("transient-cursor-interactions"); }

    void validate() const;

    bool operator==(const HelloAck&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static HelloAck fromJson(const JsonObjectReader& in);

private:
    bool selects(std::string_view feature) const;
};

// The host's challenge; exactly 32 bytes on the wire.
struct AuthChallenge {
    std::vector<std::uint8_t> nonce;
    bool operator==(const AuthChallenge&) const = default;
    void toJson(JsonObjectWriter& out) const { out.write("nonce", nonce); }
    static AuthChallenge fromJson(const JsonObjectReader& in) {
        return {in.required<std::vector<std::uint8_t>>("nonce")};
    }
};

// The client's MAC answering the challenge; exactly 32 bytes on the wire.
struct AuthResponse {
    std::vector<std::uint8_t> mac;
    bool operator==(const AuthResponse&) const = default;
    void toJson(JsonObjectWriter& out) const { out.write("mac", mac); }
    static AuthResponse fromJson(const JsonObjectReader& in) {
        return {in.required<std::vector<std::uint8_t>>("mac")};
    }
};

// The outcome of authentication: a 32-byte host proof on success, a termination on failure, never
// both. Checks itself when read and when written.
struct AuthResult {
    bool didSucceed = false;
    std::optional<Termination> termination;
    std::optional<std::vector<std::uint8_t>> hostProof;

    void validate() const;

    bool operator==(const AuthResult&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static AuthResult fromJson(const JsonObjectReader& in);
};

// The exact-length rule of challenge nonces and response MACs.
void validateAuthenticationValueLength(const std::vector<std::uint8_t>& value);

}  // namespace olvista::control_message

namespace olvista {

namespace ProtocolWireValidation {
// The display rule: identifier and name as peer identifier and name, dimensions within 1...32,768
// and a finite scale factor in (0, 16].
void validateDisplay(const control_message::DisplayInfo& display);
}  // namespace ProtocolWireValidation

template <>
struct ControlMessagePayloadTraits<ControlMessageKind::hello> {
    using Payload = control_message::Hello;
    static void validate(const Payload& hello, bool) { hello.validate(); }
};

template <>
struct ControlMessagePayloadTraits<ControlMessageKind::helloAck> {
    using Payload = control_message::HelloAck;
    static void validate(const Payload& helloAck, bool) { helloAck.validate(); }
};

template <>
struct ControlMessagePayloadTraits<ControlMessageKind::authenticationChallenge> {
    using Payload = control_message::AuthChallenge;
    static void validate(const Payload& challenge, bool) {
        control_message::validateAuthenticationValueLength(challenge.nonce);
    }
};

template <>
struct ControlMessagePayloadTraits<ControlMessageKind::authenticationResponse> {
    using Payload = control_message::AuthResponse;
    static void validate(const Payload& response, bool) {
        control_message::validateAuthenticationValueLength(response.mac);
    }
};

template <>
struct ControlMessagePayloadTraits<ControlMessageKind::authenticationResult> {
    using Payload = control_message::AuthResult;
    static void validate(const Payload& result, bool) { result.validate(); }
};

}  // namespace olvista
