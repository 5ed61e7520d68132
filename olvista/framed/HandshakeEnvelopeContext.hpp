#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olvista/core/ClientLookupIdentity.hpp"
#include "olvista/messages/SessionHandshakePayloads.hpp"
#include "platform/crypto/RandomSource.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// What one side of a framed handshake needs to seal its hello or helloAck under the pairing's
// durable secret, and what the host learns when it opens a hello. The client names itself only
// by its lookup identifier, which only its paired host can map back to it.
//
// Shared by reference between a session's encoder, decoder and handshake; usable from any thread.
// The lock guards the recorded fields only, never a resolver call or the cipher.
class HandshakeEnvelopeContext {
public:
    // The paired client a lookup identifier belongs to, or nothing. Called from any thread.
    using ClientLookupResolver = std::function<std::optional<ClientLookupCredential>(std::string_view)>;

    // The client's context: its pairing secret and the host it expects.
    HandshakeEnvelopeContext(platform::SecureBytes durableSecret, std::string hostIdentifier,
                             platform::RandomSource& random = defaultRandom());
    // The host's context.
    explicit HandshakeEnvelopeContext(ClientLookupResolver clientLookupResolver,
                                      platform::RandomSource& random = defaultRandom());

    HandshakeEnvelopeContext(const HandshakeEnvelopeContext&) = delete;
    HandshakeEnvelopeContext& operator=(const HandshakeEnvelopeContext&) = delete;

    // The replacement payload (type byte 1 and the record JSON) of a hello or helloAck whose clear
    // payload is given. Throws FrameCodec::CodecError.
    std::vector<std::uint8_t> seal(const control_message::Hello& hello,
                                   std::span<const std::uint8_t> payload);
    std::vector<std::uint8_t> seal(const control_message::HelloAck& helloAck,
                                   std::span<const std::uint8_t> payload);

    // The hello inside a sealed hello record. A record the host cannot attribute or authenticate
    // gives a substitute hello that names the lookup identifier as its client and records nothing,
    // so an unknown client and a wrong secret look the same from outside.
    control_message::Hello openHello(std::span<const std::uint8_t> json);
    // The helloAck inside a sealed helloAck record; one that does not authenticate is
    // handshakeEnvelopeRejected.
    control_message::HelloAck openHelloAck(std::span<const std::uint8_t> json);

    // The client's shared secret when the hello just opened came from it and the resolver still
    // gives the same secret for its lookup identifier; otherwise nothing.
    std::optional<platform::SecureBytes> authenticatedCredential(std::string_view clientIdentifier) const;

    // What the context has recorded, for its owner's diagnostics and tests.
    std::optional<std::string> recordedClientIdentifier() const;
    std::optional<std::string> recordedClientLookupIdentifier() const;
    std::optional<std::vector<std::uint8_t>> recordedClientNonce() const;
    bool holdsDurableSecret() const;

    static platform::RandomSource& defaultRandom() noexcept;

private:
    std::vector<std::uint8_t> sealPlaintext(std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> plaintext,
                                            std::span<const std::uint8_t> associatedData);
    // What the acknowledgment's envelope key derives from, copied under the lock: the durable secret
    // and the client's nonce of the hello; an invalid envelope while either is missing.
    std::pair<platform::SecureBytes, std::vector<std::uint8_t>> durableSecretAndClientNonce() const;

    mutable std::mutex lock_;
    ClientLookupResolver clientLookupResolver_;
    std::optional<std::string> hostIdentifier_;
    std::optional<platform::SecureBytes> durableSecret_;
    std::optional<std::vector<std::uint8_t>> clientNonce_;
    std::optional<std::string> clientIdentifier_;
    std::optional<std::string> clientLookupIdentifier_;
    platform::RandomSource* random_;
};

}  // namespace olvista
