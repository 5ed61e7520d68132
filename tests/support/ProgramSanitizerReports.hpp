#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define BRIVON_PROGRAMS_UNDER_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIVON_PROGRAMS_UNDER_SANITIZERS 1
#endif
#endif

extern char** environ;

namespace testsupport {

// Whether the programs a test starts run under the sanitizers: they are built with the tests, alike.
#ifdef BRIVON_PROGRAMS_UNDER_SANITIZERS
inline constexpr bool programsRunUnderSanitizers = true;
#else
inline constexpr bool programsRunUnderSanitizers = false;
#endif

// The sanitizer reports (errors, leaks) of the programs a test starts. A program's stderr is often
// not read, or not kept at all, and its exit status says nothing about what went wrong: so each
// program started with `environment(name)` writes its reports into a folder of this object's own,
// one file per process ("NAME.PID"), which the test reads with `take()` once the program has ended.
// In a build without the sanitizers there is nothing to report, and this does nothing.
class ProgramSanitizerReports {
public:
    ProgramSanitizerReports() {
        if constexpr (programsRunUnderSanitizers) {
            std::string pattern = (std::filesystem::temp_directory_path() / "brivon-reports-XXXXXX").string();
            if (::mkdtemp(pattern.data()) != nullptr) {
                folder_ = pattern;
                std::error_code error;
                std::filesystem::create_directory(folder_ / "suppressions", error);
                std::ofstream(folder_ / "suppressions" / "leaks") << leakSuppressions;
            }
        }
    }
    ~ProgramSanitizerReports() {
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    ProgramSanitizerReports(const ProgramSanitizerReports&) = delete;
    ProgramSanitizerReports& operator=(const ProgramSanitizerReports&) = delete;

    // The variables to set in the environment of a program started now, called `name` in the
    // reports: its sanitizers report into this folder, UBSan with a stack and ending the program,
    // LeakSanitizer when it checks (at exit, or where the program asks for it). What the test's own
    // environment asks of the sanitizers stays, except where it goes against these. Empty without
    // the sanitizers.
    std::map<std::string, std::string> environment(std::string_view name) const {
        if (folder_.empty()) {
            return {};
        }
        const auto logPath = "log_path=" + (folder_ / std::string(name)).string();
        const auto suppressions = "suppressions=" + (folder_ / "suppressions" / "leaks").string();
        return {
            {"ASAN_OPTIONS", inherited("ASAN_OPTIONS") + "detect_leaks=1:" + logPath},
            {"LSAN_OPTIONS", inherited("LSAN_OPTIONS") + suppressions + ":" + logPath},
            {"UBSAN_OPTIONS", inherited("UBSAN_OPTIONS") + "print_stacktrace=1:halt_on_error=1:" + logPath},
        };
    }

    // The whole environment of a program started now, as "NAME=VALUE" entries: this process's own,
    // with `name`'s variables above and `set` replacing what it has, and without `unset`.
    std::vector<std::string> childEnvironment(std::string_view name,
                                              std::map<std::string, std::string> set = {},
                                              const std::vector<std::string>& unset = {}) const {
        set.merge(environment(name));
        std::vector<std::string> entries;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable(*entry);
            const auto variableName = variable.substr(0, variable.find('='));
            if (!set.contains(variableName) &&
                std::find(unset.begin(), unset.end(), variableName) == unset.end()) {
                entries.push_back(variable);
            }
        }
        for (const auto& [variable, value] : set) {
            entries.push_back(variable + "=" + value);
        }
        return entries;
    }

    // Every report written since the last call, each under a line naming its file (program and
    // process); empty when there is none. Read reports are removed.
    std::string take() {
        if (folder_.empty()) {
            return {};
        }
        std::vector<std::filesystem::path> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
            files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        std::string reports;
        for (const auto& file : files) {
            if (!std::filesystem::is_regular_file(file, error)) {
                continue;
            }
            std::ostringstream read;
            read << std::ifstream(file).rdbuf();
            const auto text = read.str();
            std::filesystem::remove(file, error);
            if (reportsNothing(text)) {
                continue;
            }
            reports += "== sanitizer report " + file.filename().string() + " ==\n" + text;
            if (reports.back() != '\n') {
                reports += '\n';
            }
        }
        return reports;
    }

    // Whether a program's report file says nothing wrong: LeakSanitizer lists the suppressions it
    // used even when they covered every leak, and warns when it had no symbolizer to match them with.
    static bool reportsNothing(const std::string& text) {
        std::istringstream lines(text);
        std::string line;
        bool listsSuppressions = false;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string first, second, third, more;
            words >> first >> second >> third;
            const bool rule = !third.empty() && !(words >> more) &&
                              first.find_first_not_of("0123456789") == std::string::npos &&
                              second.find_first_not_of("0123456789") == std::string::npos;
            if (line == "Suppressions used:") {
                listsSuppressions = true;
            } else if (isSymbolizerWarning(line)) {
                continue;  // matching a suppression without a symbolizer
            } else if (!first.empty() && line.find_first_not_of('-') != std::string::npos && !rule &&
                       !(first == "count" && second == "bytes" && third == "template")) {
                return false;
            }
        }
        return listsSuppressions;
    }

private:
    // "==PID==WARNING: invalid path to external symbolizer!" and the like: the sanitizer found no
    // symbolizer to name the frames it matched against the suppressions with.
    static bool isSymbolizerWarning(const std::string& line) {
        const auto warning = line.find("==WARNING: ");
        return line.starts_with("==") && warning != std::string::npos &&
               line.find("external symbolizer", warning) != std::string::npos;
    }

    // Leaks of other people's libraries that our programs cannot free, one rule each, narrow and
    // with the reason; everything else a program loses is reported.
    static constexpr const char* leakSuppressions =
        // libx265 3.5 (Debian 12): every x265_encoder_open copies its parameters once more than it
        // frees (one x265_param and two of its strings, about 1.2 KB), out of reach of its caller.
        // The agent opens an HEVC encoder for each session that streams HEVC.
        "leak:libx265.so\n";

    // The test's own options for `variable`, ready for more to follow.
    static std::string inherited(const char* variable) {
        const char* value = ::getenv(variable);
        return value != nullptr && *value != '\0' ? std::string(value) + ":" : std::string();
    }

    std::filesystem::path folder_;
};

}  // namespace testsupport
