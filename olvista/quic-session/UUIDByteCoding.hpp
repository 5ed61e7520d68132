#pragma once

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/UUID.hpp"

namespace olvista {

// A UUID on the wire is its 16 bytes in the order of its text form. Shared by the stream headers
// and the admission records.
void appendUUID(ByteWriter& writer, const UUID& identifier);

// Reads 16 bytes as a UUID; a short input goes to the reader's truncation handler.
UUID readUUID(ByteReader& reader);

}  // namespace olvista
