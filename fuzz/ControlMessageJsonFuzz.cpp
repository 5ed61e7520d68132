// Reads arbitrary bytes as the JSON of a control message, as a carrier does with a received body:
// decoding and the wire check may only refuse with their own errors, and whatever decodes must
// encode again and decode to an equal message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/ProtocolNegotiationError.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "olvista/messages/PulledWindowProtocolError.hpp"

namespace {

void checkWire(const olvista::ControlMessage& message, bool allowsHEVCWithAlpha) {
    try {
        message.validateForWire(allowsHEVCWithAlpha);
    } catch (const olvista::ControlMessageValidationError&) {
    } catch (const olvista::ProtocolWireValidationError&) {
    } catch (const olvista::ProtocolNegotiationError&) {
    } catch (const olvista::TerminationValidationError&) {
    } catch (const olvista::QUICProbeValidationError&) {
    } catch (const olvista::PulledWindowProtocolError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace olvista;
    std::optional<ControlMessage> message;
    try {
        message = decodeJson<ControlMessage>(std::span<const std::uint8_t>(data, size));
    } catch (const DecodingError&) {
        return 0;
    } catch (const ControlMessageValidationError&) {
        return 0;
    } catch (const ProtocolWireValidationError&) {
        return 0;
    } catch (const ProtocolNegotiationError&) {
        return 0;
    } catch (const TerminationValidationError&) {
        return 0;
    } catch (const QUICProbeValidationError&) {
        return 0;
    }
    checkWire(*message, false);
    checkWire(*message, true);
    const std::string text = encodeJson(*message);
    if (!(decodeJson<ControlMessage>(text) == *message)) {
        std::abort();
    }
    return 0;
}
