// What the programs of the remote-login rig report through their sanitizers reaches the test that
// runs the rig: each program is made to go wrong on purpose (see PlantedFault.hpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <ostream>
#include <stdexcept>
#include <string>

#include "tests/support/ProgramSanitizerReports.hpp"
#include "tools/remote-login-rig/PlantedFault.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"

namespace remotelogin {
namespace {

using ::testing::HasSubstr;

// A variable of this process's environment, which the programs started meanwhile inherit.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedVariable() { ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

struct PlantedFaultCase {
    std::string fault;
    std::string program;
    // What the report says about the fault.
    std::string finding;
};

void PrintTo(const PlantedFaultCase& planted, std::ostream* out) {
    *out << planted.fault;
}

class RemoteLoginRigReportTest : public ::testing::TestWithParam<PlantedFaultCase> {};

TEST_P(RemoteLoginRigReportTest, AProgramsSanitizerReportReachesTheTestThatRanTheRig) {
    if (!testsupport::programsRunUnderSanitizers) {
        GTEST_SKIP() << "the programs run without the sanitizers in this build";
    }
    if (!RemoteLoginRig::xvfbIsAvailable()) {
        GTEST_SKIP() << "Xvfb is not available";
    }
    const ScopedVariable planted("BRIVON_RIG_PLANTED_FAULT", GetParam().fault.c_str());
    std::string report;
    RemoteLoginRigOptions options;
    options.onSanitizerReport = [&report](const std::string& text) { report += text; };
    try {
        // Stopped at once: a leak shows in the check as the program is stopped, an error ends it
        // during the rig's start.
        RemoteLoginRig rig(options);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(occurrences(report, "== sanitizer report "), 1u) << report;
    EXPECT_THAT(report, HasSubstr("== sanitizer report " + GetParam().program + "."));
    EXPECT_THAT(report, HasSubstr(GetParam().finding));
}

std::string leakOfPlantedBlock() {
    return "Direct leak of " + std::to_string(plantedLeakByteCount) + " byte(s) in 1 object(s)";
}

INSTANTIATE_TEST_SUITE_P(
    PlantedFaults, RemoteLoginRigReportTest,
    ::testing::Values(PlantedFaultCase{"rig-kestrand:leak", "rig-kestrand", leakOfPlantedBlock()},
                      PlantedFaultCase{"rig-feradin:leak", "rig-feradin", leakOfPlantedBlock()},
                      PlantedFaultCase{"login-screen-stand-in:leak", "login-screen-stand-in",
                                       leakOfPlantedBlock()},
                      PlantedFaultCase{"rig-kestrand:use-after-free", "rig-kestrand",
                                       "AddressSanitizer: heap-use-after-free"},
                      PlantedFaultCase{"rig-kestrand:signed-overflow", "rig-kestrand",
                                       "runtime error: signed integer overflow"}),
    [](const ::testing::TestParamInfo<PlantedFaultCase>& info) {
        std::string name;
        for (const char c : info.param.fault) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// What a program's report file holds when nothing went wrong, and when something did.
TEST(ProgramSanitizerReportsTest, OnlyAFileThatReportsNothingIsPassedOver) {
    const std::string suppressionsUsed =
        "-----------------------------------------------------\n"
        "Suppressions used:\n"
        "  count      bytes template\n"
        "      3       1172 libx265.so\n"
        "-----------------------------------------------------\n\n";
    const std::string noSymbolizer =
        "==9048==WARNING: invalid path to external symbolizer!\n"
        "==9048==WARNING: Failed to use and restart external symbolizer!\n";
    const std::string leak =
        "==9048==ERROR: LeakSanitizer: detected memory leaks\n\n"
        "Direct leak of 64 byte(s) in 1 object(s) allocated from:\n"
        "    #0 0x7f in operator new(unsigned long) (/lib/libasan.so.8+0xdb)\n\n"
        "SUMMARY: AddressSanitizer: 64 byte(s) leaked in 1 allocation(s).\n";
    const struct {
        const char* name;
        std::string text;
        bool reportsNothing;
    } cases[] = {
        {"suppressions that covered every leak", suppressionsUsed, true},
        {"the same, matched without a symbolizer", noSymbolizer + suppressionsUsed, true},
        {"a leak beside the suppressions", leak + suppressionsUsed, false},
        {"a leak reported without a symbolizer", noSymbolizer + leak + suppressionsUsed, false},
        {"a symbolizer warning alone", noSymbolizer, false},
        {"another warning",
         "==9048==WARNING: AddressSanitizer failed to allocate 0x10 bytes\n" + suppressionsUsed, false},
        {"an empty file", "", false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(testsupport::ProgramSanitizerReports::reportsNothing(row.text), row.reportsNothing)
            << row.name;
    }
}

}  // namespace
}  // namespace remotelogin
