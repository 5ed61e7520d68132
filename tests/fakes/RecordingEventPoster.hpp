/*
 * Collects every synthetic event posted, in order, and reports a double-click interval of 0.5 by
 * default that tests may change. take hands over the recorded events and starts a fresh list. A
 * PrintTo overload lets the test framework print an event field by field when an expectation
 * fails.
 */
#pragma once

#include <ostream>
#include <vector>

#include "platform/events/EventPoster.hpp"

namespace platform {

// Keeps every posted event, in order, for tests to compare.
// Readable test failures.
inline void PrintTo(const SyntheticEvent& e, std::ostream* out) {
    *out << "{type " << static_cast<int>(e.type) << " at (" << e.x << ", " << e.y << ") click "
         << e.clickState << " flags 0x" << std::hex << e.flags << std::dec << " vk " << e.virtualKeyCode
         << (e.keyDown ? " down" : " up") << " text units " << e.unicodeString.size() << " wheel " << e.wheel1
         << "/" << e.wheel2 << " fixed " << e.fixedPtDeltaAxis1 << "/" << e.fixedPtDeltaAxis2
         << " continuous " << e.isContinuous << " phases " << e.scrollPhase << "/" << e.momentumPhase
         << " marker " << e.sourceUserData << "}";
}

class RecordingEventPoster final : public EventPoster {
public:
    void post(const SyntheticEvent& event) override { events.push_back(event); }
    double doubleClickInterval() const override { return interval; }

    std::vector<SyntheticEvent> take() {
        auto out = std::move(events);
        // A moved-from vector is valid but unspecified, so clear is needed to make sure the next
        // recording starts empty.
        events.clear();
        return out;
    }

    std::vector<SyntheticEvent> events;
    double interval = 0.5;
};

}  // namespace platform
