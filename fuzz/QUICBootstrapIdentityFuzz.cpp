// Reads arbitrary bytes as a bootstrap identity's JSON. Only decoding and the identity's own rules
// may refuse it; whatever decodes must survive a round trip through JSON unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/quic-session/QUICBootstrapIdentity.hpp"
#include "olvista/quic-session/QUICHandshakeError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using olvista::QUICBootstrapIdentity;
    try {
        const auto identity =
            olvista::decodeJson<QUICBootstrapIdentity>(std::span<const std::uint8_t>(data, size));
        if (!(olvista::decodeJson<QUICBootstrapIdentity>(olvista::encodeJson(identity)) == identity)) {
            std::abort();
        }
    } catch (const olvista::DecodingError&) {
    } catch (const olvista::QUICHandshakeError&) {
    }
    return 0;
}
