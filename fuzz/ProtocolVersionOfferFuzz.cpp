// Reads arbitrary text as a "protovers" TXT value. Only the negotiation error may come out, and an
// accepted value must be exactly the text its offer is written as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "olvista/core/ProtocolVersion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace olvista;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint16_t> offer;
    try {
        offer = ProtocolVersionOffer::parseDiscoveryValue(text);
    } catch (const ProtocolNegotiationError&) {
        return 0;
    }
    if (ProtocolVersionOffer::discoveryValue(offer) != text) {
        std::abort();
    }
    return 0;
}
