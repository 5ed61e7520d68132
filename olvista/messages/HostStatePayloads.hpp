#pragma once

#include <cstdint>
#include <optional>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/RawValueNames.hpp"

namespace olvista::control_message {

// The host's session state: which flags hold (`flags`) among those the sender reports at all
// (`reported`). An unreported flag is unknown, not false. Every 32-bit value is kept, so flags a
// newer peer adds survive a round trip.
struct HostSessionState {
    struct Flags {
        std::uint32_t rawValue = 0;

        static constexpr std::uint32_t displayHidden = 0x01;
        static constexpr std::uint32_t locksHostOnDisconnect = 0x02;
        static constexpr std::uint32_t displayHiddenNotAllowed = 0x04;
        static constexpr std::uint32_t displayHiddenUnavailable = 0x08;
        static constexpr std::uint32_t appearanceSyncChangedOnHost = 0x10;
        static constexpr std::uint32_t appearanceSyncUnavailable = 0x20;
        static constexpr std::uint32_t appearanceChangesRequireSetup = 0x40;

        constexpr bool contains(std::uint32_t flag) const noexcept { return (rawValue & flag) == flag; }
        bool operator==(const Flags&) const = default;

        void toJson(JsonValueWriter& out) const { out.writeInteger(rawValue); }
        static Flags fromJson(const JsonValue& in) { return {in.readInteger<std::uint32_t>()}; }
    };

    enum class DisplayHiddenRefusal : std::uint8_t { notAllowed, unavailable };
    enum class AppearanceSyncPause : std::uint8_t { changedOnHost, unavailable };

    // `reported` always includes `flags`.
    HostSessionState(Flags flags, Flags reported);
    // Refusal and pause are always reported, so their absence reads as "none" rather than unknown.
    HostSessionState(std::optional<bool> isDisplayHidden = std::nullopt,
                     std::optional<DisplayHiddenRefusal> displayHiddenRefusal = std::nullopt,
                     std::optional<bool> locksHostOnDisconnect = std::nullopt,
                     std::optional<AppearanceSyncPause> appearanceSyncPause = std::nullopt,
                     std::optional<bool> appearanceChangesRequireSetup = std::nullopt);

    Flags flags() const noexcept { return flags_; }
    Flags reported() const noexcept { return reported_; }

    std::optional<bool> isDisplayHidden() const noexcept { return reportedFlag(Flags::displayHidden); }
    std::optional<bool> locksHostOnDisconnect() const noexcept {
        return reportedFlag(Flags::locksHostOnDisconnect);
    }
    std::optional<bool> appearanceChangesRequireSetup() const noexcept {
        return reportedFlag(Flags::appearanceChangesRequireSetup);
    }
    // With both refusal flags set, "not allowed" wins.
    std::optional<DisplayHiddenRefusal> displayHiddenRefusal() const noexcept;
    // With both pause flags set, "unavailable" wins.
    std::optional<AppearanceSyncPause> appearanceSyncPause() const noexcept;

    bool operator==(const HostSessionState&) const = default;

    void toJson(JsonObjectWriter& out) const;
    static HostSessionState fromJson(const JsonObjectReader& in);

private:
    std::optional<bool> reportedFlag(std::uint32_t flag) const noexcept;

    Flags flags_;
    Flags reported_;
};

enum class ColorScheme : std::uint8_t { light, dark };

struct HostAppearance {
    using ColorScheme = control_message::ColorScheme;

    // Colour components as the host reports them; no range is enforced.
    struct AccentColor {
        double red = 0;
        double green = 0;
        double blue = 0;
        double opacity = 0;
        bool operator==(const AccentColor&) const = default;
        void toJson(JsonObjectWriter& out) const;
        static AccentColor fromJson(const JsonObjectReader& in);
    };

    ColorScheme colorScheme = ColorScheme::light;
    std::optional<AccentColor> accentColor;
    bool supportsAppearanceToggle = false;

