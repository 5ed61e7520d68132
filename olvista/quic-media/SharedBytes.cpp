/*
 * Builds byte runs that point into storage kept alive by a shared owner, either a moved-in vector
 * or a fresh copy, and cuts slices that share that same owner.
 */
#include "olvista/quic-media/SharedBytes.hpp"

#include <algorithm>
#include <cstring>

namespace olvista {

// An empty input leaves no owner and a null pointer, exactly as a default-constructed run does.
SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
}

SharedBytes SharedBytes::copyOf(std::span<const std::uint8_t> bytes) {
    SharedBytes result;
    if (bytes.empty()) {
        return result;
    }
    // The storage is left uninitialized because `memcpy` overwrites every byte at once.
    auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(storage.get(), bytes.data(), bytes.size());
    result.data_ = storage.get();
    result.size_ = bytes.size();
    result.owner_ = std::move(storage);
    return result;
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t count) const noexcept {
    SharedBytes result;
    // A zero-length slice gets no owner, so it keeps no storage alive whatever the offset.
    if (count == 0) {
        return result;
    }
    result.owner_ = owner_;
    result.data_ = data_ + offset;
    result.size_ = count;
    return result;
}

bool operator==(const SharedBytes& left, const SharedBytes& right) noexcept {
    return std::ranges::equal(left.span(), right.span());
}

}  // namespace olvista
