/*
 * Writes and reads a UUID as its raw bytes, with no length prefix or separator.
 */
#include "olvista/quic-session/UUIDByteCoding.hpp"

namespace olvista {

void appendUUID(ByteWriter& writer, const UUID& identifier) {
    writer.writeBytes(identifier.bytes);
}

UUID readUUID(ByteReader& reader) {
    return UUID::fromBytes(reader.readBytes(UUID::byteCount).first<UUID::byteCount>());
}

}  // namespace olvista
