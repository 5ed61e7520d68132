#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testclient {

// What the command-line program is asked to do: connect, optionally click and type, and save the
// login screen before and after as PNG files.
struct TestClientCommandLine {
    std::string host;
    std::uint16_t port = 0;
    std::string credentialPath;
    std::optional<std::string> typedText;
    bool pressesReturn = false;
    std::optional<std::pair<double, double>> clickAt;
    std::optional<std::string> beforePath;
    std::optional<std::string> afterPath;
    bool offersVideoDatagrams = true;
    // How long the screen is watched after the input before the last frame is saved.
    std::chrono::milliseconds settle{1'500};
    std::chrono::milliseconds timeout{20'000};

    // Throws std::invalid_argument with a usage text for anything it cannot read.
    static TestClientCommandLine parse(const std::vector<std::string>& arguments);
    static const char* usage();
};

}  // namespace testclient
