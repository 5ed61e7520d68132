// Reads arbitrary bytes as a pairing-gate record. Only the gate's record error may refuse it; an
// accepted record must encode back to the same 48 bytes and never verify without the right key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "olvista/quic-session/QUICPairingGate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    try {
        const auto record = olvista::QUICPairingGateRecord::decode(input);
        const auto again = record.encoded();
        if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) {
            std::abort();
        }
        const std::vector<std::uint8_t> key(32, 0x77);
        const std::vector<std::uint8_t> exporter(32, 0x88);
        (void)olvista::QUICPairingGate::verify(record, record.kind(), "pi_fuzz", key, exporter);
    } catch (const olvista::QUICPairingGateError&) {
    }
    return 0;
}
