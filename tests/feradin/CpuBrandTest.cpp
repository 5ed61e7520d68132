/*
 * Checks the CPU brand helpers: judging a brand string high-end by marker words, and reading the
 * first model name from a cpuinfo-style file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "feradin/CpuBrand.hpp"

namespace feradin {
namespace {

// Markers match in any case but only as whole words: "Maximus Prolific Ultraviolet" holds each
// only as a prefix and fails, while the hyphen in "Pro-Max" separates two markers.
TEST(CpuBrandTest, HighEndMarkersAreWholeWords) {
    const struct {
        const char* brand;
        bool highEnd;
    } cases[] = {
        {"Apple M2 Pro", true},
        {"APPLE M1 MAX", true},
        {"Apple M2 Ultra", true},
        {"Intel(R) Core(TM) i7-10850H CPU @ 2.70GHz", false},
        {"AMD Ryzen 7 PRO 4750U with Radeon Graphics", true},
        {"AMD EPYC 7763 64-Core Processor", false},
        {"Intel(R) Xeon(R) Processor @ 2.20GHz", false},
        {"Maximus Prolific Ultraviolet", false},
        {"Pro-Max", true},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brand);
        EXPECT_EQ(cpuBrandIsHighEnd(c.brand), c.highEnd);
    }
}

TEST(CpuBrandTest, ReadsTheFirstModelName) {
    // The process id in the name keeps concurrent test processes from sharing one file.
    const auto path = std::filesystem::temp_directory_path() / ("cpuinfo-" + std::to_string(::getpid()));
    {
        std::ofstream out(path);
        out << "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: First CPU  \n\n"
               "processor\t: 1\nmodel name\t: Second CPU\n";
    }
    // Only the first processor's model name is returned, with its trailing spaces removed.
    EXPECT_EQ(cpuBrandString(path.string()), "First CPU");
    std::filesystem::remove(path);
    // Once the file is gone the result is an empty string, not an error.
    EXPECT_EQ(cpuBrandString(path.string()), "");
}

}  // namespace
}  // namespace feradin
