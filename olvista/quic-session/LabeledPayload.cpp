/*
 * Sizes the output up front, then writes the label, one zero byte and each part behind its 32-bit
 * length.
 */
#include "olvista/quic-session/LabeledPayload.hpp"

#include <limits>
#include <stdexcept>

#include "olvista/core/ByteWriter.hpp"

namespace olvista {

std::vector<std::uint8_t> labeledPayload(std::string_view label,
                                         std::span<const std::span<const std::uint8_t>> parts) {
    // Label, separator, then 4 length bytes plus the bytes of each part: label "ab" with parts of
    // 3 and 0 bytes gives 3 + 7 + 4 = 14.
    std::size_t total = label.size() + 1;
    for (const auto& part : parts) {
        // Checked in the sizing pass, so the throw happens before anything is written.
        if (part.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("a labelled payload part must be shorter than 4 GiB");
        }
        total += 4 + part.size();
    }

    ByteWriter writer(total);
    writer.writeText(label);
    writer.writeU8(0x00);
    for (const auto& part : parts) {
        writer.writeU32(static_cast<std::uint32_t>(part.size()));
        writer.writeBytes(part);
    }
    return std::move(writer).take();
}

}  // namespace olvista
