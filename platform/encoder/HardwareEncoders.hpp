#pragma once

#include "platform/encoder/EncoderSession.hpp"

namespace platform {

// Whether this platform's encoder layer encodes `codec` in hardware, for choices made where no
// encoder session can be asked: the host service offers its codecs before the agent encodes
// anything. The layer runs libx264 and libx265, both on the processor (LibavEncoderSession), so it
// encodes neither in hardware; a hardware path added to the layer answers here too.
constexpr bool encodesInHardware(EncoderCodec /*codec*/) noexcept {
    return false;
}

}  // namespace platform
