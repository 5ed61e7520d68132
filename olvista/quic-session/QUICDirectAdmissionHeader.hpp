#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "olvista/core/UUID.hpp"

namespace olvista {

// What a direct-admission request asks for.
enum class QUICDirectAdmissionKind : std::uint8_t {
    session = 1,
    identity = 2,
};

// The record kind byte of an admission header.
enum class QUICDirectAdmissionRecordKind : std::uint8_t {
    sessionRequest = 1,
    identityRequest = 2,
    grant = 3,
    identity = 4,
    refusal = 5,
};

constexpr std::optional<QUICDirectAdmissionRecordKind> quicDirectAdmissionRecordKind(
    std::uint8_t rawValue) noexcept {
    if (rawValue < 1 || rawValue > 5) {
        return std::nullopt;
    }
    return static_cast<QUICDirectAdmissionRecordKind>(rawValue);
}

// The 48-byte header of every admission record: "BQR1", version 1, the record kind, the request
// identifier and the body's length, padded with zeros. It fixes the body's length before any body
// byte is read.
class QUICDirectAdmissionHeader {
public:
    static constexpr std::size_t byteCount = 48;
    static constexpr std::size_t maximumBodyByteCount = 1'024;

    // invalidHeader for the all-zero identifier or a body count outside 1...1,024.
    QUICDirectAdmissionHeader(QUICDirectAdmissionRecordKind recordKind, UUID requestIdentifier,
                              std::size_t bodyByteCount);
    // Exactly 48 bytes; every failure is invalidHeader.
    static QUICDirectAdmissionHeader decode(std::span<const std::uint8_t> bytes);

    std::array<std::uint8_t, byteCount> encoded() const;

    QUICDirectAdmissionRecordKind recordKind() const noexcept { return recordKind_; }
    const UUID& requestIdentifier() const noexcept { return requestIdentifier_; }
    std::size_t bodyByteCount() const noexcept { return bodyByteCount_; }

    bool operator==(const QUICDirectAdmissionHeader&) const = default;

private:
    QUICDirectAdmissionRecordKind recordKind_;
    UUID requestIdentifier_;
    std::size_t bodyByteCount_;
};

}  // namespace olvista
