/*
 * Carries the capture settings from the host service to the agent as a JSON object. toJson writes
 * the six members under their own names, and fromJson reads each one back with required. A missing
 * member therefore fails the read instead of falling back to the defaults shown here, so those
 * defaults only matter for a request built in code.
 */
#pragma once

#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/StreamConfiguration.hpp"
#include "shared/StreamingPresets.hpp"

namespace kestrand {

// What the host service asks the agent to capture with: the negotiated codec and the provision's
// streaming choices. All members are required when read.
struct LockedCaptureRequest {
    // The agent refuses a larger request.
    static constexpr std::size_t maximumByteCount = 65'536;

    olvista::control_message::VideoCodec codec = olvista::control_message::VideoCodec::h264;
    QualityPreset qualityPreset = QualityPreset::automatic;
    BitratePreset bitratePreset = BitratePreset::automatic;
    FrameRatePreset frameRatePreset = FrameRatePreset::adaptive;
    VideoPerformancePreset videoPerformancePreset = VideoPerformancePreset::balanced;
    bool reducesMinorUpdates = false;

    bool operator==(const LockedCaptureRequest&) const = default;

    // Writes every member, including the flag, so any request written here can be read back by
    // fromJson with nothing missing.
    void toJson(olvista::JsonObjectWriter& out) const {
        out.write("codec", codec);
        out.write("qualityPreset", qualityPreset);
        out.write("bitratePreset", bitratePreset);
        out.write("frameRatePreset", frameRatePreset);
        out.write("videoPerformancePreset", videoPerformancePreset);
        out.write("reducesMinorUpdates", reducesMinorUpdates);
    }
    // Throws whatever the reader's required throws for the first missing or mistyped member.
    // Designated initializers must follow declaration order, so a new member needs both a write
    // above and a required read here, in place.
    static LockedCaptureRequest fromJson(const olvista::JsonObjectReader& in) {
        return LockedCaptureRequest{
            .codec = in.required<olvista::control_message::VideoCodec>("codec"),
            .qualityPreset = in.required<QualityPreset>("qualityPreset"),
            .bitratePreset = in.required<BitratePreset>("bitratePreset"),
            .frameRatePreset = in.required<FrameRatePreset>("frameRatePreset"),
            .videoPerformancePreset = in.required<VideoPerformancePreset>("videoPerformancePreset"),
            .reducesMinorUpdates = in.required<bool>("reducesMinorUpdates"),
        };
    }
};

}  // namespace kestrand