    bool operator==(const HostAppearance&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static HostAppearance fromJson(const JsonObjectReader& in);
};

// The client's appearance-sync setting.
struct AppearanceSync {
    bool isEnabled = false;
    ColorScheme colorScheme = ColorScheme::light;

    bool operator==(const AppearanceSync&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static AppearanceSync fromJson(const JsonObjectReader& in);
};

enum class CursorControlOwner : std::uint8_t { host, client };

struct CursorPosition {
    using ControlOwner = CursorControlOwner;

    double x = 0;
    double y = 0;
    std::optional<ControlOwner> controlOwner;

    bool operator==(const CursorPosition&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static CursorPosition fromJson(const JsonObjectReader& in);
};

// A cursor interaction the client begins and later ends by its identifier; `restorePosition` is
// where the cursor goes back to when it ends.
struct TransientCursorInteraction {
    UUID identifier;
    CursorPosition restorePosition;

    bool operator==(const TransientCursorInteraction&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static TransientCursorInteraction fromJson(const JsonObjectReader& in);
};

// A rectangle in coordinates normalised to a display (0 to 1 spans it). The record holds any
// values; records that place one on a display apply `isValid`.
struct NormalizedRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // Finite, non-negative size, and reaching at most one unit beyond the unit square on each side.
    bool isValid() const noexcept;

    bool operator==(const NormalizedRect&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static NormalizedRect fromJson(const JsonObjectReader& in);
};

struct FocusedInputContext {
    using NormalizedRect = control_message::NormalizedRect;

    std::optional<bool> isEditable;
    bool isSecure = false;
    std::optional<NormalizedRect> focusRect;

    bool operator==(const FocusedInputContext&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static FocusedInputContext fromJson(const JsonObjectReader& in);
};

// The host's report on the current scroll.
enum class ScrollStall : std::uint8_t { moving, stalled, edge };

// Where the host's system audio plays.
enum class SystemAudioRouting : std::uint8_t {
    macAndClientSynchronized,
    macAndClient,
    clientOnly,
    stopStreaming
};

struct ApplicationActivationRequest {
    UUID applicationIdentifier;

    bool operator==(const ApplicationActivationRequest&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ApplicationActivationRequest fromJson(const JsonObjectReader& in);
};

}  // namespace olvista::control_message

namespace olvista {

template <>
struct RawValueNames<control_message::HostSessionState::DisplayHiddenRefusal> {
    static constexpr std::array<std::string_view, 2> names{"notAllowed", "unavailable"};
};
template <>
struct RawValueNames<control_message::HostSessionState::AppearanceSyncPause> {
    static constexpr std::array<std::string_view, 2> names{"changedOnHost", "unavailable"};
};
template <>
struct RawValueNames<control_message::ColorScheme> {
    static constexpr std::array<std::string_view, 2> names{"light", "dark"};
};
template <>
struct RawValueNames<control_message::CursorControlOwner> {
    static constexpr std::array<std::string_view, 2> names{"host", "client"};
};
template <>
struct RawValueNames<control_message::ScrollStall> {
    static constexpr std::array<std::string_view, 3> names{"moving", "stalled", "edge"};
};
template <>
struct RawValueNames<control_message::SystemAudioRouting> {
    static constexpr std::array<std::string_view, 4> names{"macAndClientSynchronized", "macAndClient",
                                                           "clientOnly", "stopStreaming"};
};

OLVISTA_CONTROL_MESSAGE_PAYLOAD(activateApplication, control_message::ApplicationActivationRequest);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(hostAppearanceChanged, control_message::HostAppearance);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(hostSessionStateChanged, control_message::HostSessionState);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(focusedInputContextChanged, control_message::FocusedInputContext);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(cursorPosition, control_message::CursorPosition);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(setAppearanceSync, control_message::AppearanceSync);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(beginTransientCursorInteraction, control_message::TransientCursorInteraction);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(setSystemAudioRouting, control_message::SystemAudioRouting);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(scrollStateChanged, control_message::ScrollStall);

}  // namespace olvista
