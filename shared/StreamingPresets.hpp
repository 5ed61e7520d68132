#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "olvista/messages/RawValueNames.hpp"

namespace kestrand {

// The user's streaming choices as they travel from the desktop application to the agent. They are
// only stored, compared and forwarded here; the agent turns them into encoder numbers. Each is coded
// as its raw value text, and reading any other text fails the enclosing record.
enum class QualityPreset : std::uint8_t { automatic, optimized, maximum };
enum class BitratePreset : std::uint8_t { automatic, mbps10, mbps20, mbps40, mbps80, mbps150 };
enum class FrameRatePreset : std::uint8_t { adaptive, qualityBased, fps15, fps30, fps60, fps120, unbounded };
enum class VideoPerformancePreset : std::uint8_t { balanced, responsive, efficient };

// Every case in declaration order.
template <typename Preset>
constexpr auto allCases() noexcept {
    std::array<Preset, olvista::caseCount<Preset>()> cases{};
    for (std::size_t index = 0; index < cases.size(); ++index) {
        cases[index] = static_cast<Preset>(index);
    }
    return cases;
}

}  // namespace kestrand

template <>
struct olvista::RawValueNames<kestrand::QualityPreset> {
    static constexpr std::array<std::string_view, 3> names{"automatic", "optimized", "maximum"};
};
template <>
struct olvista::RawValueNames<kestrand::BitratePreset> {
    static constexpr std::array<std::string_view, 6> names{"automatic", "mbps10", "mbps20",
                                                           "mbps40",    "mbps80", "mbps150"};
};
template <>
struct olvista::RawValueNames<kestrand::FrameRatePreset> {
    static constexpr std::array<std::string_view, 7> names{"adaptive", "qualityBased", "fps15",    "fps30",
                                                           "fps60",    "fps120",       "unbounded"};
};
template <>
struct olvista::RawValueNames<kestrand::VideoPerformancePreset> {
    static constexpr std::array<std::string_view, 3> names{"balanced", "responsive", "efficient"};
};
