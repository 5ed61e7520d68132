/*
 * Builds and checks the fixed 339-byte probe proof. The proof holds a version, the sender's role,
 * the lane, the offer identifier, the nonce and a filler derived from the lane. It ends with an
 * HMAC-SHA256 keyed with the ticket over the label, the exporter and those first 307 bytes.
 * `verify` checks lengths and header fields first, then the code, then the filler. Every failure
 * it detects throws `invalidProof`, so the caller cannot tell which check failed.
 */
#include "olvista/quic-session/QUICProbeProof.hpp"

#include <algorithm>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "platform/crypto/HmacSha256.hpp"

namespace olvista::QUICProbeProof {
namespace {

constexpr std::uint8_t formatVersion = 1;
constexpr std::size_t fillerByteCount = 256;
constexpr std::size_t signedByteCount = byteCount - platform::HmacSha256::codeSize;  // 307

[[noreturn]] void invalidProof() {
    throw QUICProbeValidationError(QUICProbeValidationError::Code::invalidProof);
}

// A `Challenge` built by default has lane 0, so it is refused.
bool isValidLane(std::uint8_t lane) noexcept {
    return lane >= 1 && lane <= 3;
}

// The code covers the label, the exporter and the proof's first 307 bytes, simply concatenated:
// every piece has a fixed length, so no separators are needed.
std::vector<std::uint8_t> authenticatedInput(std::span<const std::uint8_t> exporter,
                                             std::span<const std::uint8_t> signedBytes) {
    ByteWriter out(ProtocolIdentifiers::QUIC::probeChallengeLabel.size() + exporter.size() +
                   signedBytes.size());
    out.writeText(ProtocolIdentifiers::QUIC::probeChallengeLabel);
    out.writeBytes(exporter);
    out.writeBytes(signedBytes);
    return std::move(out).take();
}

}  // namespace

std::vector<std::uint8_t> make(const UUID& identifier, Role role, const Challenge& challenge,
                               std::span<const std::uint8_t> ticket, std::span<const std::uint8_t> exporter) {
    if (!isValidLane(challenge.lane) || challenge.nonce.size() != nonceByteCount ||
        ticket.size() != ticketByteCount || exporter.size() != exporterByteCount) {
        invalidProof();
    }
    // The first 307 bytes are laid out as 3 single bytes, the 16-byte identifier, the 32-byte
    // nonce and the 256-byte filler. The 32-byte code follows them.
    ByteWriter out(byteCount);
    out.writeU8(formatVersion);
    out.writeU8(static_cast<std::uint8_t>(role));
    out.writeU8(challenge.lane);
    out.writeBytes(identifier.bytes);
    out.writeBytes(challenge.nonce);
    for (std::size_t index = 0; index < fillerByteCount; ++index) {
        // Each filler byte is the lane XORed with its position. For lane 2, position 5 holds 7,
        // and every position stays below 256, so nothing is lost to truncation.
        out.writeU8(static_cast<std::uint8_t>(challenge.lane ^ index));
    }
    // At this point `out.view()` holds exactly the 307 signed bytes.
    const auto code = platform::HmacSha256::compute(ticket, authenticatedInput(exporter, out.view()));
    out.writeBytes(code);
    return std::move(out).take();
}

Challenge verify(std::span<const std::uint8_t> proof, const UUID& identifier, Role role,
                 std::span<const std::uint8_t> ticket, std::span<const std::uint8_t> exporter) {
    if (proof.size() != byteCount || ticket.size() != ticketByteCount ||
        exporter.size() != exporterByteCount) {
        invalidProof();
    }
    // The length is already known to be 339, so the reads below cannot run short.
    ByteReader in(proof, invalidProof);
    const std::uint8_t version = in.readU8();
    const std::uint8_t proofRole = in.readU8();
    const std::uint8_t lane = in.readU8();
    // `role` is the role expected of the proof's sender, so a proof echoed back from this end's
    // own role fails here.
    if (version != formatVersion || proofRole != static_cast<std::uint8_t>(role) || !isValidLane(lane)) {
        invalidProof();
    }
    const auto identifierBytes = in.readBytes(UUID::byteCount);
    if (!std::equal(identifierBytes.begin(), identifierBytes.end(), identifier.bytes.begin())) {
        invalidProof();
    }
    const auto nonce = in.readBytes(nonceByteCount);
    const auto filler = in.readBytes(fillerByteCount);
    const auto code = in.readBytes(platform::HmacSha256::codeSize);
    // The code is checked over the proof's raw first 307 bytes, before the filler is checked.
    if (!platform::HmacSha256::verify(ticket, authenticatedInput(exporter, proof.first(signedByteCount)),
                                      code)) {
        invalidProof();
    }
    // The filler is rebuilt from the proof's own lane and must match byte for byte.
    for (std::size_t index = 0; index < fillerByteCount; ++index) {
        if (filler[index] != static_cast<std::uint8_t>(lane ^ index)) {
            invalidProof();
        }
    }
    return Challenge{lane, {nonce.begin(), nonce.end()}};
}

}  // namespace olvista::QUICProbeProof
