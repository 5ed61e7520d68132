// Reads arbitrary input as a sequence of length-prefixed fields: the reader must never read out of
// bounds, only throw its truncation error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "olvista/core/ByteReader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    olvista::ByteReader reader(std::span<const std::uint8_t>(data, size));
    try {
        while (!reader.atEnd()) {
            const auto length = reader.readU16();
            const auto field = reader.readBytes(length);
            if (!field.empty() && field[0] == 0xFF) {
                reader.readU64();
            }
        }
    } catch (const olvista::ByteReader::Truncated&) {
    }
    return 0;
}
