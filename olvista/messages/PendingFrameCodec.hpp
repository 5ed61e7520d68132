#pragma once

#include <cstdint>

namespace olvista {

// Stand-in until the framed record codec lands: only the record direction is needed here.
struct FrameCodec {
    enum class RecordDirection : std::uint8_t { clientToHost = 0, hostToClient = 1 };
};

}  // namespace olvista
