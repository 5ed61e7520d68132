#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/FocusContextPayloads.hpp"
#include "olvista/messages/InputEvent.hpp"
#include "olvista/messages/PulledWindowPayloads.hpp"
#include "olvista/messages/RawValueNames.hpp"

namespace olvista::control_message {

// One input event aimed at one pulled window.
struct PulledWindowInput {
    std::string requestIdentifier;
    std::uint64_t generation = 0;
    std::uint32_t windowIdentifier = 0;
    InputEvent event;

    // The correlation rule, a non-zero window, then the event: points finite within ±32,768,
    // finite deltas, click counts of at least 1, key text of at most 65,536 bytes, only the six
    // defined modifier flags, and never a system action (`invalidInput`).
    void validate() const;

    bool operator==(const PulledWindowInput&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static PulledWindowInput fromJson(const JsonObjectReader& in);
};

// The host's pulled-window session: a new generation supersedes outstanding requests.
struct PulledWindowSessionState {
    enum class Availability : std::uint8_t { available, hostLocked, loginWindow, hostSleeping, unsupported };

    std::uint64_t generation = 0;
    PulledWindowMode mode = PulledWindowMode::display;
    Availability availability = Availability::available;
    std::optional<RemoteApplicationItem> externalFocusedApplication;
    std::optional<std::uint32_t> focusedWindowIdentifier;

    // A valid generation, the windows mode only while available, a non-zero focused window and a
    // valid external application item.
    void validate() const;

    bool operator==(const PulledWindowSessionState&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static PulledWindowSessionState fromJson(const JsonObjectReader& in);
};

}  // namespace olvista::control_message

namespace olvista {

template <>
struct RawValueNames<control_message::PulledWindowSessionState::Availability> {
    static constexpr std::array<std::string_view, 5> names{"available", "hostLocked", "loginWindow",
                                                           "hostSleeping", "unsupported"};
};

OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(pulledWindowInput, control_message::PulledWindowInput);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(pulledWindowSessionState,
                                          control_message::PulledWindowSessionState);

}  // namespace olvista
