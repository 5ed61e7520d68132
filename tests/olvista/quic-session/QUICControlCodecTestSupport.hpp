#pragma once

// Codecs over chosen feature selections, and a way to run one codec call and see which error, if
// any, it threw.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QUICHandshakeTestSupport.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/quic-session/QUICControlCodec.hpp"
#include "olvista/quic-session/QUICControlError.hpp"

namespace olvista::testing {

using ControlBytes = std::vector<std::uint8_t>;

// The features named and everything they depend on, so the selection is always well formed.
inline std::vector<std::string> closedSelection(const std::vector<std::string>& features) {
    std::vector<std::string> selection = features;
    for (const std::string& feature : features) {
        for (std::string& dependency : ProtocolFeature::requiredFeatures(feature)) {
            selection.push_back(std::move(dependency));
        }
    }
    if (std::find(selection.begin(), selection.end(), "pulled-windows") != selection.end()) {
        selection.emplace_back("quic-video-datagrams");
    }
    selection = ProtocolFeature::canonicalized(selection);
    selection.erase(std::unique(selection.begin(), selection.end()), selection.end());
    return selection;
}

inline QUICControlCodec controlCodec(
    const std::vector<std::string>& features,
    control_message::VideoCodec codec = control_message::VideoCodec::hevc,
    std::optional<SystemAudioCodec> audio = SystemAudioCodec::linearPCMInt16) {
    quictest::HostHelloFields fields;
    fields.features = closedSelection(features);
    fields.codec = codec;
    fields.audio = audio;
    return QUICControlCodec(fields.make());
}

inline QUICControlCodec everythingCodec() {
    return controlCodec(ProtocolFeature::all());
}

// What a codec call gave: bytes or a message, a control error, or another error's text.
template <typename T>
using ControlOutcome = std::variant<T, QUICControlError, std::string>;

template <typename Call>
auto runControl(Call&& call) -> ControlOutcome<decltype(call())> {
    try {
        return call();
    } catch (const QUICControlError& error) {
        return error;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

template <typename T>
void expectControlError(const ControlOutcome<T>& outcome, const QUICControlError& expected) {
    if (const auto* error = std::get_if<QUICControlError>(&outcome)) {
        EXPECT_EQ(*error, expected) << "got " << error->what();
    } else if (const auto* other = std::get_if<std::string>(&outcome)) {
        ADD_FAILURE() << "expected a control error, got: " << *other;
    } else {
        ADD_FAILURE() << "succeeded, expected a control error";
    }
}

inline QUICControlError controlError(QUICControlError::Code code) {
    return QUICControlError(code);
}

// A stream configuration that passes the wire check for its codec.
inline control_message::StreamConfig streamConfiguration(control_message::VideoCodec codec) {
    control_message::StreamConfig config;
    config.codec = codec;
    config.width = 1920;
    config.height = 1080;
    config.framesPerSecond = 60;
    config.parameterSets = {{0x67, 0x42}, {0x68, 0xCE}};
    config.displayIdentifier = "main";
    if (codec == control_message::VideoCodec::hevcWithAlpha) {
        config.formatDescriptionData = std::vector<std::uint8_t>{1, 2, 3};
    }
    return config;
}

// A message with the given prelude fields and `bodyLength` zero bytes of body.
inline ControlBytes rawControlMessage(std::uint8_t kind, std::size_t bodyLength) {
    ControlBytes bytes{'B', 'Q', 'C', '1', kind, 0, 0, 0};
    bytes.resize(bytes.size() + bodyLength, 0);
    return bytes;
}

}  // namespace olvista::testing
