#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace olvista {

// An immutable run of bytes whose storage may be shared with other runs.
//
// Media frames are cut into many fragments; sharing the frame's storage lets the packetizer hand
// out fragments without copying or allocating, and lets a reassembler keep the fragments it was
// given without copying them again. Equality compares content, never identity.
class SharedBytes {
public:
    SharedBytes() = default;
    // Takes ownership of the buffer (one small allocation for the shared owner, no copy).
    SharedBytes(std::vector<std::uint8_t> bytes);  // NOLINT(google-explicit-constructor): a byte value
    SharedBytes(std::initializer_list<std::uint8_t> bytes) : SharedBytes(std::vector<std::uint8_t>(bytes)) {}

    // A fresh copy of `bytes` in one allocation.
    static SharedBytes copyOf(std::span<const std::uint8_t> bytes);

    // The `count` bytes from `offset`, sharing this storage. The range must lie inside this run.
    SharedBytes slice(std::size_t offset, std::size_t count) const noexcept;

    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }
    std::uint8_t operator[](std::size_t index) const noexcept { return data_[index]; }
    std::vector<std::uint8_t> toVector() const { return {begin(), end()}; }

    friend bool operator==(const SharedBytes& left, const SharedBytes& right) noexcept;

private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace olvista
