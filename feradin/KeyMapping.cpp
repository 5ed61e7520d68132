#include "feradin/KeyMapping.hpp"

#include <utility>

#include "feradin/ModifierFlagsBridge.hpp"

namespace feradin {

namespace {

using Flags = olvista::InputEvent::ModifierFlags;

constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 83> hidTable{{
    // a-z
    {4, 0},
    {5, 11},
    {6, 8},
    {7, 2},
    {8, 14},
    {9, 3},
    {10, 5},
    {11, 4},
    {12, 34},
    {13, 38},
    {14, 40},
    {15, 37},
    {16, 46},
    {17, 45},
    {18, 31},
    {19, 35},
    {20, 12},
    {21, 15},
    {22, 1},
    {23, 17},
    {24, 32},
    {25, 9},
    {26, 13},
    {27, 7},
    {28, 16},
    {29, 6},
    // 1-9, 0
    {30, 18},
    {31, 19},
    {32, 20},
    {33, 21},
    {34, 23},
    {35, 22},
    {36, 26},
    {37, 28},
    {38, 25},
    {39, 29},
    // Return, Escape, Delete, Tab, Space
    {40, 36},
    {41, 53},
    {42, 51},
    {43, 48},
    {44, 49},
    // minus, equals, brackets, backslash
    {45, 27},
    {46, 24},
    {47, 33},
    {48, 30},
    {49, 42},
    // semicolon, quote, grave, comma, period, slash
    {51, 41},
    {52, 39},
    {53, 50},
    {54, 43},
    {55, 47},
    {56, 44},
    // Caps Lock
    {57, 57},
    // F1-F12
    {58, 122},
    {59, 120},
    {60, 99},
    {61, 118},
    {62, 96},
    {63, 97},
    {64, 98},
    {65, 100},
    {66, 101},
    {67, 109},
    {68, 103},
    {69, 111},
    // Home, Page Up, Forward Delete, End, Page Down
    {74, 115},
    {75, 116},
    {76, 117},
    {77, 119},
    {78, 121},
    // Right, Left, Down, Up
    {79, 124},
    {80, 123},
    {81, 125},
    {82, 126},
    // Function
    {101, 63},
    // Left and right Control, Shift, Option, Command
    {224, 59},
    {225, 56},
    {226, 58},
    {227, 55},
    {228, 62},
    {229, 60},
    {230, 61},
    {231, 54},
}};

constexpr std::array<KeyMapping::ModifierKey, 8> modifierTable{{
    {225, 56, Flags::shift, 0x2},
    {229, 60, Flags::shift, 0x4},
    {224, 59, Flags::control, 0x1},
    {228, 62, Flags::control, 0x2000},
    {226, 58, Flags::option, 0x20},
    {230, 61, Flags::option, 0x40},
    {227, 55, Flags::command, 0x8},
    {231, 54, Flags::command, 0x10},
}};

std::uint64_t genericBit(std::uint32_t flag) {
    return ModifierFlagsBridge::eventFlags(Flags{flag});
}

}  // namespace

std::optional<std::uint16_t> KeyMapping::hidToVirtualKeyCode(std::uint16_t hidUsage) noexcept {
    for (const auto& [hid, vk] : hidTable) {
        if (hid == hidUsage)
            return vk;
    }
    return std::nullopt;
}

const std::array<KeyMapping::ModifierKey, 8>& KeyMapping::modifierKeys() noexcept {
    return modifierTable;
}

const KeyMapping::ModifierKey* KeyMapping::modifierKey(std::uint16_t cgKeyCode) noexcept {
    for (const auto& entry : modifierTable) {
        if (entry.cgKeyCode == cgKeyCode)
            return &entry;
    }
    return nullptr;
}

std::uint64_t KeyMapping::functionKeyFlags(std::uint16_t virtualKeyCode) noexcept {
    switch (virtualKeyCode) {
        // F1-F12
        case 96:
        case 97:
        case 98:
        case 99:
        case 100:
        case 101:
        case 103:
        case 109:
        case 111:
        case 118:
        case 120:
        case 122:
        // Home, Page Up, Forward Delete, End, Page Down
        case 115:
        case 116:
        case 117:
        case 119:
        case 121:
            return ModifierFlagsBridge::functionFlag;
        // Arrows
        case 123:
        case 124:
        case 125:
        case 126:
            return ModifierFlagsBridge::functionFlag | numericPadFlag;
        default:
            return 0;
    }
}

std::set<std::uint16_t> KeyMapping::inferredModifierKeyCodes(std::uint64_t flags,
                                                             std::optional<std::uint16_t> pressedKeyCode,
                                                             const std::set<std::uint16_t>& held) {
    std::set<std::uint16_t> result;
    for (const auto& entry : modifierTable) {
        if ((flags & genericBit(entry.flag)) != 0 && (flags & entry.deviceFlag) != 0)
            result.insert(entry.cgKeyCode);
    }
    for (const auto& entry : modifierTable) {
        if ((flags & genericBit(entry.flag)) == 0)
            continue;
        bool alreadyPresent = false;
        for (const auto& sibling : modifierTable) {
            if (sibling.flag == entry.flag && result.contains(sibling.cgKeyCode))
                alreadyPresent = true;
        }
        if (alreadyPresent)
            continue;

        std::optional<std::uint16_t> candidate;
        std::set<std::uint16_t> kept;
        for (const auto& sibling : modifierTable) {
            if (sibling.flag != entry.flag)
                continue;
            if (pressedKeyCode && sibling.cgKeyCode == *pressedKeyCode)
                candidate = sibling.cgKeyCode;
            if (held.contains(sibling.cgKeyCode))
                kept.insert(sibling.cgKeyCode);
        }
        if (candidate) {
            if (kept.contains(*candidate) && kept.size() > 1) {
                kept.erase(*candidate);
            } else {
                kept.insert(*candidate);
            }
        }
        if (kept.empty()) {
            result.insert(entry.cgKeyCode);
        } else {
            result.insert(kept.begin(), kept.end());
        }
    }
    return result;
}

platform::SyntheticEvent KeyMapping::makeKeyboardEvent(std::uint16_t virtualKeyCode, bool keyDown,
                                                       ModifierFlags modifiers,
                                                       const std::optional<std::string>& characters,
                                                       const std::set<std::uint16_t>& heldModifierKeyCodes) {
    platform::SyntheticEvent event;
    event.type = keyDown ? platform::SyntheticEvent::Type::keyDown : platform::SyntheticEvent::Type::keyUp;
    if (isModifierRange(virtualKeyCode))
        event.type = platform::SyntheticEvent::Type::flagsChanged;
    event.virtualKeyCode = virtualKeyCode;
    event.keyDown = keyDown;
    if (characters)
        event.unicodeString = utf16Units(*characters);

    std::uint64_t flags = ModifierFlagsBridge::eventFlags(modifiers) | nonCoalescedFlag;
    for (const auto& entry : modifierTable) {
        if (heldModifierKeyCodes.contains(entry.cgKeyCode) && modifiers.contains(entry.flag)) {
            flags |= entry.deviceFlag;
        }
    }
    const auto pressed = keyDown ? std::optional<std::uint16_t>(virtualKeyCode) : std::nullopt;
    for (const auto code : inferredModifierKeyCodes(flags, pressed, {})) {
        if (const auto* entry = modifierKey(code))
            flags |= entry->deviceFlag;
    }
    event.flags = flags | functionKeyFlags(virtualKeyCode);
    return event;
}

std::u16string utf16Units(const std::string& utf8) {
    std::u16string out;
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(utf8[at]); };
    while (i < utf8.size()) {
        const unsigned char lead = byte(i);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        char32_t scalar = 0xFFFD;
        if (length == 0 || i + length > utf8.size()) {
            length = 1;
        } else {
            scalar = length == 1   ? lead
                     : length == 2 ? (lead & 0x1F)
                     : length == 3 ? (lead & 0x0F)
                                   : (lead & 0x07);
            for (std::size_t k = 1; k < length; ++k) {
                if ((byte(i + k) & 0xC0) != 0x80) {
                    scalar = 0xFFFD;
                    length = k;
                    break;
                }
                scalar = (scalar << 6) | (byte(i + k) & 0x3F);
            }
        }
        i += length;
        if (scalar >= 0x10000 && scalar <= 0x10FFFF) {
            scalar -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
        } else if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
        } else {
            out.push_back(static_cast<char16_t>(scalar));
        }
    }
    return out;
}

}  // namespace feradin
