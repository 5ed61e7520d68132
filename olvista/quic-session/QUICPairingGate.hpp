#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "olvista/core/Error.hpp"

namespace olvista {

struct QUICPairingGateError : Error {
    enum class Code {
        invalidRecord,
        invalidInvitation,
    };

    explicit QUICPairingGateError(Code code)
        : Error(code == Code::invalidRecord ? "QUIC pairing gate: invalidRecord"
                                            : "QUIC pairing gate: invalidInvitation"),
          code(code) {}
    bool operator==(const QUICPairingGateError& other) const noexcept { return code == other.code; }

    Code code;
};

enum class QUICPairingGateRecordKind : std::uint8_t {
    invitationClientProof = 1,
    invitationHostProof = 2,
};

// One side's proof that it holds the pairing invitation, as the 48-byte BQP1 record.
class QUICPairingGateRecord {
public:
    static constexpr std::size_t byteCount = 48;
    static constexpr std::size_t proofByteCount = 32;

    // invalidRecord unless the proof is 32 bytes.
    QUICPairingGateRecord(QUICPairingGateRecordKind kind, std::span<const std::uint8_t> proof);
    // Exactly 48 bytes; every failure is invalidRecord.
    static QUICPairingGateRecord decode(std::span<const std::uint8_t> bytes);

    std::array<std::uint8_t, byteCount> encoded() const;

    QUICPairingGateRecordKind kind() const noexcept { return kind_; }
    const std::array<std::uint8_t, proofByteCount>& proof() const noexcept { return proof_; }

    bool operator==(const QUICPairingGateRecord&) const = default;

private:
    QUICPairingGateRecordKind kind_;
    std::array<std::uint8_t, proofByteCount> proof_{};
};

// The gate at which both ends of a connection prove they hold the same pairing invitation. Each
// proof is keyed with the invitation's bootstrap key and bound to this connection's TLS exporter,
// so a proof seen on one connection is worthless on another.
namespace QUICPairingGate {

inline constexpr std::size_t maximumInvitationIdentifierByteCount = 128;
inline constexpr std::size_t bootstrapKeyByteCount = 32;
inline constexpr std::size_t exporterByteCount = 32;

// The invitation identifier's UTF-8 bytes; invalidInvitation for 0 or more than 128 bytes.
std::vector<std::uint8_t> exporterContext(std::string_view invitationIdentifier);
// invalidRecord for an exporter that is not 32 bytes (checked first), then the context's error.
std::vector<std::uint8_t> proofPayload(QUICPairingGateRecordKind kind, std::string_view invitationIdentifier,
                                       std::span<const std::uint8_t> exporter);
// invalidInvitation for a key that is not 32 bytes, then the payload's errors.
QUICPairingGateRecord record(QUICPairingGateRecordKind kind, std::string_view invitationIdentifier,
                             std::span<const std::uint8_t> bootstrapKey,
                             std::span<const std::uint8_t> exporter);
// False for any problem, malformed input included; the caller is not told which.
bool verify(const QUICPairingGateRecord& record, QUICPairingGateRecordKind expectedKind,
            std::string_view invitationIdentifier, std::span<const std::uint8_t> bootstrapKey,
            std::span<const std::uint8_t> exporter) noexcept;

}  // namespace QUICPairingGate

}  // namespace olvista
