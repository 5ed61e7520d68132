#pragma once

#include <string>
#include <string_view>

namespace feradin {

// The processor's brand text: the first "model name" line of /proc/cpuinfo, empty when absent or
// unreadable. `cpuinfoPath` exists for tests.
std::string cpuBrandString(const std::string& cpuinfoPath = "/proc/cpuinfo");

// True when the brand names a high-end part: "ultra", "max" or "pro" as a whole word, in any
// letter case. Whole words only, because brand strings here say "Processor", which is no "pro".
bool cpuBrandIsHighEnd(std::string_view brand);
bool cpuBrandIsHighEnd();

}  // namespace feradin
