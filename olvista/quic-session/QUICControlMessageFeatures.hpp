#pragma once

#include <string_view>

#include "olvista/messages/ControlMessageKind.hpp"

namespace olvista {

// What a QUIC session asks of an ordinary control message before it may travel as a control
// body, by kind. Handshake, probe and in-band transfer kinds never travel there: the QUIC
// handshake, probes and transfer streams replace them.
struct QUICControlKindRule {
    enum class Rule { refused, noFeature, needsFeature };

    Rule rule = Rule::refused;
    // The feature identifier for `needsFeature`; empty otherwise.
    std::string_view feature;

    bool operator==(const QUICControlKindRule&) const = default;
};

QUICControlKindRule quicControlKindRule(ControlMessageKind kind) noexcept;

}  // namespace olvista
