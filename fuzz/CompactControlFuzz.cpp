// Reads arbitrary bytes as a compact control body: decoding may only refuse with its coding error,
// and a body that decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/messages/CompactControlCoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using olvista::CompactControlCoding;
    const std::span<const std::uint8_t> body(data, size);
    try {
        const auto message = CompactControlCoding::decode(body);
        const auto encoded = CompactControlCoding::encode(message);
        if (!encoded || !std::equal(encoded->begin(), encoded->end(), body.begin(), body.end())) {
            std::abort();
        }
        message.validateForWire(false);
    } catch (const CompactControlCoding::CodingError&) {
    }
    return 0;
}
