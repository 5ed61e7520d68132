#pragma once

#include <string>
#include <vector>

#include "olvista/messages/StreamConfiguration.hpp"

namespace olvista {

// What a client can receive, and the base of its feature offer.
struct ClientCapabilities {
    std::vector<control_message::VideoCodec> supportedDecoders;
    std::vector<SystemAudioCodec> supportedAudioDecoders;
    std::vector<std::string> supportedFeatures;

    // The raw value of each decoder, in list order.
    std::vector<std::string> decoderRawValues() const;
    std::vector<std::string> audioDecoderRawValues() const;

    bool operator==(const ClientCapabilities&) const = default;
};

}  // namespace olvista
