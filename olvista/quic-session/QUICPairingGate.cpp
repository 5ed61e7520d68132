/*
 * Builds and checks pairing-gate records, fixed-size frames carrying an HMAC-SHA256 proof keyed by
 * the invitation's bootstrap key. The proof covers a labelled payload of the invitation
 * identifier's text bytes and the exporter bytes, and the label differs for client and host
 * proofs, so a proof of one kind never verifies as the other. The frame is a 32-bit signature, a
 * zero byte, format version 1, the kind byte, a zero byte, the proof and eight zero padding bytes.
 * `record` computes a proof, `verify` recomputes and compares it, and `decode` and `encoded`
 * convert between frames and records.
 */
#include "olvista/quic-session/QUICPairingGate.hpp"

#include <algorithm>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/quic-session/LabeledPayload.hpp"
#include "platform/crypto/HmacSha256.hpp"

namespace olvista {
namespace {

using Code = QUICPairingGateError::Code;
constexpr std::uint8_t formatVersion = 1;
// Matches the single `writeU64(0)` in `encoded`, which writes eight zero bytes.
constexpr std::size_t paddingByteCount = 8;

[[noreturn]] void invalidRecord() {
    throw QUICPairingGateError(Code::invalidRecord);
}

// Any kind other than the client proof gets the host label.
std::string_view labelFor(QUICPairingGateRecordKind kind) noexcept {
    return kind == QUICPairingGateRecordKind::invitationClientProof
               ? ProtocolIdentifiers::Pairing::invitationClientProofLabel
               : ProtocolIdentifiers::Pairing::invitationHostProofLabel;
}

// An identifier must be non-empty and at most `maximumInvitationIdentifierByteCount` bytes long.
bool isValidIdentifierLength(std::string_view identifier) noexcept {
    return !identifier.empty() && identifier.size() <= QUICPairingGate::maximumInvitationIdentifierByteCount;
}

}  // namespace

QUICPairingGateRecord::QUICPairingGateRecord(QUICPairingGateRecordKind kind,
                                             std::span<const std::uint8_t> proof)
    : kind_(kind) {
    if (proof.size() != proofByteCount) {
        invalidRecord();
    }
    std::copy(proof.begin(), proof.end(), proof_.begin());
}

QUICPairingGateRecord QUICPairingGateRecord::decode(std::span<const std::uint8_t> bytes) {
    // The exact size is checked first, so the reads below stay within the span and trailing bytes
    // are refused.
    if (bytes.size() != byteCount) {
        invalidRecord();
    }
    ByteReader in(bytes, invalidRecord);
    if (in.readU32() != ProtocolIdentifiers::QUIC::pairingSignature || in.readU8() != 0 ||
        in.readU8() != formatVersion) {
        invalidRecord();
    }
    const std::uint8_t kind = in.readU8();
    // Only raw kinds 1 and 2 are accepted, and they are cast back to the enum below.
    if ((kind != 1 && kind != 2) || in.readU8() != 0) {
        invalidRecord();
    }
    const auto proof = in.readBytes(proofByteCount);
    const auto padding = in.readBytes(paddingByteCount);
    // Non-zero padding is refused, so each record has exactly one valid encoding.
    if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t byte) { return byte != 0; })) {
        invalidRecord();
    }
    return QUICPairingGateRecord(static_cast<QUICPairingGateRecordKind>(kind), proof);
}

std::array<std::uint8_t, QUICPairingGateRecord::byteCount> QUICPairingGateRecord::encoded() const {
    ByteWriter out(byteCount);
    out.writeU32(ProtocolIdentifiers::QUIC::pairingSignature);
    out.writeU8(0);
    out.writeU8(formatVersion);
    out.writeU8(static_cast<std::uint8_t>(kind_));
    out.writeU8(0);
    out.writeBytes(proof_);
    out.writeU64(0);
    std::array<std::uint8_t, byteCount> result{};
    std::copy(out.view().begin(), out.view().end(), result.begin());
    return result;
}

namespace QUICPairingGate {

std::vector<std::uint8_t> exporterContext(std::string_view invitationIdentifier) {
    if (!isValidIdentifierLength(invitationIdentifier)) {
        throw QUICPairingGateError(Code::invalidInvitation);
    }
    const auto bytes = textBytes(invitationIdentifier);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> proofPayload(QUICPairingGateRecordKind kind, std::string_view invitationIdentifier,
                                       std::span<const std::uint8_t> exporter) {
    // The exporter size is checked before the identifier: a wrong-size exporter gives
    // `invalidRecord`, a bad identifier `invalidInvitation`.
    if (exporter.size() != exporterByteCount) {
        invalidRecord();
    }
    const std::vector<std::uint8_t> context = exporterContext(invitationIdentifier);
    return labeledPayload(labelFor(kind), {context, exporter});
}

QUICPairingGateRecord record(QUICPairingGateRecordKind kind, std::string_view invitationIdentifier,
                             std::span<const std::uint8_t> bootstrapKey,
                             std::span<const std::uint8_t> exporter) {
    if (bootstrapKey.size() != bootstrapKeyByteCount) {
        throw QUICPairingGateError(Code::invalidInvitation);
    }
    const auto payload = proofPayload(kind, invitationIdentifier, exporter);
    // The proof is copied into the record and the local buffer is then zeroed, so no second copy
    // of it stays behind.
    auto proof = platform::HmacSha256::compute(bootstrapKey, payload);
    QUICPairingGateRecord result(kind, proof);
    std::fill(proof.begin(), proof.end(), std::uint8_t{0});
    return result;
}

bool verify(const QUICPairingGateRecord& record, QUICPairingGateRecordKind expectedKind,
            std::string_view invitationIdentifier, std::span<const std::uint8_t> bootstrapKey,
            std::span<const std::uint8_t> exporter) noexcept {
    // Kind and sizes are checked before any hashing, and the payload is built with `expectedKind`,
    // so a record of the other kind returns false.
    if (record.kind() != expectedKind || !isValidIdentifierLength(invitationIdentifier) ||
        exporter.size() != exporterByteCount || bootstrapKey.size() != bootstrapKeyByteCount) {
        return false;
    }
    // Anything thrown while building the payload or comparing is turned into false, keeping the
    // function noexcept.
    try {
        return platform::HmacSha256::verify(
            bootstrapKey, proofPayload(expectedKind, invitationIdentifier, exporter), record.proof());
    } catch (...) {
        return false;
    }
}

}  // namespace QUICPairingGate

}  // namespace olvista
