/*
 * Tests host-state payloads. It covers how HostSessionState packs optional values into its flags
 * and reported bit sets and reads them back through its accessors. It checks the JSON forms of
 * HostSessionState, CursorPosition, FocusedInputContext and the host enumerations. It also checks
 * the bounds NormalizedRect::isValid accepts. Expected bit values come from the test cases
 * themselves.
 */
#include <gtest/gtest.h>

#include <limits>

#include "olvista/messages/HostStatePayloads.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

using namespace olvista::testing;
using namespace olvista::control_message;
using Refusal = HostSessionState::DisplayHiddenRefusal;
using Pause = HostSessionState::AppearanceSyncPause;

// "Display shown" keeps flags at 0 but raises reported from 0x3C to 0x3D, so a present false is
// told apart from an absent value. Building from raw sets unites flags into reported: 0x01 | 0x02
// gives 0x03.
TEST(HostSessionState, BuiltFromItsParts) {
    struct Case {
        const char* name;
        HostSessionState state;
        std::uint32_t flags;
        std::uint32_t reported;
    };
    const Case cases[] = {
        {"everything absent", HostSessionState(), 0x00, 0x3C},
        {"display shown", HostSessionState(false), 0x00, 0x3D},
        {"everything given", HostSessionState(true, Refusal::unavailable, true, Pause::changedOnHost, true),
         0x5B, 0x7F},
        {"refused, not allowed", HostSessionState(std::nullopt, Refusal::notAllowed), 0x04, 0x3C},
        {"paused, unavailable", HostSessionState(std::nullopt, std::nullopt, false, Pause::unavailable), 0x20,
         0x3E},
        {"reported united with flags", HostSessionState({0x01}, {0x02}), 0x01, 0x03},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(testCase.state.flags().rawValue, testCase.flags);
        EXPECT_EQ(testCase.state.reported().rawValue, testCase.reported);
    }
    const HostSessionState shown(false);
    EXPECT_EQ(shown.isDisplayHidden(), false);
    EXPECT_EQ(shown.locksHostOnDisconnect(), std::nullopt);
    // Decimal 61 is 0x3D, the reported value of the "display shown" case.
    EXPECT_EQ(encodeJson(shown), R"({"flags":0,"reported":61})");
    const HostSessionState absent;
    EXPECT_EQ(absent.isDisplayHidden(), std::nullopt);
    EXPECT_EQ(absent.appearanceChangesRequireSetup(), std::nullopt);
    EXPECT_EQ(absent.displayHiddenRefusal(), std::nullopt);
    EXPECT_EQ(absent.appearanceSyncPause(), std::nullopt);
}

TEST(HostSessionState, DerivedProperties) {
    EXPECT_EQ(HostSessionState({0x0C}, {0}).displayHiddenRefusal(), Refusal::notAllowed);
    EXPECT_EQ(HostSessionState({0x08}, {0}).displayHiddenRefusal(), Refusal::unavailable);
    EXPECT_EQ(HostSessionState({0x30}, {0}).appearanceSyncPause(), Pause::unavailable);
    EXPECT_EQ(HostSessionState({0x10}, {0}).appearanceSyncPause(), Pause::changedOnHost);
    // Bit 0x80 is read by none of the accessors shown, yet it survives a JSON round trip.
    const HostSessionState unnamed({0x80}, {0x80});
    EXPECT_EQ(decodeJson<HostSessionState>(encodeJson(unnamed)), unnamed);
    EXPECT_EQ(unnamed.isDisplayHidden(), std::nullopt);
    EXPECT_EQ(unnamed.displayHiddenRefusal(), std::nullopt);
    EXPECT_EQ(unnamed.appearanceSyncPause(), std::nullopt);
}

