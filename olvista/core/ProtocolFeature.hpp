#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olvista {

// Optional protocol behaviour, negotiated by short lower-case identifiers: the client offers a
// list, the host answers with the selected subset. Identifiers stay plain texts everywhere, so an
// identifier this side does not know is no error in an offer and a newer peer may offer more.
//
// Lists are in canonical order: ascending by their UTF-8 bytes compared as unsigned numbers (not
// a locale order), without duplicates.
namespace ProtocolFeature {

inline constexpr std::string_view focusContext = "focus-context";
inline constexpr std::string_view hostAppearance = "host-appearance";
inline constexpr std::string_view hostDisplayHiding = "host-display-hiding";
inline constexpr std::string_view appearanceSync = "appearance-sync";
inline constexpr std::string_view appearanceChangeFailures = "appearance-change-failures";
inline constexpr std::string_view systemAudioRouting = "system-audio-routing";
inline constexpr std::string_view focusedInputContext = "focused-input-context";
inline constexpr std::string_view systemAudioPlaybackAvailability = "system-audio-playback-availability";
inline constexpr std::string_view systemAudioPlaybackLatency = "system-audio-playback-latency";
inline constexpr std::string_view clientAppSwitcher = "client-app-switcher";
inline constexpr std::string_view compactControlEncoding = "compact-control-encoding";
inline constexpr std::string_view transientCursorInteractions = "transient-cursor-interactions";
inline constexpr std::string_view videoChunks = "video-chunks";
inline constexpr std::string_view hostAppSwitcherTransition = "host-app-switcher-transition";
inline constexpr std::string_view clipboardTransfer = "clipboard-transfer";
inline constexpr std::string_view focusedWindowResizing = "focused-window-resizing";
inline constexpr std::string_view focusedWindowMoving = "focused-window-moving";
inline constexpr std::string_view dragAndDrop = "drag-and-drop";
inline constexpr std::string_view dragTransferResume = "drag-transfer-resume";
inline constexpr std::string_view quicProbe = "quic-probe";
inline constexpr std::string_view quicVideoDatagrams = "quic-video-datagrams";
inline constexpr std::string_view quicAudioDatagrams = "quic-audio-datagrams";
inline constexpr std::string_view quicPriorityControl = "quic-priority-control";
inline constexpr std::string_view quicDirectAdmission = "quic-direct-admission";
inline constexpr std::string_view pulledWindows = "pulled-windows";
inline constexpr std::string_view pulledWindowVisibility = "pulled-window-visibility";
inline constexpr std::string_view screenshotCapture = "screenshot-capture";
inline constexpr std::string_view sharedClipboard = "shared-clipboard";
inline constexpr std::string_view hdrVideo = "hdr-video";
// The member name and the identifier differ on purpose: peers already speak "scroll-state".
inline constexpr std::string_view scrollStallFeedback = "scroll-state";

// A list that holds `feature` must also hold `dependency`.
struct Dependency {
    std::string_view feature;
    std::string_view dependency;

    bool operator==(const Dependency&) const = default;
};

// Every identifier above, in canonical order; built once on first use and then shared.
const std::vector<std::string>& all();

std::span<const Dependency> dependencies();
// Features a QUIC session can carry only when their dependency is enabled as well.
std::span<const Dependency> quicTransportDependencies();
// Features that may be selected only on a QUIC session.
std::span<const std::string_view> quicSessionOnlyFeatures();
std::span<const std::string_view> pulledWindowFeatures();

// The identifiers sorted canonically; duplicates stay and nothing is validated.
std::vector<std::string> canonicalized(std::span<const std::string> features);

// Throws ProtocolNegotiationError unless the list is a well-formed offer: at most 64 well-formed
// identifiers of at most 64 bytes, 2,048 bytes in all, canonical and unique. Unknown identifiers pass.
void validateOffer(std::span<const std::string> features);

// The offered identifiers that are also supported, in offered order. Both lists must be offers.
std::vector<std::string> select(std::span<const std::string> offeredFeatures,
                                std::span<const std::string> supportedFeatures);

// The client's check of the host's selection against its own offer and what it knows.
void validateSelection(std::span<const std::string> selected, std::span<const std::string> offeredFeatures,
                       std::span<const std::string> locallyKnownFeatures);

// Throws missingFeatureDependency for the first pair of `dependencies()`, then of
// `additionalDependencies`, whose feature is in the list while its dependency is not.
void validateDependencies(std::span<const std::string> features,
                          std::span<const Dependency> additionalDependencies = {});

// Everything `feature` depends on, directly or indirectly, in canonical order, without itself.
std::vector<std::string> requiredFeatures(std::string_view feature);

// The list, in its order, without the features a QUIC transport cannot carry with what the list
// enables, and without everything that requires one of those.
std::vector<std::string> satisfyingQUICTransportDependencies(std::span<const std::string> features);

bool isQUICSessionOnlyFeature(std::string_view feature);
bool isPulledWindowFeature(std::string_view feature);

}  // namespace ProtocolFeature
}  // namespace olvista
