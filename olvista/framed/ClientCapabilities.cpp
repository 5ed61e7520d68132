/*
 * Turns the client's video and audio decoder lists into their raw wire strings, one per entry and
 * in list order. The handshake uses these strings both to validate codecs and to send them.
 */
#include "olvista/framed/ClientCapabilities.hpp"

namespace olvista {

std::vector<std::string> ClientCapabilities::decoderRawValues() const {
    std::vector<std::string> values;
    values.reserve(supportedDecoders.size());
    for (const auto decoder : supportedDecoders) {
        values.emplace_back(rawValue(decoder));
    }
    return values;
}

std::vector<std::string> ClientCapabilities::audioDecoderRawValues() const {
    std::vector<std::string> values;
    values.reserve(supportedAudioDecoders.size());
    for (const auto decoder : supportedAudioDecoders) {
        values.emplace_back(rawValue(decoder));
    }
    return values;
}

}  // namespace olvista
