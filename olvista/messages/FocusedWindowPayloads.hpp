#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/RawValueNames.hpp"

namespace olvista::control_message {

// One step of a gesture that drags the host's focused window; the position is normalised to the
// named display.
struct FocusedWindowMove {
    enum class Phase : std::uint8_t { began, changed, ended, cancelled };

    Phase phase = Phase::began;
    UUID gestureIdentifier;
    std::int32_t processIdentifier = 0;
    std::string displayIdentifier;
    double x = 0;
    double y = 0;

    // The display identifier rule, then a process identifier of at least 1 and a finite position
    // within -1...2 on both axes (`invalidFocusedWindowMove`).
    void validate() const;

    bool operator==(const FocusedWindowMove&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static FocusedWindowMove fromJson(const JsonObjectReader& in);
};

// One step of a gesture that drags a corner of the host's focused window. It has no cancelled
// phase, and its gesture is told apart only by corner and display.
struct FocusedWindowResize {
    enum class Phase : std::uint8_t { began, changed, ended };
    enum class Corner : std::uint8_t { topLeft, topRight, bottomLeft, bottomRight };

    static constexpr bool isLeft(Corner corner) noexcept {
        return corner == Corner::topLeft || corner == Corner::bottomLeft;
    }
    static constexpr bool isTop(Corner corner) noexcept {
        return corner == Corner::topLeft || corner == Corner::topRight;
    }
    static constexpr Corner opposite(Corner corner) noexcept {
        switch (corner) {
            case Corner::topLeft:
                return Corner::bottomRight;
            case Corner::topRight:
                return Corner::bottomLeft;
            case Corner::bottomLeft:
                return Corner::topRight;
            case Corner::bottomRight:
                break;
        }
        return Corner::topLeft;
    }

    Phase phase = Phase::began;
    Corner corner = Corner::topLeft;
    std::string displayIdentifier;
    double x = 0;
    double y = 0;

    // The display identifier rule, then a finite position within -1...2 on both axes
    // (`invalidFocusedWindowResize`).
    void validate() const;

    bool operator==(const FocusedWindowResize&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static FocusedWindowResize fromJson(const JsonObjectReader& in);
};

// Appends a step to a queue of unsent steps, letting it replace a waiting intermediate step of the
// same gesture so that only a gesture's newest position waits. First and final steps are never
// merged away.
void appendCoalescingChanges(std::vector<FocusedWindowMove>& steps, FocusedWindowMove step);
void appendCoalescingChanges(std::vector<FocusedWindowResize>& steps, FocusedWindowResize step);

}  // namespace olvista::control_message

namespace olvista {

template <>
struct RawValueNames<control_message::FocusedWindowMove::Phase> {
    static constexpr std::array<std::string_view, 4> names{"began", "changed", "ended", "cancelled"};
};
template <>
struct RawValueNames<control_message::FocusedWindowResize::Phase> {
    static constexpr std::array<std::string_view, 3> names{"began", "changed", "ended"};
};
template <>
struct RawValueNames<control_message::FocusedWindowResize::Corner> {
    static constexpr std::array<std::string_view, 4> names{"topLeft", "topRight", "bottomLeft",
                                                           "bottomRight"};
};

OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(moveFocusedWindow, control_message::FocusedWindowMove);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(resizeFocusedWindow, control_message::FocusedWindowResize);

}  // namespace olvista
