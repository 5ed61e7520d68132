// Reads arbitrary bytes as a session handshake message, as both ends do with what arrives on the
// interactive stream. Refusals may only be the codec's own errors or the shared validators'; any
// message that decodes must encode back to exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/core/ProtocolNegotiationError.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/quic-session/QUICHandshakeCodec.hpp"
#include "olvista/quic-session/QUICHandshakeError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    olvista::QUICHandshakeMessage message{olvista::QUICHandshakeMessage::ClientProof{}};
    try {
        message = olvista::QUICHandshakeCodec::decode(input);
    } catch (const olvista::QUICHandshakeError&) {
        return 0;
    } catch (const olvista::ProtocolNegotiationError&) {
        return 0;
    } catch (const olvista::ProtocolWireValidationError&) {
        return 0;
    }
    const auto again = olvista::QUICHandshakeCodec::encode(message);
    if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) {
        std::abort();
    }
    return 0;
}
