#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// The outer records of a sealed hello and helloAck. Only the fields a host needs to find the
// pairing and to bind the seal travel in the clear; everything else is inside "sealed".
namespace HandshakeEnvelope {

// What sealing adds to a payload: a 12-byte nonce and a 16-byte tag.
inline constexpr std::size_t sealedOverhead = 28;
// The largest plaintext and record JSON an envelope carries.
inline constexpr std::size_t maximumPlaintextLength = 262'144;
inline constexpr std::size_t maximumSealedLength = maximumPlaintextLength + sealedOverhead;
inline constexpr std::size_t nonceLength = 32;

struct SealedHello {
    std::vector<std::uint16_t> supportedVersions;
    std::string clientLookupIdentifier;
    std::vector<std::uint8_t> clientNonce;
    std::vector<std::uint8_t> sealed;

    // Throws FrameCodec::CodecError invalidHandshakeEnvelope for a broken rule: the versions a
    // valid offer, the lookup identifier 1 to 256 bytes, a 32-byte nonce, 28 to 262,172 sealed bytes.
    void validate() const;

    bool operator==(const SealedHello&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static SealedHello fromJson(const JsonObjectReader& in);
};

struct SealedHelloAck {
    std::uint16_t chosenVersion = 0;
    std::vector<std::uint8_t> hostNonce;
    std::vector<std::uint8_t> sealed;

    void validate() const;

    bool operator==(const SealedHelloAck&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static SealedHelloAck fromJson(const JsonObjectReader& in);
};

// HKDF-SHA256 of the durable secret, salted with the client nonce (hello) or with the client
// nonce followed by the host nonce (helloAck); 32 bytes.
platform::SecureBytes helloKey(std::span<const std::uint8_t> durableSecret,
                               std::span<const std::uint8_t> clientNonce);
platform::SecureBytes helloAckKey(std::span<const std::uint8_t> durableSecret,
                                  std::span<const std::uint8_t> clientNonce,
                                  std::span<const std::uint8_t> hostNonce);

// The associated data that binds the clear fields to the seal.
std::vector<std::uint8_t> helloAssociatedData(std::span<const std::uint16_t> supportedVersions,
                                              std::string_view clientLookupIdentifier,
                                              std::span<const std::uint8_t> clientNonce);
std::vector<std::uint8_t> helloAckAssociatedData(std::uint16_t chosenVersion,
                                                 std::span<const std::uint8_t> hostNonce);

}  // namespace HandshakeEnvelope
}  // namespace olvista
