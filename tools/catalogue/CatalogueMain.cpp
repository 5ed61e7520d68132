// Prints the protocol catalogue of the library: every fixed name the protocol puts on the wire,
// its limits, the features it can negotiate and the versions it speaks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolVersion.hpp"

namespace {

using Row = std::pair<std::string, std::string>;

// The format overloads are chosen by the type of each ProtocolLimits constant; each returns the
// text of one row's value.
std::string format(std::int64_t value) {
    return std::to_string(value);
}

std::string format(std::uint32_t value) {
    return std::to_string(value);
}

// Plain stream formatting uses up to six significant digits, so 2.5 prints as "2.5".
std::string format(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Durations print as whole seconds with a unit, so 300 seconds prints as "300 s".
std::string format(std::chrono::seconds value) {
    return std::to_string(value.count()) + " s";
}

// #name turns the argument into the row label, so each label is the constant's own identifier and
// the two cannot differ.
#define OLVISTA_LIMIT(name)                          \
    Row {                                            \
#name, format(olvista::ProtocolLimits::name) \
    }

// The rows keep the order listed here, and printLimits prints them in that order.
std::vector<Row> limits() {
    return {
        OLVISTA_LIMIT(maximumOuterPayloadByteCount),
        OLVISTA_LIMIT(maximumControlPayloadByteCount),
        OLVISTA_LIMIT(maximumHandshakePayloadByteCount),
        OLVISTA_LIMIT(maximumPreAuthenticationPayloadByteCount),
        OLVISTA_LIMIT(maximumAuthenticationValueByteCount),
        OLVISTA_LIMIT(maximumVersionCount),
        OLVISTA_LIMIT(maximumFeatureCount),
        OLVISTA_LIMIT(maximumFeatureIdentifierUTF8ByteCount),
        OLVISTA_LIMIT(maximumCombinedFeatureUTF8ByteCount),
        OLVISTA_LIMIT(maximumCodecCount),
        OLVISTA_LIMIT(maximumCodecIdentifierUTF8ByteCount),
        OLVISTA_LIMIT(maximumCombinedCodecUTF8ByteCount),
        OLVISTA_LIMIT(maximumPeerNameUTF8ByteCount),
        OLVISTA_LIMIT(maximumPeerIdentifierUTF8ByteCount),
        OLVISTA_LIMIT(maximumRequestIdentifierUTF8ByteCount),
        OLVISTA_LIMIT(maximumOperationIdentifierUTF8ByteCount),
        OLVISTA_LIMIT(maximumDiagnosticUTF8ByteCount),
        OLVISTA_LIMIT(maximumRetryDelayMilliseconds),
        OLVISTA_LIMIT(maximumSessionResumptionDuration),
        OLVISTA_LIMIT(maximumDisplayCount),
        OLVISTA_LIMIT(maximumDisplayDimension),
        OLVISTA_LIMIT(maximumDisplayScaleFactor),
        OLVISTA_LIMIT(maximumVideoDimension),
        OLVISTA_LIMIT(maximumVideoFramesPerSecond),
        OLVISTA_LIMIT(maximumStreamParameterSetCount),
        OLVISTA_LIMIT(maximumStreamParameterSetByteCount),
        OLVISTA_LIMIT(maximumVideoChunkByteCount),
        OLVISTA_LIMIT(maximumReconstructedVideoFrameByteCount),
        OLVISTA_LIMIT(maximumDirectVideoEncodedByteCount),
        OLVISTA_LIMIT(maximumAudioEncodedByteCount),
        OLVISTA_LIMIT(maximumSystemAudioPlaybackLatencyMicroseconds),
        OLVISTA_LIMIT(maximumScrollMagnitude),
        OLVISTA_LIMIT(maximumKeyCharactersUTF16Count),
        OLVISTA_LIMIT(maximumClipboardByteCount),
        OLVISTA_LIMIT(maximumClipboardChunkByteCount),
        OLVISTA_LIMIT(maximumClipboardChunkCount),
        OLVISTA_LIMIT(maximumSharedClipboardByteCount),
        OLVISTA_LIMIT(maximumSharedClipboardChunkByteCount),
        OLVISTA_LIMIT(maximumSharedClipboardChunkCount),
        OLVISTA_LIMIT(maximumSharedClipboardItemCount),
        OLVISTA_LIMIT(maximumSharedClipboardTypeCount),
        OLVISTA_LIMIT(maximumSharedClipboardTypeIdentifierUTF8ByteCount),
        OLVISTA_LIMIT(maximumDragItemCount),
        OLVISTA_LIMIT(maximumDragItemNameUTF8ByteCount),
        OLVISTA_LIMIT(maximumDragTypeIdentifierUTF8ByteCount),
        OLVISTA_LIMIT(maximumDragSourceFrameCount),
        OLVISTA_LIMIT(maximumDragInlineByteCount),
        OLVISTA_LIMIT(maximumDragTransferByteCount),
        OLVISTA_LIMIT(maximumDragTransferChunkByteCount),
        OLVISTA_LIMIT(maximumScreenshotByteCount),
        OLVISTA_LIMIT(maximumScreenshotChunkByteCount),
        OLVISTA_LIMIT(maximumScreenshotChunkCount),
        OLVISTA_LIMIT(maximumScreenshotDimension),
        OLVISTA_LIMIT(maximumScreenshotCoordinate),
        OLVISTA_LIMIT(maximumThumbnailByteCount),
        OLVISTA_LIMIT(maximumThumbnailDimension),
        OLVISTA_LIMIT(maximumDecodedThumbnailPixelCount),
        OLVISTA_LIMIT(maximumAggregateThumbnailByteCount),
        OLVISTA_LIMIT(maximumHostAppSwitcherTransitionWindowCount),
        OLVISTA_LIMIT(maximumImmersiveDisplayCount),
        OLVISTA_LIMIT(maximumImmersiveWindowCount),
        OLVISTA_LIMIT(maximumImmersiveFailedWindowCount),
        OLVISTA_LIMIT(maximumPulledWindowSurfaceCount),
        OLVISTA_LIMIT(maximumPulledWindowChromeRegionCount),
        OLVISTA_LIMIT(maximumPulledWindowPendingRequestCount),
        OLVISTA_LIMIT(maximumPulledWindowInputUTF8ByteCount),
    };
}

#undef OLVISTA_LIMIT

// The first pass finds the longest area and name, and the second pads each to that width,
// left-aligned, so the values line up. With areas of 5 and 7 characters the area column is 7 wide.
// setw lasts for one output only, so it is set before each padded field.
void printIdentifiers(std::ostream& out) {
    const auto entries = olvista::ProtocolIdentifiers::entries();
    std::size_t areaWidth = 0;
    std::size_t nameWidth = 0;
    for (const auto& entry : entries) {
        areaWidth = std::max(areaWidth, entry.area.size());
        nameWidth = std::max(nameWidth, entry.name.size());
    }
    out << "Identifiers\n";
    for (const auto& entry : entries) {
        out << "  " << std::left << std::setw(static_cast<int>(areaWidth)) << entry.area << "  "
            << std::setw(static_cast<int>(nameWidth)) << entry.name << "  " << entry.value << '\n';
    }
}

// The two passes work as in printIdentifiers, with only the name column padded.
void printLimits(std::ostream& out) {
    const auto rows = limits();
    std::size_t nameWidth = 0;
    for (const auto& [name, value] : rows) {
        nameWidth = std::max(nameWidth, name.size());
    }
    out << "\nLimits\n";
    for (const auto& [name, value] : rows) {
        out << "  " << std::left << std::setw(static_cast<int>(nameWidth)) << name << "  " << value << '\n';
    }
}

// Notes are collected first, then joined: " (" before the first, ", " before the rest, and ")"
// only when there is at least one. A feature with two notes prints as "name (requires a, QUIC
// sessions only)", and one with none prints as its bare name.
void printFeatures(std::ostream& out) {
    using namespace olvista;
    out << "\nFeatures\n";
    for (const std::string& feature : ProtocolFeature::all()) {
        out << "  " << feature;
        std::vector<std::string> notes;
        for (const std::string& required : ProtocolFeature::requiredFeatures(feature)) {
            notes.push_back("requires " + required);
        }
        // Every pair is checked, so a feature with several QUIC dependencies gets one note for
        // each.
        for (const auto& pair : ProtocolFeature::quicTransportDependencies()) {
            if (pair.feature == feature) {
                notes.push_back("on QUIC requires " + std::string(pair.dependency));
            }
        }
        if (ProtocolFeature::isQUICSessionOnlyFeature(feature)) {
            notes.push_back("QUIC sessions only");
        }
        for (std::size_t index = 0; index < notes.size(); ++index) {
            out << (index == 0 ? " (" : ", ") << notes[index];
        }
        out << (notes.empty() ? "" : ")") << '\n';
    }
}

// The raw value of every version goes through ProtocolVersionOffer::canonicalized, and the result
// is printed as the discovery value under the Bonjour protocol-versions key, after the current
// version.
void printVersions(std::ostream& out) {
    using namespace olvista;
    std::vector<std::uint16_t> offer;
    for (const ProtocolVersion version : ProtocolVersion::allCases()) {
        offer.push_back(version.rawValue());
    }
    offer = ProtocolVersionOffer::canonicalized(offer);
    out << "\nVersions\n";
    out << "  current  " << ProtocolVersion::current.rawValue() << '\n';
    out << "  " << ProtocolIdentifiers::Bonjour::Key::protocolVersions << "  "
        << ProtocolVersionOffer::discoveryValue(offer) << '\n';
}

}  // namespace

// The exit status is 1 when cout is no longer good after all four sections, for example after a
// failed write.
int main() {
    printIdentifiers(std::cout);
    printLimits(std::cout);
    printFeatures(std::cout);
    printVersions(std::cout);
    return std::cout.good() ? 0 : 1;
}
