#pragma once

namespace olvista {

// The session audio codecs. (Stand-in until the session messages land; same shape.)
enum class SystemAudioCodec {
    linearPCMInt16,
};

}  // namespace olvista
