#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "olvista/core/Error.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/RawValueNames.hpp"

namespace olvista {

// The payload records of `InputEvent`, declared at namespace scope so that the event's variant can
// hold them; use them through the nested names (`InputEvent::MouseMove`, ...).
namespace input_event {

// Any 32-bit value is kept, including bits without a name, so a newer peer's flags survive.
struct ModifierFlags {
    std::uint32_t rawValue = 0;

    static constexpr std::uint32_t shift = 0x1;
    static constexpr std::uint32_t control = 0x2;
    static constexpr std::uint32_t option = 0x4;
    static constexpr std::uint32_t command = 0x8;
    static constexpr std::uint32_t capsLock = 0x10;
    static constexpr std::uint32_t function = 0x20;

    constexpr bool contains(std::uint32_t flags) const noexcept { return (rawValue & flags) == flags; }
    bool operator==(const ModifierFlags&) const = default;
    // A bare number, the raw value.
    void toJson(JsonValueWriter& out) const { out.writeInteger(rawValue); }
    static ModifierFlags fromJson(const JsonValue& in) { return {in.readInteger<std::uint32_t>()}; }
};

enum class MouseButtonType : std::uint8_t { left, right, middle };

struct MouseMove {
    double x = 0;
    double y = 0;
    ModifierFlags modifiers;
    bool operator==(const MouseMove&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static MouseMove fromJson(const JsonObjectReader& in);
};

struct MouseButton {
    MouseButtonType button = MouseButtonType::left;
    bool pressed = false;
    double x = 0;
    double y = 0;
    ModifierFlags modifiers;
    bool dismissesContextMenu = false;
    std::optional<std::int64_t> clickCount;
    bool operator==(const MouseButton&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static MouseButton fromJson(const JsonObjectReader& in);
};

struct Scroll {
    enum class Phase : std::uint8_t {
        none,
        mayBegin,
        began,
        stationary,
        changed,
        ended,
        cancelled,
        momentumBegan,
        momentumChanged,
        momentumEnded,
        momentumCancelled,
    };
    static bool isTerminal(Phase phase) noexcept;
    static bool isMomentum(Phase phase) noexcept;

    double deltaX = 0;
    double deltaY = 0;
    double x = 0;
    double y = 0;
    ModifierFlags modifiers;
    Phase phase = Phase::none;
    bool isContinuous = false;
    std::optional<bool> isDirectionInvertedFromDevice;
    bool operator==(const Scroll&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static Scroll fromJson(const JsonObjectReader& in);
};

struct Magnify {
    enum class Phase : std::uint8_t { began, changed, ended, cancelled };
    static bool isTerminal(Phase phase) noexcept {
        return phase == Phase::ended || phase == Phase::cancelled;
    }

    double magnificationDelta = 0;
    double x = 0;
    double y = 0;
    ModifierFlags modifiers;
    Phase phase = Phase::began;
    bool operator==(const Magnify&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static Magnify fromJson(const JsonObjectReader& in);
};

struct Key {
    std::uint16_t keyCode = 0;
    bool pressed = false;
    ModifierFlags modifiers;
    std::optional<std::string> characters;
    bool operator==(const Key&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static Key fromJson(const JsonObjectReader& in);
};

enum class SystemAction : std::uint8_t {
    brightnessDown,
    brightnessUp,
    toggleAppearance,
    appSwitcher,
    apps,
    search,
    previousTrack,
    playPause,
    nextTrack,
    mute,
    volumeDown,
    volumeUp,
};

}  // namespace input_event

// One step of the client's input: a pointer move, a button, a scroll, a magnify step, a key or a
// named system action. Coordinates and deltas are points; no range is placed on them here (the
// input policy of the programs does that).
struct InputEvent {
    using ModifierFlags = input_event::ModifierFlags;
    using MouseButtonType = input_event::MouseButtonType;
    using MouseMove = input_event::MouseMove;
    using MouseButton = input_event::MouseButton;
    using Scroll = input_event::Scroll;
    using Magnify = input_event::Magnify;
    using Key = input_event::Key;
    using SystemAction = input_event::SystemAction;

    struct ScrollSplittingError : Error {
        enum class Code { invalidScroll, eventLimitExceeded };
        explicit ScrollSplittingError(Code code);
        Code code;
    };

    // The case order is the wire order of the "type" names.
    using Payload = std::variant<MouseMove, MouseButton, Scroll, Magnify, Key, SystemAction>;
    enum class Type : std::uint8_t { mouseMove, mouseButton, scroll, magnify, key, systemAction };

    Payload payload;

    InputEvent() = default;
    InputEvent(MouseMove event) : payload(std::move(event)) {}
    InputEvent(MouseButton event) : payload(std::move(event)) {}
    InputEvent(Scroll event) : payload(std::move(event)) {}
    InputEvent(Magnify event) : payload(std::move(event)) {}
    InputEvent(Key event) : payload(std::move(event)) {}
    InputEvent(SystemAction action) : payload(action) {}

    Type type() const noexcept { return static_cast<Type>(payload.index()); }

    template <typename T>
    const T* getIf() const noexcept {
        return std::get_if<T>(&payload);
    }

    // Whether the event ends a held input state (a release, or the end of a gesture).
    bool releasesInputState() const noexcept;
    // Pointer moves may be coalesced or dropped; every other event must arrive.
    bool requiresReliableDelivery() const noexcept { return type() != Type::mouseMove; }
    // A copy with `modifiers` replaced for pointer events; keys and system actions are unchanged.
    InputEvent applyingPointerModifiers(ModifierFlags modifiers) const;

    // Breaks scroll steps whose larger delta exceeds the maximum scroll magnitude into steps of at
    // most that size, keeping every other event and the order. Fails with `invalidScroll` for a
    // non-finite scroll and with `eventLimitExceeded` when more than `maximumEventCount` events
    // would be needed; nothing partial is returned.
    static std::vector<InputEvent> splittingScrollEvents(std::span<const InputEvent> events,
                                                         std::int64_t maximumEventCount);

    bool operator==(const InputEvent&) const = default;

    // {"type": case name, "data": payload}; a system action's data is its raw value text.
    void toJson(JsonObjectWriter& out) const;
    static InputEvent fromJson(const JsonObjectReader& in);
};

template <>
struct RawValueNames<InputEvent::Type> {
    static constexpr std::array<std::string_view, 6> names{"mouseMove", "mouseButton", "scroll",
                                                           "magnify",   "key",         "systemAction"};
};

template <>
struct RawValueNames<InputEvent::MouseButtonType> {
    static constexpr std::array<std::string_view, 3> names{"left", "right", "middle"};
};

template <>
struct RawValueNames<InputEvent::Scroll::Phase> {
    static constexpr std::array<std::string_view, 11> names{
        "none",      "mayBegin",      "began",           "stationary",    "changed",          "ended",
        "cancelled", "momentumBegan", "momentumChanged", "momentumEnded", "momentumCancelled"};
};

template <>
struct RawValueNames<InputEvent::Magnify::Phase> {
    static constexpr std::array<std::string_view, 4> names{"began", "changed", "ended", "cancelled"};
};

template <>
struct RawValueNames<InputEvent::SystemAction> {
    static constexpr std::array<std::string_view, 12> names{
        "brightnessDown", "brightnessUp", "toggleAppearance", "appSwitcher", "apps",       "search",
        "previousTrack",  "playPause",    "nextTrack",        "mute",        "volumeDown", "volumeUp"};
};

OLVISTA_CONTROL_MESSAGE_PAYLOAD(inputEvent, InputEvent);

}  // namespace olvista
