// Reads arbitrary bytes as a probe proof from the other end. Only the probe's validation error may
// refuse it; without the ticket no input can verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "olvista/quic-session/QUICProbeProof.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> ticket(32, 0xAA);
    const std::vector<std::uint8_t> exporter(32, 0xBB);
    olvista::UUID identifier;
    identifier.bytes.fill(0x12);
    try {
        (void)olvista::QUICProbeProof::verify(std::span<const std::uint8_t>(data, size), identifier,
                                              olvista::QUICProbeProof::Role::client, ticket, exporter);
        std::abort();
    } catch (const olvista::QUICProbeValidationError&) {
    }
    return 0;
}
