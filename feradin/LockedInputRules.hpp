#pragma once

#include <optional>
#include <vector>

#include "olvista/messages/InputEvent.hpp"
#include "shared/LockedInputPolicy.hpp"

namespace feradin {

// Global bounds of the captured display, in points.
using DisplayBounds = kestrand::DisplayBounds;

// The locked input policy as the injector uses it: which events may reach the login screen.
// The agent plugs in the policy both programs share; tests plug in small doubles.
class LockedInputRules {
public:
    virtual ~LockedInputRules() = default;
    virtual std::optional<olvista::InputEvent> sanitizedEvent(
        const olvista::InputEvent& event, const std::optional<DisplayBounds>& bounds) const = 0;
    virtual bool allowsKey(const olvista::InputEvent::Key& key) const = 0;
    virtual bool isCommandA(const olvista::InputEvent::Key& key) const = 0;

    // The agent's own key rule on top of the policy: Command keys are never injected, and
    // Command+A becomes one press and release of the A key that the modifier transitions then
    // wrap in a Command press and release.
    std::vector<olvista::InputEvent::Key> injectionKeys(const olvista::InputEvent::Key& key) const;
};

// The input policy both programs share.
class LockedInputPolicyRules final : public LockedInputRules {
public:
    std::optional<olvista::InputEvent> sanitizedEvent(
        const olvista::InputEvent& event, const std::optional<DisplayBounds>& bounds) const override {
        return kestrand::LockedInputPolicy::sanitizedEvent(event, bounds);
    }
    bool allowsKey(const olvista::InputEvent::Key& key) const override {
        return kestrand::LockedInputPolicy::allowsKey(key);
    }
    bool isCommandA(const olvista::InputEvent::Key& key) const override {
        return kestrand::LockedInputPolicy::isCommandA(key);
    }
};

}  // namespace feradin
