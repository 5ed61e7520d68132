#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// Owns secret bytes (shared secrets, exporter secrets, session keys, tickets). Move-only, so a
// secret is never silently duplicated; wiped when destroyed or overwritten; compared in constant
// time. Never log or print its contents.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    explicit SecureBytes(std::size_t size) : bytes_(size, 0) {}
    ~SecureBytes() { wipe(); }

    SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    // An explicit copy, for the few places that must keep a secret in two owners.
    SecureBytes copy() const { return SecureBytes(view()); }

    std::span<const std::uint8_t> view() const noexcept { return bytes_; }
    std::span<std::uint8_t> mutableView() noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }

    // Overwrites the bytes with zeros and empties the buffer.
    void wipe() noexcept;

    // Constant-time in the contents; the sizes are not secret.
    friend bool operator==(const SecureBytes& a, const SecureBytes& b) noexcept;

private:
    std::vector<std::uint8_t> bytes_;
};

// Constant-time comparison of two byte strings of any origin.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace platform
