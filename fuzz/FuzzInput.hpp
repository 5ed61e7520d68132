#pragma once

// Reads a fuzz input as a script: small numbers, flags and byte runs taken from the front, zeros
// once it runs out, so that every input is a valid script.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzzing {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

    bool empty() const noexcept { return bytes_.empty(); }
    std::size_t remaining() const noexcept { return bytes_.size(); }

    std::uint8_t u8() {
        if (bytes_.empty()) {
            return 0;
        }
        const auto value = bytes_.front();
        bytes_ = bytes_.subspan(1);
        return value;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
    std::uint32_t u32() { return (std::uint32_t{u16()} << 16) | u16(); }
    std::uint64_t u64() { return (std::uint64_t{u32()} << 32) | u32(); }
    bool flag() { return (u8() & 1) != 0; }

    std::vector<std::uint8_t> bytes(std::size_t count) {
        count = std::min(count, bytes_.size());
        std::vector<std::uint8_t> taken(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(count));
        bytes_ = bytes_.subspan(count);
        return taken;
    }
    std::vector<std::uint8_t> rest() { return bytes(bytes_.size()); }

private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace fuzzing
