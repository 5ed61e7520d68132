#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "platform/crypto/RandomSource.hpp"

namespace platform {

// A repeatable RandomSource for tests. Bytes queued with `enqueue` come out first, in order (for
// tests that need a known nonce or key); after them, a SplitMix64 stream from the seed. Two
// instances with the same seed and the same queue produce the same bytes.
class DeterministicRandom final : public RandomSource {
public:
    explicit DeterministicRandom(std::uint64_t seed = 0x5EED) : state_(seed) {}

    void enqueue(std::span<const std::uint8_t> bytes) {
        scripted_.insert(scripted_.end(), bytes.begin(), bytes.end());
    }

    void fill(std::span<std::uint8_t> out) override {
        for (auto& byte : out) {
            if (!scripted_.empty()) {
                byte = scripted_.front();
                scripted_.pop_front();
                continue;
            }
            if (available_ == 0) {
                word_ = next();
                available_ = 8;
            }
            byte = static_cast<std::uint8_t>(word_);
            word_ >>= 8;
            --available_;
        }
        produced_ += out.size();
    }

    // How many bytes have been handed out so far.
    std::size_t produced() const noexcept { return produced_; }

private:
    std::uint64_t next() noexcept {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    std::uint64_t state_;
    std::uint64_t word_ = 0;
    std::size_t available_ = 0;
    std::size_t produced_ = 0;
    std::deque<std::uint8_t> scripted_;
};

}  // namespace platform
