/*
 * Turns the host's list of selected feature names into per-feature flags through a fixed table
 * that pairs each flag member with its protocol name. Each flag is found by searching the list, so
 * order and duplicates do not matter, and names outside the table are ignored.
 */
#include "olvista/framed/NegotiatedSessionFeatures.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "olvista/core/ProtocolFeature.hpp"

namespace olvista {

namespace {

using Flag = bool NegotiatedSessionFeatures::*;
using N = NegotiatedSessionFeatures;

// Every flag the struct declares has one entry; a flag left out here would never be set and would
// always read false.
constexpr std::array<std::pair<Flag, std::string_view>, 13> flagsByFeature{{
    {&N::focusContext, ProtocolFeature::focusContext},
    {&N::hostAppearance, ProtocolFeature::hostAppearance},
    {&N::focusedInputContext, ProtocolFeature::focusedInputContext},
    {&N::systemAudioPlaybackAvailability, ProtocolFeature::systemAudioPlaybackAvailability},
    {&N::clientAppSwitcher, ProtocolFeature::clientAppSwitcher},
    {&N::compactControlEncoding, ProtocolFeature::compactControlEncoding},
    {&N::transientCursorInteractions, ProtocolFeature::transientCursorInteractions},
    {&N::videoChunks, ProtocolFeature::videoChunks},
    {&N::hostAppSwitcherTransition, ProtocolFeature::hostAppSwitcherTransition},
    {&N::clipboardTransfer, ProtocolFeature::clipboardTransfer},
    {&N::focusedWindowResizing, ProtocolFeature::focusedWindowResizing},
    {&N::focusedWindowMoving, ProtocolFeature::focusedWindowMoving},
    {&N::dragAndDrop, ProtocolFeature::dragAndDrop},
}};

}  // namespace

NegotiatedSessionFeatures NegotiatedSessionFeatures::of(const std::vector<std::string>& selectedFeatures) {
    NegotiatedSessionFeatures features;
    for (const auto& [flag, feature] : flagsByFeature) {
        // Example: a selection holding only the videoChunks name sets videoChunks and leaves the
        // other twelve false.
        features.*flag =
            std::find(selectedFeatures.begin(), selectedFeatures.end(), feature) != selectedFeatures.end();
    }
    return features;
}

}  // namespace olvista
