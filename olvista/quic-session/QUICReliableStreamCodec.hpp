#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICReliableRecordHeader.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"

namespace olvista {

// Byte layouts and checks of the stream header and the record header.
namespace QUICReliableStreamCodec {

inline constexpr std::size_t streamHeaderByteCount = 48;
inline constexpr std::size_t recordHeaderByteCount = 24;
// On the wire the zero UUID stands for an absent identifier.
inline const UUID zeroIdentifier{};

std::array<std::uint8_t, streamHeaderByteCount> encode(const QUICStreamHeader& header);

// Takes exactly 48 bytes. Throws `QUICReliableStreamError`: `invalidStreamHeader` for a wrong
// length, signature, version, kind or opener byte; then the header rules' errors.
QUICStreamHeader decodeStreamHeader(std::span<const std::uint8_t> bytes);

std::array<std::uint8_t, recordHeaderByteCount> encode(const QUICReliableRecordHeader& header);

// Takes exactly 24 bytes. Throws `QUICReliableStreamError`: `invalidRecordHeader` for a wrong
// length, kind byte or non-zero reserved byte; then `invalidPayloadSize`,
// `invalidConfigurationEpoch`, `sequenceExhausted`.
QUICReliableRecordHeader decodeRecordHeader(std::span<const std::uint8_t> bytes);

// Which record kinds a stream kind carries. Throws `wrongChannel` for a kind the stream does not
// carry, `invalidPayloadSize` for a control payload above 1,024 bytes on a priority stream.
void validate(const QUICReliableRecordHeader& header, QUICStreamKind streamKind);

}  // namespace QUICReliableStreamCodec

}  // namespace olvista
