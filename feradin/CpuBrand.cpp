#include "feradin/CpuBrand.hpp"

#include <array>
#include <cctype>
#include <fstream>

namespace feradin {

namespace {

bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::string cpuBrandString(const std::string& cpuinfoPath) {
    std::ifstream input(cpuinfoPath);
    std::string line;
    while (std::getline(input, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        if (trim(std::string_view(line).substr(0, colon)) == "model name") {
            return std::string(trim(std::string_view(line).substr(colon + 1)));
        }
    }
    return {};
}

bool cpuBrandIsHighEnd(std::string_view brand) {
    static constexpr std::array<std::string_view, 3> markers{"ultra", "max", "pro"};
    std::string lowered(brand);
    for (auto& c : lowered) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const auto marker : markers) {
        std::size_t start = 0;
        while (start < lowered.size()) {
            while (start < lowered.size() && !isWordCharacter(lowered[start])) {
                ++start;
            }
            std::size_t end = start;
            while (end < lowered.size() && isWordCharacter(lowered[end])) {
                ++end;
            }
            if (std::string_view(lowered).substr(start, end - start) == marker) {
                return true;
            }
            start = end;
        }
    }
    return false;
}

bool cpuBrandIsHighEnd() {
    return cpuBrandIsHighEnd(cpuBrandString());
}

}  // namespace feradin
