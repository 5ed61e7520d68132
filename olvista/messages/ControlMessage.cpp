/*
 * Builds one JSON decoder and one validator per message kind at compile time by expanding the kind
 * indices, and uses them as lookup tables. fromJson reads "type", maps it to a kind and calls that
 * kind's decoder. validateForWire calls the validator for the message's own kind. toJson writes
 * the payload under "data" unless the kind has none, then the kind name under "type".
 */
#include "olvista/messages/ControlMessage.hpp"

#include <array>
#include <string>

#include "olvista/core/ProtocolFeature.hpp"

namespace olvista {
namespace {

using Kind = ControlMessageKind;

template <std::size_t I>
ControlMessage decodeKind(const JsonObjectReader& in) {
    constexpr auto kind = static_cast<Kind>(I);
    using Payload = ControlMessagePayloadOf<kind>;
    // A payload-less kind ignores any "data" member.
    if constexpr (!controlMessageKindHasPayload<kind>) {
        return ControlMessage::make<kind>();
    } else {
        // Kinds that carry a payload need "data", read as that kind's payload type.
        return ControlMessage::make<kind>(in.required<Payload>("data"));
    }
}

template <std::size_t I>
void validateKind(const ControlMessage& message, bool allowsHEVCWithAlpha) {
    constexpr auto kind = static_cast<Kind>(I);
    using Traits = ControlMessagePayloadTraits<kind>;
    // Kinds whose traits have no validate of this shape pass unchecked.
    if constexpr (requires { Traits::validate(message.payload<kind>(), allowsHEVCWithAlpha); }) {
        Traits::validate(message.payload<kind>(), allowsHEVCWithAlpha);
    }
}

using Decoder = ControlMessage (*)(const JsonObjectReader&);
using Validator = void (*)(const ControlMessage&, bool);

template <std::size_t... I>
constexpr std::array<Decoder, controlMessageKindCount> makeDecoders(std::index_sequence<I...>) {
    return {&decodeKind<I>...};
}

template <std::size_t... I>
constexpr std::array<Validator, controlMessageKindCount> makeValidators(std::index_sequence<I...>) {
    return {&validateKind<I>...};
}

constexpr auto decoders = makeDecoders(std::make_index_sequence<controlMessageKindCount>{});
constexpr auto validators = makeValidators(std::make_index_sequence<controlMessageKindCount>{});

}  // namespace

void ControlMessage::validateForWire(bool allowsHEVCWithAlpha) const {
    validators[indexOf(kind_)](*this, allowsHEVCWithAlpha);
}

std::vector<std::string_view> ControlMessage::requiredPulledWindowFeatures() const {
    switch (kind_) {
        case Kind::pulledWindowRequest:
            if (std::holds_alternative<PulledWindowRequest::Action::SetVisibility>(
                    payload<Kind::pulledWindowRequest>().action.value)) {
                return {ProtocolFeature::pulledWindows, ProtocolFeature::pulledWindowVisibility};
            }
            return {ProtocolFeature::pulledWindows};
        case Kind::pulledWindowResult:
        case Kind::pulledWindowCatalog:
        case Kind::pulledWindowThumbnail:
        case Kind::pulledWindowState:
        case Kind::pulledWindowInput:
        case Kind::pulledWindowSessionState:
            return {ProtocolFeature::pulledWindows};
        default:
            return {};
    }
}

void ControlMessage::toJson(JsonObjectWriter& out) const {
    std::visit(
        [&](const auto& payload) {
            using Payload = std::decay_t<decltype(payload)>;
            if constexpr (!std::is_same_v<Payload, NoPayload>) {
                out.write("data", payload);
            }
        },
        payload_);
    // The kind name is written after the payload.
    out.member("type").writeString(rawValue(kind_));
}

ControlMessage ControlMessage::fromJson(const JsonObjectReader& in) {
    const JsonValue type = in.requiredValue("type");
    const auto kind = controlMessageKindFromRawValue(type.readStringView());
    if (!kind) {
        type.fail(DecodingError::Code::dataCorrupted, "unknown control message type");
    }
    // The kind's decoder reads "data" from the same object.
    return decoders[indexOf(*kind)](in);
}

}  // namespace olvista
