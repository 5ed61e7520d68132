// Reads arbitrary text as a termination record. Only the JSON layer's decoding error or the
// record's validation error may come out; whatever decodes must encode and decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/Termination.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace olvista;
    Termination termination;
    try {
        termination = decodeJson<Termination>(std::span<const std::uint8_t>(data, size));
    } catch (const DecodingError&) {
        return 0;
    } catch (const TerminationValidationError&) {
        return 0;
    }
    if (decodeJson<Termination>(encodeJson(termination)) != termination) {
        std::abort();
    }
    return 0;
}
