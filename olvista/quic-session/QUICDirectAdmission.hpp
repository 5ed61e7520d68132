#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// The labelled values of direct admission: the client's handle and proof, the digests the host
// signs and the messages it authenticates, and the refusal encoding.
namespace QUICDirectAdmission {

// The most paired credentials a host examines for one request; bounds the cost of the lookup.
inline constexpr std::size_t maximumCredentialCount = 64;
inline constexpr std::size_t exporterByteCount = 32;
inline constexpr std::size_t maximumDiagnosticByteCount = 256;

// HMAC under the pairing secret of the handle label over the exporter: invalidRecord for an
// exporter that is not 32 bytes, QUICSessionAuthenticationError.invalidPairingSecret for a key
// that is not 32 bytes.
platform::SecureBytes clientHandle(std::span<const std::uint8_t> pairingSecret,
                                   std::span<const std::uint8_t> exporter);
std::vector<std::uint8_t> requestPayload(std::span<const std::uint8_t> transcriptHash);
platform::SecureBytes requestProof(std::span<const std::uint8_t> transcriptHash,
                                   std::span<const std::uint8_t> pairingSecret);
std::array<std::uint8_t, 32> answerDigest(std::span<const std::uint8_t> transcriptHash,
                                          QUICDirectAdmissionRecordKind recordKind,
                                          std::span<const std::uint8_t> signedFields);
// Throws what encodedTermination throws.
std::vector<std::uint8_t> refusalPayload(std::span<const std::uint8_t> transcriptHash,
                                         const Termination& termination);
std::vector<std::uint8_t> hostIdentityPayload(std::span<const std::uint8_t> digest);

// The refusal fields: TerminationValidationError unchanged for an invalid termination, then
// invalidRecord for code 0, since a refusal always carries a reason.
std::vector<std::uint8_t> encodedTermination(const Termination& termination);
// Reads refusal fields from the start of a body; every failure is invalidRecord.
Termination decodeTermination(ByteReader& in);

}  // namespace QUICDirectAdmission

}  // namespace olvista
