/*
 * Holds the protocol's upper bounds as compile-time constants grouped by area, with no behaviour
 * of its own. Counts and byte sizes are std::int64_t, which holds the drag transfer limit, a value
 * too large for 32 bits. The two delay and latency limits are std::uint32_t, and the scale, scroll
 * and coordinate limits are double. Several totals are exactly a chunk count times a chunk size,
 * as noted at each.
 */
#pragma once

#include <chrono>
#include <cstdint>

// The one table of size, count, range and time limits. Codecs, validators and sessions compare
// what a peer sends with these before they accept or allocate anything; a value is accepted when
// it is less than or equal to its limit. Text limits count UTF-8 bytes unless named UTF-16.
namespace olvista::ProtocolLimits {

// Framing, handshake and negotiation.
inline constexpr std::int64_t maximumOuterPayloadByteCount = 67'108'864;
inline constexpr std::int64_t maximumControlPayloadByteCount = 4'194'304;
// Same value as maximumPreAuthenticationPayloadByteCount, but the two are separate constants, so
// changing one leaves the other as it is.
inline constexpr std::int64_t maximumHandshakePayloadByteCount = 262'144;
inline constexpr std::int64_t maximumPreAuthenticationPayloadByteCount = 262'144;
inline constexpr std::int64_t maximumAuthenticationValueByteCount = 128;
inline constexpr std::int64_t maximumVersionCount = 16;
// Sixty-four identifiers of up to 64 bytes each could reach 4'096 bytes, so for a long list the
// combined limit of 2'048 is reached first. validateOffer checks all three limits.
inline constexpr std::int64_t maximumFeatureCount = 64;
inline constexpr std::int64_t maximumFeatureIdentifierUTF8ByteCount = 64;
inline constexpr std::int64_t maximumCombinedFeatureUTF8ByteCount = 2'048;
// In the same way, 16 codecs of 32 bytes could total 512 bytes, twice the combined codec limit.
inline constexpr std::int64_t maximumCodecCount = 16;
inline constexpr std::int64_t maximumCodecIdentifierUTF8ByteCount = 32;
inline constexpr std::int64_t maximumCombinedCodecUTF8ByteCount = 256;
inline constexpr std::int64_t maximumPeerNameUTF8ByteCount = 256;
inline constexpr std::int64_t maximumPeerIdentifierUTF8ByteCount = 256;
inline constexpr std::int64_t maximumRequestIdentifierUTF8ByteCount = 128;
inline constexpr std::int64_t maximumOperationIdentifierUTF8ByteCount = 64;
inline constexpr std::int64_t maximumDiagnosticUTF8ByteCount = 256;
// 300'000 milliseconds is the same span as the 300-second resumption limit, kept in a different
// unit and type.
inline constexpr std::uint32_t maximumRetryDelayMilliseconds = 300'000;
inline constexpr std::chrono::seconds maximumSessionResumptionDuration{300};

// Displays, video and audio.
inline constexpr std::int64_t maximumDisplayCount = 16;
inline constexpr std::int64_t maximumDisplayDimension = 32'768;
inline constexpr double maximumDisplayScaleFactor = 16.0;
inline constexpr std::int64_t maximumVideoDimension = 32'768;
inline constexpr std::int64_t maximumVideoFramesPerSecond = 240;
inline constexpr std::int64_t maximumStreamParameterSetCount = 8;
inline constexpr std::int64_t maximumStreamParameterSetByteCount = 65'536;
// Same value as the handshake payload limit and as the clipboard, shared clipboard, drag transfer
// and screenshot chunk limits.
inline constexpr std::int64_t maximumVideoChunkByteCount = 262'144;
// Equal to maximumOuterPayloadByteCount, and exactly 256 chunks of maximumVideoChunkByteCount.
inline constexpr std::int64_t maximumReconstructedVideoFrameByteCount = 67'108'864;
// Deliberately 38 bytes below 64 MiB.
inline constexpr std::int64_t maximumDirectVideoEncodedByteCount = 67'108'826;
inline constexpr std::int64_t maximumAudioEncodedByteCount = 32'768;
inline constexpr std::uint32_t maximumSystemAudioPlaybackLatencyMicroseconds = 2'000'000;

// Input.
inline constexpr double maximumScrollMagnitude = 200.0;
inline constexpr std::int64_t maximumKeyCharactersUTF16Count = 1'024;

// Clipboard and shared clipboard.
inline constexpr std::int64_t maximumClipboardByteCount = 16'777'216;
inline constexpr std::int64_t maximumClipboardChunkByteCount = 262'144;
inline constexpr std::int64_t maximumClipboardChunkCount = 64;
// Exactly maximumSharedClipboardChunkCount full chunks: 1'024 × 262'144 = 268'435'456.
inline constexpr std::int64_t maximumSharedClipboardByteCount = 268'435'456;
inline constexpr std::int64_t maximumSharedClipboardChunkByteCount = 262'144;
inline constexpr std::int64_t maximumSharedClipboardChunkCount = 1'024;
inline constexpr std::int64_t maximumSharedClipboardItemCount = 16;
inline constexpr std::int64_t maximumSharedClipboardTypeCount = 16;
inline constexpr std::int64_t maximumSharedClipboardTypeIdentifierUTF8ByteCount = 128;

// Drag and drop.
inline constexpr std::int64_t maximumDragItemCount = 64;
inline constexpr std::int64_t maximumDragItemNameUTF8ByteCount = 255;  // 255, not 256
inline constexpr std::int64_t maximumDragTypeIdentifierUTF8ByteCount = 256;
inline constexpr std::int64_t maximumDragSourceFrameCount = 64;
inline constexpr std::int64_t maximumDragInlineByteCount = 33'554'432;
// 8'589'934'592 does not fit in 32 bits, so any code that holds a drag size needs a 64-bit type.
inline constexpr std::int64_t maximumDragTransferByteCount = 8'589'934'592;
inline constexpr std::int64_t maximumDragTransferChunkByteCount = 262'144;

// Screenshots.
inline constexpr std::int64_t maximumScreenshotByteCount = 67'108'864;
inline constexpr std::int64_t maximumScreenshotChunkByteCount = 262'144;
inline constexpr std::int64_t maximumScreenshotChunkCount = 256;
// Half of maximumDisplayDimension and maximumVideoDimension.
inline constexpr std::int64_t maximumScreenshotDimension = 16'384;
inline constexpr double maximumScreenshotCoordinate = 1'000'000.0;

// Thumbnails, app switcher, immersive and pulled windows.
inline constexpr std::int64_t maximumThumbnailByteCount = 3'000'000;
inline constexpr std::int64_t maximumThumbnailDimension = 4'096;
inline constexpr std::int64_t maximumDecodedThumbnailPixelCount = 40'000'000;
inline constexpr std::int64_t maximumAggregateThumbnailByteCount = 40'000'000;
inline constexpr std::int64_t maximumHostAppSwitcherTransitionWindowCount = 64;
inline constexpr std::int64_t maximumImmersiveDisplayCount = 16;
inline constexpr std::int64_t maximumImmersiveWindowCount = 4'096;
inline constexpr std::int64_t maximumImmersiveFailedWindowCount = 4'096;
inline constexpr std::int64_t maximumPulledWindowSurfaceCount = 64;
inline constexpr std::int64_t maximumPulledWindowChromeRegionCount = 256;
inline constexpr std::int64_t maximumPulledWindowPendingRequestCount = 128;
inline constexpr std::int64_t maximumPulledWindowInputUTF8ByteCount = 65'536;

}  // namespace olvista::ProtocolLimits
