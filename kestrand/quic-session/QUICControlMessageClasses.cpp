/*
 * Sorts session control messages into the classes the header describes by looking at the control
 * kind and, for input events, at the event type. Only messages holding a ControlMessage
 * alternative can fall into any class; every predicate answers false for the other alternatives.
 */
#include "kestrand/quic-session/QUICControlMessageClasses.hpp"

#include <algorithm>

namespace kestrand {

namespace {

using olvista::ControlMessage;
using olvista::InputEvent;
using olvista::QUICControlMessage;

// Null when the message holds another alternative, which every predicate here treats as no match.
const ControlMessage* controlOf(const QUICControlMessage& message) {
    return std::get_if<ControlMessage>(&message.value);
}

// Whether a focus-context change carries application icons; its payload record may not be
// decodable by this build, in which case it is never bulky.
template <class Payload>
bool focusContextCarriesIcons(const Payload& payload) {
    // The requires check is decided at compile time, so a payload type without
    // applicationListUpdate compiles to the false branch only.
    if constexpr (requires { payload.applicationListUpdate; }) {
        if (!payload.applicationListUpdate) {
            return false;
        }
        // One application with icon data is enough to make the whole message bulky.
        for (const auto& application : payload.applicationListUpdate->applications) {
            if (application.iconPNGData) {
                return true;
            }
        }
        return false;
    } else {
        return false;
    }
}

}  // namespace

bool isReplaceableControlMessage(const QUICControlMessage& message) {
    return isMouseMoveControlMessage(message) || isKeepWarmControlMessage(message);
}

bool isInputControlMessage(const QUICControlMessage& message) {
    const auto* control = controlOf(message);
    if (control == nullptr) {
        return false;
    }
    // Transient cursor interactions and pulled-window input count as input alongside raw input
    // events.
    switch (control->kind()) {
        case ControlMessage::Kind::inputEvent:
        case ControlMessage::Kind::beginTransientCursorInteraction:
        case ControlMessage::Kind::endTransientCursorInteraction:
        case ControlMessage::Kind::pulledWindowInput:
            return true;
        default:
            return false;
    }
}

bool isBulkyControlMessage(const QUICControlMessage& message) {
    const auto* control = controlOf(message);
    if (control == nullptr) {
        return false;
    }
    switch (control->kind()) {
        case ControlMessage::Kind::pulledWindowCatalog:
        case ControlMessage::Kind::pulledWindowThumbnail:
            return true;
        // A focus-context change is bulky only when it carries icons; without them it stays
        // interactive work.
        case ControlMessage::Kind::focusContextChanged:
            return focusContextCarriesIcons(control->payload<ControlMessage::Kind::focusContextChanged>());
        default:
            return false;
    }
}

bool isClosingControlMessage(const QUICControlMessage& message) {
    const auto* control = controlOf(message);
    return control != nullptr && (control->kind() == ControlMessage::Kind::close ||
                                  control->kind() == ControlMessage::Kind::closeAck);
}

bool isClosingControl(const std::vector<QUICControlMessage>& messages) {
    // The empty check is needed because all_of holds on an empty list, and an empty batch is not
    // closing.
    return !messages.empty() && std::ranges::all_of(messages, isClosingControlMessage);
}

const InputEvent* controlInputEvent(const QUICControlMessage& message) {
    const auto* control = controlOf(message);
    if (control == nullptr || control->kind() != ControlMessage::Kind::inputEvent) {
        return nullptr;
    }
    // The pointer refers into the message and stays valid only while that message lives unchanged.
    return &control->payload<ControlMessage::Kind::inputEvent>();
}

bool isMouseMoveControlMessage(const QUICControlMessage& message) {
    const auto* event = controlInputEvent(message);
    return event != nullptr && event->type() == InputEvent::Type::mouseMove;
}

bool isKeepWarmControlMessage(const QUICControlMessage& message) {
    const auto* control = controlOf(message);
    return control != nullptr && control->kind() == ControlMessage::Kind::keepWarm;
}

}  // namespace kestrand
