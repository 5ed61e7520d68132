#pragma once

#include <string>
#include <vector>

namespace olvista {

// Which optional features a framed session runs with, read from the selection the host made.
// Both sides read it the same way: the host from what it selects, the client from what it is told.
struct NegotiatedSessionFeatures {
    bool focusContext = false;
    bool hostAppearance = false;
    bool focusedInputContext = false;
    bool systemAudioPlaybackAvailability = false;
    bool clientAppSwitcher = false;
    bool compactControlEncoding = false;
    bool transientCursorInteractions = false;
    bool videoChunks = false;
    bool hostAppSwitcherTransition = false;
    bool clipboardTransfer = false;
    bool focusedWindowResizing = false;
    bool focusedWindowMoving = false;
    bool dragAndDrop = false;

    static NegotiatedSessionFeatures of(const std::vector<std::string>& selectedFeatures);
    bool operator==(const NegotiatedSessionFeatures&) const = default;
};

}  // namespace olvista
