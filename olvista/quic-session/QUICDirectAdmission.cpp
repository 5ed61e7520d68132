/*
 * Builds the byte strings direct admission authenticates and signs, and encodes and decodes
 * refusal fields. The client handle and request proof are authentication codes under the pairing
 * secret over labelled payloads. answerDigest is a SHA-256 over the grant label, the transcript
 * hash, the record kind byte and the signed fields. A refusal's authenticated message embeds its
 * encoded termination, so the decoder must accept exactly what the encoder writes.
 */
#include "olvista/quic-session/QUICDirectAdmission.hpp"

#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/UTF8.hpp"
#include "olvista/quic-session/LabeledPayload.hpp"
#include "olvista/quic-session/QUICDirectAdmissionError.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"
#include "platform/crypto/Sha256.hpp"

namespace olvista::QUICDirectAdmission {
namespace {

namespace Labels = ProtocolIdentifiers::QUIC;

// Flag bits for the optional refusal fields. Their union, 3, is the largest flags byte that
// decodeTermination accepts.
constexpr std::uint8_t delayPresent = 1;
constexpr std::uint8_t diagnosticPresent = 2;

[[noreturn]] void invalidRecord() {
    throw QUICDirectAdmissionError(QUICDirectAdmissionError::Code::invalidRecord);
}

}  // namespace

platform::SecureBytes clientHandle(std::span<const std::uint8_t> pairingSecret,
                                   std::span<const std::uint8_t> exporter) {
    // The exporter length is checked before authenticationCode runs, so a bad exporter reports
    // invalidRecord before any pairing-secret error.
    if (exporter.size() != exporterByteCount) {
        invalidRecord();
    }
    return QUICSessionAuthentication::authenticationCode(
        labeledPayload(Labels::admissionClientHandleLabel, {exporter}), pairingSecret);
}

std::vector<std::uint8_t> requestPayload(std::span<const std::uint8_t> transcriptHash) {
    return labeledPayload(Labels::admissionRequestLabel, {transcriptHash});
}

platform::SecureBytes requestProof(std::span<const std::uint8_t> transcriptHash,
                                   std::span<const std::uint8_t> pairingSecret) {
    return QUICSessionAuthentication::authenticationCode(requestPayload(transcriptHash), pairingSecret);
}

std::array<std::uint8_t, 32> answerDigest(std::span<const std::uint8_t> transcriptHash,
                                          QUICDirectAdmissionRecordKind recordKind,
                                          std::span<const std::uint8_t> signedFields) {
    // The kind byte is part of the digest, so the same fields under grant (3) and identity (4)
    // produce different digests.
    const std::array<std::uint8_t, 1> kind{static_cast<std::uint8_t>(recordKind)};
    return platform::Sha256::hash(
        labeledPayload(Labels::admissionGrantLabel, {transcriptHash, kind, signedFields}));
}

std::vector<std::uint8_t> refusalPayload(std::span<const std::uint8_t> transcriptHash,
                                         const Termination& termination) {
    // The message is built from the encoded fields rather than from the Termination itself. The
    // client therefore re-encodes what it decoded to rebuild the message the host authenticated.
    const std::vector<std::uint8_t> fields = encodedTermination(termination);
    return labeledPayload(Labels::admissionRefusalLabel, {transcriptHash, fields});
}

std::vector<std::uint8_t> hostIdentityPayload(std::span<const std::uint8_t> digest) {
    return labeledPayload(Labels::admissionHostIdentityProofLabel, {digest});
}

std::vector<std::uint8_t> encodedTermination(const Termination& termination) {
    termination.validate();
    // Runs after validate, so an invalid termination reports its validation error before the
    // code-0 check.
    if (termination.code == TerminationCode::normal) {
        invalidRecord();
    }
    std::uint8_t flags = 0;
    if (termination.retryDelayMilliseconds) {
        flags |= delayPresent;
    }
    if (termination.diagnostic) {
        flags |= diagnosticPresent;
    }
    // Layout: code u16, disposition u8, flags u8, an optional u32 delay, then an optional u16
    // length and text. For example, a delay with no diagnostic gives 4 + 4 = 8 bytes and flags 1.
    ByteWriter out(8);
    out.writeU16(termination.code.rawValue);
    out.writeU8(termination.retryDisposition.rawValue);
    out.writeU8(flags);
    if (termination.retryDelayMilliseconds) {
        out.writeU32(*termination.retryDelayMilliseconds);
    }
    if (termination.diagnostic) {
        out.writeU16(static_cast<std::uint16_t>(termination.diagnostic->size()));
        out.writeText(*termination.diagnostic);
    }
    return std::move(out).take();
}

Termination decodeTermination(ByteReader& in) {
    Termination termination;
    termination.code = TerminationCode{in.readU16()};
    termination.retryDisposition = RetryDisposition{in.readU8()};
    const std::uint8_t flags = in.readU8();
    // Rejects any unknown bit. For example, flags 4 fails, while 3 reads both the delay and the
    // diagnostic.
    if (flags > (delayPresent | diagnosticPresent)) {
        invalidRecord();
    }
    if (flags & delayPresent) {
        termination.retryDelayMilliseconds = in.readU32();
    }
    if (flags & diagnosticPresent) {
        const std::size_t length = in.readU16();
        // The length is checked before any bytes are read, so at most 256 diagnostic bytes are
        // ever taken.
        if (length > maximumDiagnosticByteCount) {
            invalidRecord();
        }
        const auto bytes = in.readBytes(length);
        std::string diagnostic(bytes.begin(), bytes.end());
        if (!UTF8::isValid(diagnostic)) {
            invalidRecord();
        }
        termination.diagnostic = std::move(diagnostic);
    }
    // Maps validation failures to invalidRecord, so every decode failure reports that one code.
    try {
        termination.validate();
    } catch (const TerminationValidationError&) {
        invalidRecord();
    }
    if (termination.code == TerminationCode::normal) {
        invalidRecord();
    }
    return termination;
}

}  // namespace olvista::QUICDirectAdmission
