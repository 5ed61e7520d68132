#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "feradin/HostModifierTransitionState.hpp"
#include "feradin/HostMouseClickState.hpp"
#include "feradin/KeyMapping.hpp"
#include "feradin/LockedInputRules.hpp"
#include "feradin/SerialQueue.hpp"
#include "feradin/TextKeyLayoutCache.hpp"
#include "olvista/messages/InputEvent.hpp"
#include "platform/events/EventPoster.hpp"

namespace feradin {

// Turns the client's input events into synthetic events for the login screen. It filters each
// event once more with the input policy, queues at most 64 on its own serial queue and there
// keeps what a real keyboard and mouse would hold: keys and modifiers down, the left button,
// click counting, scroll remainders and the scroll gesture in progress.
class LockedInputInjector {
public:
    using InputEvent = olvista::InputEvent;

    static constexpr std::int64_t maximumPendingEventCount = 64;
    // Written into the source user-data field of every posted event: the agent's own events.
    static constexpr std::int64_t ownEventMarker = 0x427269766F6E;
    static constexpr const char* queueLabel = "com.quendal.Brivon.locked-input.injector";

    enum class ActiveScrollPhase : std::uint8_t { direct, momentum };

    // `uptimeSeconds` reads the system uptime used for click counting.
    LockedInputInjector(std::unique_ptr<SerialQueue> queue, platform::EventPoster& poster,
                        const LockedInputRules& rules, std::shared_ptr<TextKeyLayoutCache> layoutCache,
                        std::function<double()> uptimeSeconds);
    ~LockedInputInjector();
    LockedInputInjector(const LockedInputInjector&) = delete;
    LockedInputInjector& operator=(const LockedInputInjector&) = delete;

    // Callable from any thread.
    void submit(const InputEvent& event, const std::optional<DisplayBounds>& displayBounds);
    void resetInputState();

private:
    void inject(const InputEvent& event);
    void injectMouseMove(const InputEvent::MouseMove& move);
    void injectMouseButton(const InputEvent::MouseButton& button);
    void injectScroll(const InputEvent::Scroll& scroll);
    void injectKey(const InputEvent::Key& key);
    void postKey(const InputEvent::Key& key, bool includesCharacters);
    void postKeyCode(std::uint16_t virtualKeyCode, const InputEvent::Key& key,
                     const std::optional<std::string>& characters);
    void releaseHeldKeys();
    void endActiveScroll();
    void releaseAllInput();
    void performEmergencyRelease();
    void finishAndPost(platform::SyntheticEvent event, InputEvent::ModifierFlags modifiers);
    void markAndPost(platform::SyntheticEvent event);

    platform::EventPoster& poster_;
    const LockedInputRules& rules_;
    std::shared_ptr<TextKeyLayoutCache> textKeyLayoutCache_;
    std::function<double()> uptimeSeconds_;

    std::mutex admissionLock_;
    std::int64_t pendingEventCount_ = 0;
    bool emergencyReleaseScheduled_ = false;

    // Touched only on the queue.
    HostModifierTransitionState modifierTransitionState_;
    KeyMapping::KeyboardEventState keyboardEventState_;
    std::set<std::uint16_t> heldVirtualKeyCodes_;
    bool leftMouseButtonHeld_ = false;
    HostMouseClickState leftClickState_;
    double lastMouseX_ = 0;
    double lastMouseY_ = 0;
    double scrollRemainderX_ = 0;
    double scrollRemainderY_ = 0;
    std::optional<ActiveScrollPhase> activeScrollPhase_;
    double lastScrollX_ = 0;
    double lastScrollY_ = 0;
    InputEvent::ModifierFlags lastScrollModifiers_;
    bool lastScrollIsContinuous_ = true;

    // Declared last so that it is destroyed first: its pending work still uses the state above.
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace feradin
