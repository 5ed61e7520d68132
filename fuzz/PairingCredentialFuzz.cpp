// Reads arbitrary bytes as a pairing credential's JSON and checks it, as the host does with the
// credentials in its configuration. Decoding may only refuse with its decoding error; whatever
// decodes must validate without throwing and survive a round trip through JSON unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/core/PairingCredential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using olvista::PairingCredential;
    PairingCredential credential;
    try {
        credential = olvista::decodeJson<PairingCredential>(std::span<const std::uint8_t>(data, size));
    } catch (const olvista::DecodingError&) {
        return 0;
    }
    const bool valid = credential.isValid();
    const auto text = olvista::encodeJson(credential);
    const auto again = olvista::decodeJson<PairingCredential>(text);
    if (!(again == credential) || again.isValid() != valid) {
        std::abort();
    }
    return 0;
}
