#pragma once

#include <cstdint>
#include <utility>

#include "olvista/messages/InputEvent.hpp"

namespace feradin {

// The two conversions from the client's input model to synthetic event values.
struct ModifierFlagsBridge {
    static constexpr std::uint64_t capsLockFlag = 0x10000;
    static constexpr std::uint64_t shiftFlag = 0x20000;
    static constexpr std::uint64_t controlFlag = 0x40000;
    static constexpr std::uint64_t optionFlag = 0x80000;
    static constexpr std::uint64_t commandFlag = 0x100000;
    static constexpr std::uint64_t functionFlag = 0x800000;

    // Only the generic modifier bits; unnamed client bits are ignored.
    static std::uint64_t eventFlags(olvista::InputEvent::ModifierFlags modifiers) noexcept;
    // (scroll phase, momentum phase) of a scroll event.
    static std::pair<std::int64_t, std::int64_t> scrollPhases(
        olvista::InputEvent::Scroll::Phase phase) noexcept;
};

}  // namespace feradin
