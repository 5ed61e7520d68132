#pragma once

#include <cstdint>

namespace feradin {

// The streaming choices a capture request names. The shared record layer owns their text forms and
// JSON coding; the agent only needs the cases to turn them into encoder numbers.
enum class QualityPreset : std::uint8_t { automatic, optimized, maximum };
enum class BitratePreset : std::uint8_t { automatic, mbps10, mbps20, mbps40, mbps80, mbps150 };
enum class FrameRatePreset : std::uint8_t { adaptive, qualityBased, fps15, fps30, fps60, fps120, unbounded };
enum class VideoPerformancePreset : std::uint8_t { balanced, responsive, efficient };

}  // namespace feradin
