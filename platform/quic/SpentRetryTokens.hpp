#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// The Retry tokens that already started a connection, so that each starts one at most. A token is
// known by the connection ID its Retry gave the client, which the client's Initial carries as its
// destination: a fresh random one per Retry, which the token is bound to. An ID is remembered until
// the token it stands for can no longer be valid, or until `capacity` newer ones push it out,
// oldest first.
//
// Memory: 32 bytes an ID in a ring of IDs in the order they were spent, and an open-addressed
// index of 4 bytes a slot at twice the ring's size: 40 bytes an ID, 2.5 MiB for the default
// capacity of 65,536 (tokens live 10 s, so that covers 6,500 connections a second). Both grow by
// doubling from nothing as IDs are spent; none is given back.
class SpentRetryTokens {
public:
    static constexpr std::size_t defaultCapacity = 65'536;

    explicit SpentRetryTokens(std::size_t capacity = defaultCapacity);

    // Records `id` as spent until `forgetAt`. False, changing nothing, when it already is.
    bool spend(std::span<const std::uint8_t> id, ngtcp2_tstamp now, ngtcp2_tstamp forgetAt);
    bool isSpent(std::span<const std::uint8_t> id, ngtcp2_tstamp now);
    // Makes `id` unspent again (its connection never started).
    void release(std::span<const std::uint8_t> id);
    // IDs remembered and not released.
    std::size_t size() const { return live_; }

private:
    struct Entry {
        std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> id{};
        std::uint8_t length = 0;
        bool live = false;
        ngtcp2_tstamp forgetAt = 0;
    };
    static constexpr std::uint32_t emptySlot = 0;
    static constexpr std::size_t notFound = static_cast<std::size_t>(-1);

    void forgetExpired(ngtcp2_tstamp now);
    void forgetOldest();
    void grow();
    std::size_t homeSlot(std::span<const std::uint8_t> id) const;
    std::size_t findSlot(std::span<const std::uint8_t> id) const;
    void insertSlot(std::size_t entry);
    void eraseSlot(std::size_t slot);
    static std::span<const std::uint8_t> idOf(const Entry& entry) { return {entry.id.data(), entry.length}; }

    std::size_t capacity_;
    // A ring: `count_` entries from `head_`, oldest first; released ones stay until their turn.
    std::vector<Entry> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t live_ = 0;
    // Linear probing; a slot holds its entry's ring index plus one, or emptySlot.
    std::vector<std::uint32_t> slots_;
};

}  // namespace platform
