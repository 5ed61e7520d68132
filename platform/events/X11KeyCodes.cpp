#include "platform/events/X11KeyCodes.hpp"

#include <array>
#include <utility>

namespace platform {

namespace {

// (virtual key code, evdev KEY_* code)
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 82> evdevTable{{
    {0, 30},
    {1, 31},
    {2, 32},
    {3, 33},
    {4, 35},
    {5, 34},
    {6, 44},
    {7, 45},
    {8, 46},
    {9, 47},
    {11, 48},
    {12, 16},
    {13, 17},
    {14, 18},
    {15, 19},
    {16, 21},
    {17, 20},
    {18, 2},
    {19, 3},
    {20, 4},
    {21, 5},
    {22, 7},
    {23, 6},
    {24, 13},
    {25, 10},
    {26, 8},
    {27, 12},
    {28, 9},
    {29, 11},
    {30, 27},
    {31, 24},
    {32, 22},
    {33, 26},
    {34, 23},
    {35, 25},
    {36, 28},
    {37, 38},
    {38, 36},
    {39, 40},
    {40, 37},
    {41, 39},
    {42, 43},
    {43, 51},
    {44, 53},
    {45, 49},
    {46, 50},
    {47, 52},
    {48, 15},
    {49, 57},
    {50, 41},
    {51, 14},
    {53, 1},
    // modifiers: right command, command, shift, caps lock, option, control, right shift, right option, right
    // control
    {54, 97},
    {55, 29},
    {56, 42},
    {57, 58},
    {58, 100},
    {59, 29},
    {60, 54},
    {61, 100},
    {62, 97},
    // F1-F12
    {122, 59},
    {120, 60},
    {99, 61},
    {118, 62},
    {96, 63},
    {97, 64},
    {98, 65},
    {100, 66},
    {101, 67},
    {109, 68},
    {103, 87},
    {111, 88},
    // Home, Page Up, Forward Delete, End, Page Down, arrows
    {115, 102},
    {116, 104},
    {117, 111},
    {119, 107},
    {121, 109},
    {123, 105},
    {124, 106},
    {125, 108},
    {126, 103},
}};

}  // namespace

std::optional<std::uint8_t> X11KeyCodes::keycode(std::uint16_t virtualKeyCode) noexcept {
    for (const auto& [vk, evdev] : evdevTable) {
        if (vk == virtualKeyCode)
            return static_cast<std::uint8_t>(evdev + evdevOffset);
    }
    return std::nullopt;
}

}  // namespace platform
