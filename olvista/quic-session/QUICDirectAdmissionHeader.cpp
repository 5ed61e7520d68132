/*
 * Encodes and decodes the fixed 48-byte header that precedes each admission record's body. The
 * bytes are the signature, the version, the kind, a zero byte, the request identifier, the body
 * count and zero padding. Both the constructor and decode refuse an all-zero identifier and a body
 * count outside 1...1,024. A decoded header therefore has the same rules as one built directly.
 */
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"

#include <algorithm>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/quic-session/QUICDirectAdmissionError.hpp"
#include "olvista/quic-session/QUICHandshakeFieldRules.hpp"

namespace olvista {
namespace {

// The identifier takes whatever the fixed fields leave: 48 − (4 + 2 + 1 + 1 + 4 + 20) = 16 bytes.
constexpr std::size_t paddingByteCount = 20;

[[noreturn]] void invalidHeader() {
    throw QUICDirectAdmissionError(QUICDirectAdmissionError::Code::invalidHeader);
}

// Zero is refused, so every record has at least one body byte.
bool isValidBodyCount(std::size_t count) noexcept {
    return count >= 1 && count <= QUICDirectAdmissionHeader::maximumBodyByteCount;
}

}  // namespace

QUICDirectAdmissionHeader::QUICDirectAdmissionHeader(QUICDirectAdmissionRecordKind recordKind,
                                                     UUID requestIdentifier, std::size_t bodyByteCount)
    : recordKind_(recordKind), requestIdentifier_(requestIdentifier), bodyByteCount_(bodyByteCount) {
    if (QUICHandshakeFieldRules::isAllZero(requestIdentifier.bytes) || !isValidBodyCount(bodyByteCount)) {
        invalidHeader();
    }
}

QUICDirectAdmissionHeader QUICDirectAdmissionHeader::decode(std::span<const std::uint8_t> bytes) {
    // The exact size is checked first, so every later read stays within the header.
    if (bytes.size() != byteCount) {
        invalidHeader();
    }
    ByteReader in(bytes, invalidHeader);
    if (in.readU32() != ProtocolIdentifiers::QUIC::admissionSignature ||
        in.readU16() != ProtocolIdentifiers::QUIC::version) {
        invalidHeader();
    }
    const auto kind = quicDirectAdmissionRecordKind(in.readU8());
    // The byte after the kind must be zero.
    if (!kind || in.readU8() != 0) {
        invalidHeader();
    }
    const auto identifierBytes = in.readBytes(UUID::byteCount);
    const std::uint32_t bodyCount = in.readU32();
    // The padding, identifier and count are all read before any of them is judged, and any one
    // failing gives invalidHeader.
    if (!QUICHandshakeFieldRules::isAllZero(in.readBytes(paddingByteCount)) ||
        QUICHandshakeFieldRules::isAllZero(identifierBytes) || !isValidBodyCount(bodyCount)) {
        invalidHeader();
    }
    return QUICDirectAdmissionHeader(*kind, UUID::fromBytes(identifierBytes.first<UUID::byteCount>()),
                                     bodyCount);
}

std::array<std::uint8_t, QUICDirectAdmissionHeader::byteCount> QUICDirectAdmissionHeader::encoded() const {
    ByteWriter out(byteCount);
    out.writeU32(ProtocolIdentifiers::QUIC::admissionSignature);
    out.writeU16(ProtocolIdentifiers::QUIC::version);
    out.writeU8(static_cast<std::uint8_t>(recordKind_));
    out.writeU8(0);
    out.writeBytes(requestIdentifier_.bytes);
    // The count fits in 32 bits because the constructor bounds it to 1,024.
    out.writeU32(static_cast<std::uint32_t>(bodyByteCount_));
    for (std::size_t index = 0; index < paddingByteCount; ++index) {
        out.writeU8(0);
    }
    // The writer holds exactly 48 bytes here, and they are copied into the fixed-size result.
    std::array<std::uint8_t, byteCount> result{};
    std::copy(out.view().begin(), out.view().end(), result.begin());
    return result;
}

}  // namespace olvista
