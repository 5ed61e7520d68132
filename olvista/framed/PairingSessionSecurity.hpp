#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/PairingCredential.hpp"
#include "olvista/framed/PairingInvitation.hpp"
#include "olvista/framed/PairingMessage.hpp"
#include "olvista/framed/PairingSessionDescriptor.hpp"
#include "olvista/framed/PairingSyncRecord.hpp"
#include "platform/crypto/RandomSource.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// Every value of a nearby pairing, as pure functions both sides run on the same inputs: the
// transcript of the two hellos, the host's proof over it, the channel key from the X25519 exchange
// salted with the bootstrap key, the six-digit code people compare, the confirmations, the sealed
// credential and sync record, and the receipt and completion MACs. Driving the exchange (waiting,
// time-outs, asking the user) is the caller's job.
//
// Keys are 32-byte byte strings; transcript hashes are 32 bytes. Checks answer false and never
// throw.
namespace PairingSessionSecurity {

using TranscriptHash = std::array<std::uint8_t, 32>;

// The client name as it enters the transcript: trimmed of white space at both ends, then cut to
// the whole user-perceived characters that fit in 80 UTF-8 bytes. May be empty.
std::string normalizedDeviceName(std::string_view name);

TranscriptHash transcriptHash(const PairingSessionDescriptor& descriptor, std::string_view clientName,
                              std::string_view clientIdentifier, std::span<const std::uint8_t> clientNonce,
                              std::span<const std::uint8_t> clientEphemeralPublicKey,
                              std::span<const std::uint8_t> hostNonce,
                              std::span<const std::uint8_t> hostEphemeralPublicKey);
TranscriptHash transcriptHash(const PairingInvitation& invitation, std::string_view clientName,
                              std::string_view clientIdentifier, std::span<const std::uint8_t> clientNonce,
                              std::span<const std::uint8_t> clientEphemeralPublicKey,
                              std::span<const std::uint8_t> hostNonce,
                              std::span<const std::uint8_t> hostEphemeralPublicKey);

// What the host signs with its identity key for the host hello.
std::vector<std::uint8_t> hostIdentityPayload(std::span<const std::uint8_t> transcriptHash);

// Throws platform::CryptoError (invalidKey) for a peer key that is not 32 bytes or has small order.
platform::SecureBytes channelKey(std::span<const std::uint8_t> privateKey,
                                 std::span<const std::uint8_t> peerPublicKey,
                                 std::span<const std::uint8_t> bootstrapKey,
                                 std::span<const std::uint8_t> transcriptHash);

// "ddd ddd".
std::string verificationCode(std::span<const std::uint8_t> channelKey,
                             std::span<const std::uint8_t> transcriptHash);

PairingConfirmation confirmation(bool matches, PairingConfirmationRole role,
                                 std::span<const std::uint8_t> channelKey,
                                 std::span<const std::uint8_t> transcriptHash);
// True when the confirmation comes from `expectedRole` and is authentic for its own flag; the flag
// itself is the peer's answer for the caller to read.
bool verify(const PairingConfirmation& confirmation, PairingConfirmationRole expectedRole,
            std::span<const std::uint8_t> channelKey, std::span<const std::uint8_t> transcriptHash) noexcept;

// Sealing draws a fresh 12-byte nonce from `random`. Throws EncodingError for a record JSON cannot
// hold.
PairingEncryptedCredential seal(const PairingCredential& credential, std::span<const std::uint8_t> channelKey,
                                std::span<const std::uint8_t> transcriptHash, platform::RandomSource& random);
PairingEncryptedCredential seal(const PairingCredential& credential, std::span<const std::uint8_t> channelKey,
                                std::span<const std::uint8_t> transcriptHash);
// Throws platform::CryptoError (invalidLength under 28 bytes, authenticationFailed for altered
// bytes or another channel) or DecodingError. The credential is not judged: apply isValid().
PairingCredential open(const PairingEncryptedCredential& credential, std::span<const std::uint8_t> channelKey,
                       std::span<const std::uint8_t> transcriptHash);

std::vector<std::uint8_t> sealPairingSync(const PairingSyncRecord& record,
                                          std::span<const std::uint8_t> channelKey,
                                          std::span<const std::uint8_t> transcriptHash,
                                          platform::RandomSource& random);
std::vector<std::uint8_t> sealPairingSync(const PairingSyncRecord& record,
                                          std::span<const std::uint8_t> channelKey,
                                          std::span<const std::uint8_t> transcriptHash);
// As open(); the record is not judged: apply isValid().
PairingSyncRecord openPairingSync(std::span<const std::uint8_t> sealed,
                                  std::span<const std::uint8_t> channelKey,
                                  std::span<const std::uint8_t> transcriptHash);

PairingCredentialReceipt credentialReceipt(const PairingCredential& credential,
                                           std::span<const std::uint8_t> channelKey,
                                           std::span<const std::uint8_t> transcriptHash);
bool verify(const PairingCredentialReceipt& receipt, const PairingCredential& credential,
            std::span<const std::uint8_t> channelKey, std::span<const std::uint8_t> transcriptHash) noexcept;

// Without a sealed sync record; a host that sends one sets sealedPairingSync afterwards.
PairingCredentialCompletion credentialCompletion(const PairingCredential& credential,
                                                 std::span<const std::uint8_t> channelKey,
                                                 std::span<const std::uint8_t> transcriptHash);
// Checks the authenticator only: the sealed sync record carries its own protection.
bool verify(const PairingCredentialCompletion& completion, const PairingCredential& credential,
            std::span<const std::uint8_t> channelKey, std::span<const std::uint8_t> transcriptHash) noexcept;

}  // namespace PairingSessionSecurity

}  // namespace olvista
