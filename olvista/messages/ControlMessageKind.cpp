/*
 * Maps each control message kind to its wire name and to the directions it may travel, using two
 * constant tables that are indexed by the kind's declaration position. Name lookup runs the other
 * way through a copy of the name table that is sorted once on first use, so decoding a name is a
 * binary search. The list of all kinds is likewise built once and handed out by reference.
 * Direction queries read a compact three-valued table and either answer a yes/no check or return a
 * slice of a fixed two-element array, so no call allocates. Both tables must keep the enum's exact
 * order, because entries are found only by position.
 */
#include "olvista/messages/ControlMessageKind.hpp"

#include <algorithm>
#include <utility>

namespace olvista {
namespace {

// Entry i is the wire name of the kind whose index is i. The array length is fixed by
// controlMessageKindCount, so an extra entry fails to compile and a missing one leaves a
// default-constructed name at the end. Names must be distinct: with duplicates, the binary search
// returns whichever equal entry happens to sort first.
constexpr std::array<std::string_view, controlMessageKindCount> kindNames{
    "hello",
    "helloAck",
    "authenticationChallenge",
    "authenticationResponse",
    "authenticationResult",
    "streamConfiguration",
    "requestKeyframe",
    "inputEvent",
    "ping",
    "pong",
    "keepWarm",
    "close",
    "closeAck",
    "inputReset",
    "operationRejected",
    "lockHost",
    "focusContextChanged",
    "activateApplication",
    "hostAppearanceChanged",
    "hostSessionStateChanged",
    "focusedInputContextChanged",
    "cursorPosition",
    "setCursorReporting",
    "setHostCursorHidden",
    "setHostDisplayHidden",
    "setAppearanceSync",
    "beginTransientCursorInteraction",
    "endTransientCursorInteraction",
    "transientCursorInteractionEnded",
    "setCaptureScale",
    "systemAudioStateChanged",
    "systemAudioPlaybackAvailabilityChanged",
    "systemAudioPlaybackLatency",
    "systemAudioRoutingOffer",
    "setSystemAudioRouting",
    "requestClientAppSwitcher",
    "cancelClientAppSwitcher",
    "clientAppSwitcherManifest",
    "clientAppSwitcherThumbnail",
    "clientAppSwitcherFinished",
    "clientAppSwitcherAction",
    "clientAppSwitcherActionResult",
    "requestHostAppSwitcherTransition",
    "cancelHostAppSwitcherTransition",
    "hostAppSwitcherTransitionSnapshot",
    "hostAppSwitcherTransitionWindowImage",
    "clipboardRequest",
    "cancelClipboardRequest",
    "clipboardResult",
    "clipboardTransfer",
    "resizeFocusedWindow",
    "moveFocusedWindow",
    "dragSession",
    "dragSessionResult",
    "dragTransferRequest",
    "dragTransfer",
    "dragSourceChanged",
    "dragTransferStatus",
    "dragSourceRequest",
    "dragSourceResponse",
    "quicProbeRequest",
    "quicProbeOffer",
    "quicProbeResult",
    "pulledWindowRequest",
    "pulledWindowResult",
    "pulledWindowCatalog",
    "pulledWindowThumbnail",
    "pulledWindowState",
    "pulledWindowInput",
    "pulledWindowSessionState",
    "screenshotCaptureRequest",
    "cancelScreenshotCapture",
    "screenshotTransfer",
    "screenshotCaptureResult",
    "setSharedClipboard",
    "sharedClipboardOffer",
    "sharedClipboardFetch",
    "cancelSharedClipboardFetch",
    "sharedClipboardTransfer",
    "sharedClipboardFetchResult",
    "clearSharedClipboard",
    "setHDRVideo",
    "scrollStateChanged",
};

// The direction class of one kind, stored in one byte per kind.
enum class KindDirections : std::uint8_t { clientToHost, hostToClient, both };

// This table is indexed like kindNames, so both tables have to be extended together when a kind is
// appended. For example, ping at index 8 is both, so isAllowed(ping, d) is true for either
// direction.
constexpr std::array<KindDirections, controlMessageKindCount> kindDirections{
    KindDirections::clientToHost,  // hello
    KindDirections::hostToClient,  // helloAck
    KindDirections::hostToClient,  // authenticationChallenge
    KindDirections::clientToHost,  // authenticationResponse
    KindDirections::hostToClient,  // authenticationResult
    KindDirections::hostToClient,  // streamConfiguration
    KindDirections::clientToHost,  // requestKeyframe
    KindDirections::clientToHost,  // inputEvent
    KindDirections::both,          // ping
    KindDirections::both,          // pong
    KindDirections::clientToHost,  // keepWarm
    KindDirections::both,          // close
    KindDirections::both,          // closeAck
    KindDirections::clientToHost,  // inputReset
    KindDirections::hostToClient,  // operationRejected
    KindDirections::clientToHost,  // lockHost
    KindDirections::hostToClient,  // focusContextChanged
    KindDirections::clientToHost,  // activateApplication
    KindDirections::hostToClient,  // hostAppearanceChanged
    KindDirections::hostToClient,  // hostSessionStateChanged
    KindDirections::hostToClient,  // focusedInputContextChanged
    KindDirections::hostToClient,  // cursorPosition
    KindDirections::clientToHost,  // setCursorReporting
    KindDirections::clientToHost,  // setHostCursorHidden
    KindDirections::clientToHost,  // setHostDisplayHidden
    KindDirections::clientToHost,  // setAppearanceSync
    KindDirections::clientToHost,  // beginTransientCursorInteraction
    KindDirections::clientToHost,  // endTransientCursorInteraction
    KindDirections::hostToClient,  // transientCursorInteractionEnded
    KindDirections::clientToHost,  // setCaptureScale
    KindDirections::hostToClient,  // systemAudioStateChanged
    KindDirections::clientToHost,  // systemAudioPlaybackAvailabilityChanged
    KindDirections::clientToHost,  // systemAudioPlaybackLatency
    KindDirections::hostToClient,  // systemAudioRoutingOffer
    KindDirections::clientToHost,  // setSystemAudioRouting
    KindDirections::clientToHost,  // requestClientAppSwitcher
    KindDirections::clientToHost,  // cancelClientAppSwitcher
    KindDirections::hostToClient,  // clientAppSwitcherManifest
    KindDirections::hostToClient,  // clientAppSwitcherThumbnail
    KindDirections::hostToClient,  // clientAppSwitcherFinished
    KindDirections::clientToHost,  // clientAppSwitcherAction
    KindDirections::hostToClient,  // clientAppSwitcherActionResult
    KindDirections::clientToHost,  // requestHostAppSwitcherTransition
    KindDirections::clientToHost,  // cancelHostAppSwitcherTransition
    KindDirections::hostToClient,  // hostAppSwitcherTransitionSnapshot
    KindDirections::hostToClient,  // hostAppSwitcherTransitionWindowImage
    KindDirections::clientToHost,  // clipboardRequest
    KindDirections::clientToHost,  // cancelClipboardRequest
    KindDirections::hostToClient,  // clipboardResult
    KindDirections::both,          // clipboardTransfer
    KindDirections::clientToHost,  // resizeFocusedWindow
    KindDirections::clientToHost,  // moveFocusedWindow
    KindDirections::clientToHost,  // dragSession
    KindDirections::hostToClient,  // dragSessionResult
    KindDirections::both,          // dragTransferRequest
    KindDirections::both,          // dragTransfer
    KindDirections::hostToClient,  // dragSourceChanged
    KindDirections::hostToClient,  // dragTransferStatus
    KindDirections::clientToHost,  // dragSourceRequest
    KindDirections::hostToClient,  // dragSourceResponse
    KindDirections::clientToHost,  // quicProbeRequest
    KindDirections::hostToClient,  // quicProbeOffer
    KindDirections::hostToClient,  // quicProbeResult
    KindDirections::clientToHost,  // pulledWindowRequest
    KindDirections::hostToClient,  // pulledWindowResult
    KindDirections::hostToClient,  // pulledWindowCatalog
    KindDirections::hostToClient,  // pulledWindowThumbnail
    KindDirections::hostToClient,  // pulledWindowState
    KindDirections::clientToHost,  // pulledWindowInput
    KindDirections::hostToClient,  // pulledWindowSessionState
    KindDirections::clientToHost,  // screenshotCaptureRequest
    KindDirections::clientToHost,  // cancelScreenshotCapture
    KindDirections::hostToClient,  // screenshotTransfer
    KindDirections::hostToClient,  // screenshotCaptureResult
    KindDirections::clientToHost,  // setSharedClipboard
    KindDirections::both,          // sharedClipboardOffer
    KindDirections::both,          // sharedClipboardFetch
    KindDirections::both,          // cancelSharedClipboardFetch
    KindDirections::both,          // sharedClipboardTransfer
    KindDirections::both,          // sharedClipboardFetchResult
    KindDirections::clientToHost,  // clearSharedClipboard
    KindDirections::clientToHost,  // setHDRVideo
    KindDirections::hostToClient,  // scrollStateChanged
};

// clientToHost is placed first so that allowedDirections can return first(1) for client-to-host
// kinds, last(1) for host-to-client kinds and the whole array for two-way kinds. The array has
// static storage, so the returned spans stay valid for the program's lifetime.
constexpr std::array<FrameCodec::RecordDirection, 2> bothDirections{
    FrameCodec::RecordDirection::clientToHost, FrameCodec::RecordDirection::hostToClient};

// Names sorted once so that decoding a "type" member is a binary search, not 83 comparisons.
using NameEntry = std::pair<std::string_view, ControlMessageKind>;

// Pairs each name with the kind at the same index, then sorts by std::string_view's bytewise
// ordering. This is the same ordering the lookup comparator uses, and lower_bound is only correct
// if the two agree.
std::array<NameEntry, controlMessageKindCount> makeSortedNames() {
    std::array<NameEntry, controlMessageKindCount> entries{};
    for (std::size_t index = 0; index < controlMessageKindCount; ++index) {
        entries[index] = {kindNames[index], static_cast<ControlMessageKind>(index)};
    }
    std::sort(entries.begin(), entries.end(),
              [](const NameEntry& a, const NameEntry& b) { return a.first < b.first; });
    return entries;
}

// Casts 0 to controlMessageKindCount - 1 to kinds, which gives them in declaration order.
std::array<ControlMessageKind, controlMessageKindCount> makeAllKinds() {
    std::array<ControlMessageKind, controlMessageKindCount> kinds{};
    for (std::size_t index = 0; index < controlMessageKindCount; ++index) {
        kinds[index] = static_cast<ControlMessageKind>(index);
    }
    return kinds;
}

}  // namespace

// Precondition: kind must be a declared enumerator. indexOf is a plain cast, and the table read is
// not range-checked.
std::string_view rawValue(ControlMessageKind kind) noexcept {
    return kindNames[indexOf(kind)];
}

// The sorted table is a function-local static, so it is built on the first call and reused on
// every later call.
std::optional<ControlMessageKind> controlMessageKindFromRawValue(std::string_view text) noexcept {
    static const auto sortedNames = makeSortedNames();
    // lower_bound finds the first entry whose name is not less than text, and that entry is a
    // match only if it equals text. For example, the prefix "drag" lands on "dragSession" and is
    // then rejected by the equality test below.
    const auto found =
        std::lower_bound(sortedNames.begin(), sortedNames.end(), text,
                         [](const NameEntry& entry, std::string_view key) { return entry.first < key; });
    // end() means text sorts after every name, as "zzz" would. Any other miss is caught by the
    // inequality.
    if (found == sortedNames.end() || found->first != text) {
        return std::nullopt;
    }
    return found->second;
}

// Returns a reference to a static array built on the first call, so callers can iterate without a
// copy and may keep the reference for the program's lifetime.
const std::array<ControlMessageKind, controlMessageKindCount>& allControlMessageKinds() noexcept {
    static const auto kinds = makeAllKinds();
    return kinds;
}

// Converts the three-way table entry into a sub-span of bothDirections. A two-way kind leaves the
// switch and receives the full array.
std::span<const FrameCodec::RecordDirection> allowedDirections(ControlMessageKind kind) noexcept {
    switch (kindDirections[indexOf(kind)]) {
        case KindDirections::clientToHost:
            // first(1) is the one-element span {clientToHost}.
            return std::span(bothDirections).first(1);
        case KindDirections::hostToClient:
            // last(1) is the one-element span {hostToClient}.
            return std::span(bothDirections).last(1);
        case KindDirections::both:
            break;
    }
    return bothDirections;
}

// Gives the same answer as asking whether direction appears in allowedDirections(kind). For a
// one-way kind it compares two "is client-to-host" flags. For example, helloAck is hostToClient:
// asked with hostToClient it gives false == false, so true; asked with clientToHost it gives false
// == true, so false.
bool isAllowed(ControlMessageKind kind, FrameCodec::RecordDirection direction) noexcept {
    const auto directions = kindDirections[indexOf(kind)];
    if (directions == KindDirections::both) {
        return true;
    }
    return (directions == KindDirections::clientToHost) ==
           (direction == FrameCodec::RecordDirection::clientToHost);
}

}  // namespace olvista
