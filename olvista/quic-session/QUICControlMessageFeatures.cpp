/*
 * Gives every ordinary control-message kind one rule for the QUIC control stream: refused, allowed
 * in any session, or allowed only once a named protocol feature is negotiated. The rules are
 * written as an unordered list of kind and rule pairs. At compile time the list is folded into an
 * array indexed by kind, and the fold checks that each kind appears exactly once.
 * quicControlKindRule then answers each lookup with one array read and no search.
 */
#include "olvista/quic-session/QUICControlMessageFeatures.hpp"

#include <array>
#include <cstddef>

#include "olvista/core/ProtocolFeature.hpp"

namespace olvista {
namespace {

using Kind = ControlMessageKind;
using Rule = QUICControlKindRule::Rule;

// One kind and its rule. Where an entry sits in the list does not matter, because buildTable
// places each rule by the kind's index.
struct Entry {
    Kind kind;
    QUICControlKindRule rule;
};

// The kinds the QUIC handshake, probes and transfer streams replace. The feature is empty, as the
// header's rule for non-needsFeature cases requires.
constexpr QUICControlKindRule refused{Rule::refused, {}};
// Kinds any QUIC session may carry without negotiation. The feature is empty here too.
constexpr QUICControlKindRule anySession{Rule::noFeature, {}};
// Builds a needsFeature rule. The rule holds a view of the identifier passed in, not a copy of it.
constexpr QUICControlKindRule needs(std::string_view feature) {
    return {Rule::needsFeature, feature};
}

namespace F = ProtocolFeature;

// Grouped as 13 refused kinds, then kinds open to any session, then feature-gated kinds. Several
// kinds may share one feature; for example, all seven clientAppSwitcher kinds need
// F::clientAppSwitcher. If a kind is added to ControlMessageKind without an entry here, the build
// fails in buildTable.
constexpr std::array entries{
    Entry{Kind::hello, refused},
    Entry{Kind::helloAck, refused},
    Entry{Kind::authenticationChallenge, refused},
    Entry{Kind::authenticationResponse, refused},
    Entry{Kind::authenticationResult, refused},
    Entry{Kind::streamConfiguration, refused},
    Entry{Kind::clipboardTransfer, refused},
    Entry{Kind::dragTransfer, refused},
    Entry{Kind::quicProbeRequest, refused},
    Entry{Kind::quicProbeOffer, refused},
    Entry{Kind::quicProbeResult, refused},
    Entry{Kind::screenshotTransfer, refused},
    Entry{Kind::sharedClipboardTransfer, refused},

    Entry{Kind::requestKeyframe, anySession},
    Entry{Kind::inputEvent, anySession},
    Entry{Kind::ping, anySession},
    Entry{Kind::pong, anySession},
    Entry{Kind::keepWarm, anySession},
    Entry{Kind::close, anySession},
    Entry{Kind::closeAck, anySession},
    Entry{Kind::inputReset, anySession},
    Entry{Kind::operationRejected, anySession},
    Entry{Kind::lockHost, anySession},
    Entry{Kind::activateApplication, anySession},
    Entry{Kind::hostSessionStateChanged, anySession},
    Entry{Kind::cursorPosition, anySession},
    Entry{Kind::setCursorReporting, anySession},
    Entry{Kind::setHostCursorHidden, anySession},
    Entry{Kind::setCaptureScale, anySession},
    Entry{Kind::systemAudioStateChanged, anySession},

    Entry{Kind::focusContextChanged, needs(F::focusContext)},
    Entry{Kind::hostAppearanceChanged, needs(F::hostAppearance)},
    Entry{Kind::focusedInputContextChanged, needs(F::focusedInputContext)},
    Entry{Kind::setHostDisplayHidden, needs(F::hostDisplayHiding)},
    Entry{Kind::setAppearanceSync, needs(F::appearanceSync)},
    Entry{Kind::beginTransientCursorInteraction, needs(F::transientCursorInteractions)},
    Entry{Kind::endTransientCursorInteraction, needs(F::transientCursorInteractions)},
    Entry{Kind::transientCursorInteractionEnded, needs(F::transientCursorInteractions)},
    Entry{Kind::systemAudioPlaybackAvailabilityChanged, needs(F::systemAudioPlaybackAvailability)},
    Entry{Kind::systemAudioPlaybackLatency, needs(F::systemAudioPlaybackLatency)},
    Entry{Kind::systemAudioRoutingOffer, needs(F::systemAudioRouting)},
    Entry{Kind::setSystemAudioRouting, needs(F::systemAudioRouting)},
    Entry{Kind::requestClientAppSwitcher, needs(F::clientAppSwitcher)},
    Entry{Kind::cancelClientAppSwitcher, needs(F::clientAppSwitcher)},
    Entry{Kind::clientAppSwitcherManifest, needs(F::clientAppSwitcher)},
    Entry{Kind::clientAppSwitcherThumbnail, needs(F::clientAppSwitcher)},
    Entry{Kind::clientAppSwitcherFinished, needs(F::clientAppSwitcher)},
    Entry{Kind::clientAppSwitcherAction, needs(F::clientAppSwitcher)},
    Entry{Kind::clientAppSwitcherActionResult, needs(F::clientAppSwitcher)},
    Entry{Kind::requestHostAppSwitcherTransition, needs(F::hostAppSwitcherTransition)},
    Entry{Kind::cancelHostAppSwitcherTransition, needs(F::hostAppSwitcherTransition)},
    Entry{Kind::hostAppSwitcherTransitionSnapshot, needs(F::hostAppSwitcherTransition)},
    Entry{Kind::hostAppSwitcherTransitionWindowImage, needs(F::hostAppSwitcherTransition)},
    Entry{Kind::clipboardRequest, needs(F::clipboardTransfer)},
    Entry{Kind::cancelClipboardRequest, needs(F::clipboardTransfer)},
    Entry{Kind::clipboardResult, needs(F::clipboardTransfer)},
    Entry{Kind::resizeFocusedWindow, needs(F::focusedWindowResizing)},
    Entry{Kind::moveFocusedWindow, needs(F::focusedWindowMoving)},
    Entry{Kind::dragSession, needs(F::dragAndDrop)},
    Entry{Kind::dragSessionResult, needs(F::dragAndDrop)},
    Entry{Kind::dragTransferRequest, needs(F::dragAndDrop)},
    Entry{Kind::dragSourceChanged, needs(F::dragAndDrop)},
    Entry{Kind::dragTransferStatus, needs(F::dragAndDrop)},
    Entry{Kind::dragSourceRequest, needs(F::dragAndDrop)},
    Entry{Kind::dragSourceResponse, needs(F::dragAndDrop)},
    Entry{Kind::pulledWindowRequest, needs(F::pulledWindows)},
    Entry{Kind::pulledWindowResult, needs(F::pulledWindows)},
    Entry{Kind::pulledWindowCatalog, needs(F::pulledWindows)},
    Entry{Kind::pulledWindowThumbnail, needs(F::pulledWindows)},
    Entry{Kind::pulledWindowState, needs(F::pulledWindows)},
    Entry{Kind::pulledWindowInput, needs(F::pulledWindows)},
    Entry{Kind::pulledWindowSessionState, needs(F::pulledWindows)},
    Entry{Kind::screenshotCaptureRequest, needs(F::screenshotCapture)},
    Entry{Kind::cancelScreenshotCapture, needs(F::screenshotCapture)},
    Entry{Kind::screenshotCaptureResult, needs(F::screenshotCapture)},
    Entry{Kind::setSharedClipboard, needs(F::sharedClipboard)},
    Entry{Kind::sharedClipboardOffer, needs(F::sharedClipboard)},
    Entry{Kind::sharedClipboardFetch, needs(F::sharedClipboard)},
    Entry{Kind::cancelSharedClipboardFetch, needs(F::sharedClipboard)},
    Entry{Kind::sharedClipboardFetchResult, needs(F::sharedClipboard)},
    Entry{Kind::clearSharedClipboard, needs(F::sharedClipboard)},
    Entry{Kind::setHDRVideo, needs(F::hdrVideo)},
    Entry{Kind::scrollStateChanged, needs(F::scrollStallFeedback)},
};

// Indexed by kind; building it also proves at compile time that every kind has exactly one entry.
constexpr std::array<QUICControlKindRule, controlMessageKindCount> buildTable() {
    // Value-initialized. Every slot is overwritten, because the check below refuses to finish
    // while any slot is still unseen.
    std::array<QUICControlKindRule, controlMessageKindCount> table{};
    // Records which kinds already have an entry, so that a second entry for the same kind can be
    // caught.
    std::array<bool, controlMessageKindCount> seen{};
    for (const Entry& entry : entries) {
        const std::size_t index = indexOf(entry.kind);
        // Reaching a throw during constant evaluation makes the constexpr initialization of table
        // ill-formed. The compiler then stops, so this error never happens at run time. An example
        // is listing endTransientCursorInteraction twice.
        if (seen[index]) {
            throw "control kind listed twice";
        }
        seen[index] = true;
        table[index] = entry.rule;
    }
    // A slot still false means some kind has no entry. That kind would otherwise silently keep the
    // default refused rule.
    for (const bool listed : seen) {
        if (!listed) {
            throw "control kind missing";
        }
    }
    return table;
}

// constexpr forces buildTable to run during compilation, which is what turns both throws into
// build errors.
constexpr auto table = buildTable();

}  // namespace

// The result is a copy of the table's rule. For example, ping gives noFeature with an empty
// feature, and setHDRVideo gives needsFeature with F::hdrVideo.
QUICControlKindRule quicControlKindRule(ControlMessageKind kind) noexcept {
    return table[indexOf(kind)];
}

}  // namespace olvista