TEST(HostSessionState, JsonForm) {
    // With reported missing, it takes the flags value, 1. That makes isDisplayHidden present and
    // true.
    const auto onlyFlags = decodeJson<HostSessionState>(std::string_view(R"({"flags":1})"));
    EXPECT_EQ(onlyFlags.reported().rawValue, 1u);
    EXPECT_EQ(onlyFlags.isDisplayHidden(), true);
    EXPECT_EQ(onlyFlags.locksHostOnDisconnect(), std::nullopt);
    const auto empty = decodeJson<HostSessionState>(std::string_view("{}"));
    EXPECT_EQ(empty.flags().rawValue, 0u);
    EXPECT_EQ(empty.reported().rawValue, 0u);
    // Refused inputs: a negative value, 4294967296 (one past the 32-bit range), a fraction and a
    // string.
    for (const char* text :
         {R"({"flags":-1})", R"({"flags":4294967296})", R"({"flags":1.5})", R"({"reported":"1"})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeJson<HostSessionState>(std::string_view(text)), DecodingError);
    }
}

TEST(CursorPosition, JsonForm) {
    EXPECT_EQ(decodeJson<CursorPosition>(std::string_view(R"({"x":1,"y":2})")),
              (CursorPosition{1, 2, std::nullopt}));
    EXPECT_EQ(
        decodeJson<CursorPosition>(std::string_view(R"({"x":1,"y":2,"controlOwner":"client"})")).controlOwner,
        CursorControlOwner::client);
    // Enumeration strings are case-sensitive, so "Host" does not decode.
    expectError(DecodingError::Code::dataCorrupted, [] {
        decodeJson<CursorPosition>(std::string_view(R"({"x":1,"y":2,"controlOwner":"Host"})"));
    });
}

TEST(FocusedInputContext, OptionalMembersAreLeftOut) {
    const auto context = decodeJson<FocusedInputContext>(std::string_view(R"({"isSecure":true})"));
    EXPECT_EQ(context.isEditable, std::nullopt);
    EXPECT_EQ(context.focusRect, std::nullopt);
    EXPECT_EQ(encodeJson(context), R"({"isSecure":true})");
    // The focus rect has width -3, which isValid rejects below, yet it round-trips, so decoding
    // does not check the rect.
    const FocusedInputContext withRect{
        .isEditable = true, .isSecure = false, .focusRect = NormalizedRect{0, 0, -3, 1}};
    EXPECT_EQ(decodeJson<FocusedInputContext>(encodeJson(withRect)), withRect);
}

// From the cases: x and y must be at least -1, x+width and y+height at most 2 (0.5+1.5 passes,
// 0.5+1.6 fails), sizes must be non-negative and all values finite. A zero rect is valid.
TEST(NormalizedRect, Validity) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        NormalizedRect rect;
        bool valid;
    };
    const Case cases[] = {
        {{-1, 0, 3, 1}, true},        {{-1.0001, 0, 1, 1}, false}, {{0.5, 0, 1.5, 1}, true},
        {{0.5, 0, 1.6, 1}, false},    {{0, -1, 1, 3}, true},       {{0, 0.5, 1, 1.6}, false},
        {{0, 0, -3, 1}, false},       {{0, 0, 1, -0.1}, false},    {{nan, 0, 1, 1}, false},
        {{0, 0, infinity, 1}, false}, {{0, 0, 0, 0}, true},
    };
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        // The cases have no names, so the index identifies which case failed.
        SCOPED_TRACE(index);
        const auto& testCase = cases[index];
        EXPECT_EQ(testCase.rect.isValid(), testCase.valid);
    }
}

TEST(HostStateEnumerations, BareStrings) {
    EXPECT_EQ(encodeJson(SystemAudioRouting::macAndClient), R"("macAndClient")");
    EXPECT_EQ(decodeJson<SystemAudioRouting>(std::string_view(R"("stopStreaming")")),
              SystemAudioRouting::stopStreaming);
    // These enumerations are bare strings on the wire; an object form is refused with
    // typeMismatch.
    expectError(DecodingError::Code::typeMismatch,
                [] { decodeJson<SystemAudioRouting>(std::string_view(R"({"macAndClient":{}})")); });
    EXPECT_EQ(decodeJson<ScrollStall>(std::string_view(R"("stalled")")), ScrollStall::stalled);
    const HostAppearance appearance{.colorScheme = ColorScheme::dark, .supportsAppearanceToggle = true};
    EXPECT_EQ(encodeJson(appearance), R"({"colorScheme":"dark","supportsAppearanceToggle":true})");
    EXPECT_EQ(decodeJson<HostAppearance>(encodeJson(appearance)), appearance);
}

}  // namespace
}  // namespace olvista
