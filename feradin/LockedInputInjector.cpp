#include "feradin/LockedInputInjector.hpp"

#include <limits>

#include "feradin/CharacterKeyMapping.hpp"
#include "feradin/ModifierFlagsBridge.hpp"

namespace feradin {

namespace {

using Event = platform::SyntheticEvent;
using Flags = olvista::InputEvent::ModifierFlags;
using Phase = olvista::InputEvent::Scroll::Phase;

std::int32_t truncatedToInt32(double value) {
    // The policy bounds scroll deltas to 200, so only a carried remainder adds to that.
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

bool postsWithoutMovement(Phase phase) {
    return phase != Phase::none && phase != Phase::changed && phase != Phase::momentumChanged;
}

void setScrollFields(Event& event, bool isContinuous, Phase phase) {
    event.scrollUnit = isContinuous ? Event::ScrollUnit::pixel : Event::ScrollUnit::line;
    event.isContinuous = isContinuous ? 1 : 0;
    const auto [scrollPhase, momentumPhase] = ModifierFlagsBridge::scrollPhases(phase);
    event.scrollPhase = scrollPhase;
    event.momentumPhase = momentumPhase;
}

}  // namespace

LockedInputInjector::LockedInputInjector(std::unique_ptr<SerialQueue> queue, platform::EventPoster& poster,
                                         const LockedInputRules& rules,
                                         std::shared_ptr<TextKeyLayoutCache> layoutCache,
                                         std::function<double()> uptimeSeconds)
    : poster_(poster),
      rules_(rules),
      textKeyLayoutCache_(layoutCache ? std::move(layoutCache) : std::make_shared<TextKeyLayoutCache>()),
      uptimeSeconds_(std::move(uptimeSeconds)),
      queue_(std::move(queue)) {}

LockedInputInjector::~LockedInputInjector() {
    queue_.reset();
}

void LockedInputInjector::submit(const InputEvent& event, const std::optional<DisplayBounds>& displayBounds) {
    auto sanitized = rules_.sanitizedEvent(event, displayBounds);
    if (!sanitized)
        return;

    bool scheduleEmergencyRelease = false;
    {
        const std::scoped_lock guard(admissionLock_);
        if (pendingEventCount_ < maximumPendingEventCount) {
            ++pendingEventCount_;
        } else {
            if (!sanitized->releasesInputState() || emergencyReleaseScheduled_)
                return;
            emergencyReleaseScheduled_ = true;
            scheduleEmergencyRelease = true;
        }
    }
    if (scheduleEmergencyRelease) {
        queue_->async([this] { performEmergencyRelease(); });
        return;
    }
    queue_->async([this, event = std::move(*sanitized)] {
        inject(event);
        const std::scoped_lock guard(admissionLock_);
        --pendingEventCount_;
    });
}

void LockedInputInjector::resetInputState() {
    queue_->async([this] { releaseAllInput(); });
}

void LockedInputInjector::performEmergencyRelease() {
    releaseAllInput();
    const std::scoped_lock guard(admissionLock_);
    emergencyReleaseScheduled_ = false;
}

void LockedInputInjector::inject(const InputEvent& event) {
    if (const auto* move = event.getIf<InputEvent::MouseMove>()) {
        injectMouseMove(*move);
    } else if (const auto* button = event.getIf<InputEvent::MouseButton>()) {
        injectMouseButton(*button);
    } else if (const auto* scroll = event.getIf<InputEvent::Scroll>()) {
        injectScroll(*scroll);
    } else if (const auto* key = event.getIf<InputEvent::Key>()) {
        injectKey(*key);
    }
    // Magnify and system actions never pass the policy.
}

void LockedInputInjector::markAndPost(Event event) {
    event.sourceUserData = ownEventMarker;
    poster_.post(event);
}

void LockedInputInjector::finishAndPost(Event event, Flags modifiers) {
    event.flags = ModifierFlagsBridge::eventFlags(modifierTransitionState_.effectiveModifiers(modifiers));
    markAndPost(std::move(event));
}

void LockedInputInjector::injectMouseMove(const InputEvent::MouseMove& move) {
    lastMouseX_ = move.x;
    lastMouseY_ = move.y;
    Event event;
    event.type = leftMouseButtonHeld_ ? Event::Type::leftMouseDragged : Event::Type::mouseMoved;
    event.x = move.x;
    event.y = move.y;
    if (leftMouseButtonHeld_)
        event.clickState = leftClickState_.count;
    finishAndPost(std::move(event), move.modifiers);
}

void LockedInputInjector::injectMouseButton(const InputEvent::MouseButton& button) {
    lastMouseX_ = button.x;
    lastMouseY_ = button.y;
    if (button.pressed) {
        leftClickState_.registerPress(button.x, button.y, uptimeSeconds_(), poster_.doubleClickInterval(),
                                      button.clickCount);
    }
    leftMouseButtonHeld_ = button.pressed;
    Event event;
    event.type = button.pressed ? Event::Type::leftMouseDown : Event::Type::leftMouseUp;
    event.x = button.x;
    event.y = button.y;
    event.clickState = leftClickState_.count;
    finishAndPost(std::move(event), button.modifiers);
}

void LockedInputInjector::injectScroll(const InputEvent::Scroll& scroll) {
    const Phase phase = scroll.phase;
    if (phase == Phase::mayBegin || phase == Phase::began || phase == Phase::momentumBegan ||
        scroll.isContinuous != lastScrollIsContinuous_) {
        scrollRemainderX_ = 0;
        scrollRemainderY_ = 0;
    }
    const double sumX = scroll.deltaX + scrollRemainderX_;
    const double sumY = scroll.deltaY + scrollRemainderY_;
    const std::int32_t ix = truncatedToInt32(sumX);
    const std::int32_t iy = truncatedToInt32(sumY);
    scrollRemainderX_ = sumX - ix;
    scrollRemainderY_ = sumY - iy;

    lastScrollX_ = scroll.x;
    lastScrollY_ = scroll.y;
    lastScrollModifiers_ = scroll.modifiers;
    lastScrollIsContinuous_ = scroll.isContinuous;

    switch (phase) {
        case Phase::none:
            break;
        case Phase::mayBegin:
        case Phase::began:
        case Phase::stationary:
        case Phase::changed:
            activeScrollPhase_ = ActiveScrollPhase::direct;
            break;
        case Phase::momentumBegan:
        case Phase::momentumChanged:
            activeScrollPhase_ = ActiveScrollPhase::momentum;
            break;
        case Phase::ended:
        case Phase::cancelled:
        case Phase::momentumEnded:
        case Phase::momentumCancelled:
            activeScrollPhase_.reset();
            break;
    }
    if (InputEvent::Scroll::isTerminal(phase)) {
        scrollRemainderX_ = 0;
        scrollRemainderY_ = 0;
    }

    const bool rawDeltasZero = scroll.deltaX == 0 && scroll.deltaY == 0;
    if (ix == 0 && iy == 0 && (scroll.isContinuous || rawDeltasZero) && !postsWithoutMovement(phase))
        return;

    Event event;
    event.type = Event::Type::scrollWheel;
    event.wheel1 = iy;
    event.wheel2 = ix;
    if (!scroll.isContinuous) {
        event.fixedPtDeltaAxis1 = scroll.deltaY;
        event.fixedPtDeltaAxis2 = scroll.deltaX;
    }
    setScrollFields(event, scroll.isContinuous, phase);
    event.x = lastScrollX_;
    event.y = lastScrollY_;
    finishAndPost(std::move(event), scroll.modifiers);
}

void LockedInputInjector::endActiveScroll() {
    if (activeScrollPhase_) {
        Event event;
        event.type = Event::Type::scrollWheel;
        const Phase phase =
            *activeScrollPhase_ == ActiveScrollPhase::momentum ? Phase::momentumCancelled : Phase::cancelled;
        setScrollFields(event, lastScrollIsContinuous_, phase);
        event.x = lastScrollX_;
        event.y = lastScrollY_;
        finishAndPost(std::move(event), lastScrollModifiers_);
    }
    activeScrollPhase_.reset();
    scrollRemainderX_ = 0;
    scrollRemainderY_ = 0;
}

void LockedInputInjector::injectKey(const InputEvent::Key& key) {
    if (key.pressed && rules_.isCommandA(key))
        releaseHeldKeys();

    const auto layout = textKeyLayoutCache_->layoutSnapshot();
    std::vector<InputEvent::Key> expanded;
    for (const auto& injected : rules_.injectionKeys(key)) {
        auto keys = CharacterKeyMapping::expandedKeys(injected, layout);
        expanded.insert(expanded.end(), std::make_move_iterator(keys.begin()),
                        std::make_move_iterator(keys.end()));
    }

    const bool isText = key.keyCode == 0 && CharacterKeyMapping::isPlainText(key.modifiers);
    const auto textModifiers = isText ? std::optional<Flags>(key.modifiers) : std::nullopt;
    for (const auto& transition : modifierTransitionState_.transitions(expanded, textModifiers)) {
        postKey(transition, isText);
    }
}

void LockedInputInjector::postKeyCode(std::uint16_t virtualKeyCode, const InputEvent::Key& key,
                                      const std::optional<std::string>& characters) {
    if (KeyMapping::modifierKey(virtualKeyCode) != nullptr) {
        if (key.pressed) {
            keyboardEventState_.heldModifierKeyCodes.insert(virtualKeyCode);
        } else {
            keyboardEventState_.heldModifierKeyCodes.erase(virtualKeyCode);
        }
    }
    markAndPost(KeyMapping::makeKeyboardEvent(virtualKeyCode, key.pressed, key.modifiers, characters,
                                              keyboardEventState_.heldModifierKeyCodes));
    if (!KeyMapping::isModifierRange(virtualKeyCode)) {
        if (key.pressed) {
            heldVirtualKeyCodes_.insert(virtualKeyCode);
        } else {
            heldVirtualKeyCodes_.erase(virtualKeyCode);
        }
    }
}

void LockedInputInjector::postKey(const InputEvent::Key& key, bool includesCharacters) {
    if (const auto virtualKeyCode = KeyMapping::hidToVirtualKeyCode(key.keyCode)) {
        postKeyCode(*virtualKeyCode, key, includesCharacters ? key.characters : std::nullopt);
        return;
    }
    if (!key.characters || key.characters->empty())
        return;
    if (key.modifiers.rawValue != 0 && CharacterKeyMapping::characters(*key.characters).size() == 1) {
        if (const auto fallback = CharacterKeyMapping::fallbackVirtualKeyCode(*key.characters)) {
            postKeyCode(*fallback, key, std::nullopt);
            return;
        }
    }
    markAndPost(KeyMapping::makeKeyboardEvent(0, key.pressed, key.modifiers, key.characters,
                                              keyboardEventState_.heldModifierKeyCodes));
}

void LockedInputInjector::releaseHeldKeys() {
    const auto snapshot = heldVirtualKeyCodes_;
    for (const auto virtualKeyCode : snapshot) {
        const Flags modifiers{modifierTransitionState_.heldModifiers().rawValue |
                              modifierTransitionState_.lockedModifiers.rawValue};
        if (KeyMapping::modifierKey(virtualKeyCode) != nullptr) {
            keyboardEventState_.heldModifierKeyCodes.erase(virtualKeyCode);
        }
        markAndPost(KeyMapping::makeKeyboardEvent(virtualKeyCode, false, modifiers, std::nullopt,
                                                  keyboardEventState_.heldModifierKeyCodes));
        if (!KeyMapping::isModifierRange(virtualKeyCode))
            heldVirtualKeyCodes_.erase(virtualKeyCode);
    }
    heldVirtualKeyCodes_.clear();
    for (const auto& key : modifierTransitionState_.releaseAll())
        postKey(key, false);
}

void LockedInputInjector::releaseAllInput() {
    endActiveScroll();
    if (leftMouseButtonHeld_) {
        injectMouseButton(InputEvent::MouseButton{.button = InputEvent::MouseButtonType::left,
                                                  .pressed = false,
                                                  .x = lastMouseX_,
                                                  .y = lastMouseY_,
                                                  .modifiers = {},
                                                  .dismissesContextMenu = false,
                                                  .clickCount = std::nullopt});
    }
    releaseHeldKeys();
    scrollRemainderX_ = 0;
    scrollRemainderY_ = 0;
    activeScrollPhase_.reset();
}

}  // namespace feradin
