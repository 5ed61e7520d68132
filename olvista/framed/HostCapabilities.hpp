#pragma once

#include <vector>

#include "olvista/messages/SessionHandshakePayloads.hpp"
#include "olvista/messages/StreamConfiguration.hpp"

namespace olvista {

// What a host can serve. Its codecs are in its order of preference; no audio codecs means no
// audio is offered.
struct HostCapabilities {
    std::vector<control_message::DisplayInfo> displays;
    std::vector<control_message::VideoCodec> supportedCodecs;
    std::vector<SystemAudioCodec> supportedAudioCodecs;
    bool supportsClientAppSwitcher = false;

    bool operator==(const HostCapabilities&) const = default;
};

}  // namespace olvista
