/*
 * Remembers spent connection IDs in a ring kept in the order they were spent, with a power-of-two
 * linear-probing index over the ring for lookups. spend, isSpent and release each go through
 * findSlot. spend and isSpent first drop expired entries from the ring's front. When the ring is
 * full, spend either grows it or pushes out its oldest entry. Released entries stay in the ring,
 * marked not live, until they reach the front, so count_ counts ring entries while live_ counts
 * only the entries the index holds.
 */
#include "platform/quic/SpentRetryTokens.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <string_view>

namespace platform {
namespace {

// The size grow gives an empty ring; later sizes double (16, 32, 64, ...) up to capacity_.
constexpr std::size_t smallestRing = 16;

// Compares lengths as well as bytes, so an ID never matches a longer or shorter one that starts
// with the same bytes.
bool sameId(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// The index holds ring positions in 32 bits.
SpentRetryTokens::SpentRetryTokens(std::size_t capacity)
    : capacity_(std::clamp<std::size_t>(capacity, 1, std::size_t{1} << 30)) {}

bool SpentRetryTokens::spend(std::span<const std::uint8_t> id, ngtcp2_tstamp now, ngtcp2_tstamp forgetAt) {
    if (id.empty() || id.size() > NGTCP2_MAX_CIDLEN) {
        return false;  // no connection ID a QUIC header can carry: nothing such was ever handed out
    }
    // Runs before the lookup, so an ID whose entry has just expired counts as unspent and can be
    // spent again.
    forgetExpired(now);
    // A released ID is no longer in the index, so it can be spent again here even though its old
    // entry still sits in the ring.
    if (findSlot(id) != notFound) {
        return false;
    }
    // With a full ring under capacity, the ring doubles; at capacity, the oldest entry (live or
    // released) is dropped to make room.
    if (count_ == ring_.size()) {
        if (ring_.size() < capacity_) {
            grow();
        } else {
            forgetOldest();
        }
    }
    // The slot after the newest entry. Right after grow, head_ is 0, so with 16 entries in a
    // 32-entry ring the new one goes to index 16.
    const std::size_t index = (head_ + count_) % ring_.size();
    Entry& entry = ring_[index];
    std::copy(id.begin(), id.end(), entry.id.begin());
    entry.length = static_cast<std::uint8_t>(id.size());
    entry.live = true;
    entry.forgetAt = forgetAt;
    ++count_;
    ++live_;
    insertSlot(index);
    return true;
}

bool SpentRetryTokens::isSpent(std::span<const std::uint8_t> id, ngtcp2_tstamp now) {
    forgetExpired(now);
    return findSlot(id) != notFound;
}

void SpentRetryTokens::release(std::span<const std::uint8_t> id) {
    const std::size_t slot = findSlot(id);
    if (slot == notFound) {
        return;
    }
    // Index slots hold the ring index plus one, hence the minus one. The ring entry stays in
    // place; clearing `live` keeps forgetOldest from erasing it from the index a second time.
    ring_[slots_[slot] - 1].live = false;
    --live_;
    eraseSlot(slot);
}

// Entries are spent in time order with the same lifetime, so the ones due are at the front.
void SpentRetryTokens::forgetExpired(ngtcp2_tstamp now) {
    // An entry whose forgetAt equals `now` is already forgotten.
    while (count_ > 0 && ring_[head_].forgetAt <= now) {
        forgetOldest();
    }
}

void SpentRetryTokens::forgetOldest() {
    Entry& oldest = ring_[head_];
    // Only live entries are in the index, because release erased the others already.
    if (oldest.live) {
        eraseSlot(findSlot(idOf(oldest)));
        oldest.live = false;
        --live_;
    }
    head_ = (head_ + 1) % ring_.size();
    --count_;
}

// Copies the entries oldest first to indexes 0 onward, then rebuilds the index because every ring
// index has changed. The index gets the power of two at or above twice the ring size (64 slots for
// a ring of 32, 128 for 48), so it is at most half full and a probe always reaches an empty slot.
void SpentRetryTokens::grow() {
    const std::size_t size = std::min(capacity_, std::max(smallestRing, 2 * ring_.size()));
    std::vector<Entry> ring(size);
    for (std::size_t i = 0; i < count_; ++i) {
        ring[i] = ring_[(head_ + i) % ring_.size()];
    }
    ring_ = std::move(ring);
    head_ = 0;
    slots_.assign(std::bit_ceil(2 * size), emptySlot);
    for (std::size_t i = 0; i < count_; ++i) {
        if (ring_[i].live) {
            insertSlot(i);
        }
    }
}

// The mask works only because the index size is a power of two.
std::size_t SpentRetryTokens::homeSlot(std::span<const std::uint8_t> id) const {
    const std::string_view bytes(reinterpret_cast<const char*>(id.data()), id.size());
    return std::hash<std::string_view>{}(bytes) & (slots_.size() - 1);
}

// Absence is proven once probing reaches an empty slot; the half-empty index guarantees that this
// loop ends.
std::size_t SpentRetryTokens::findSlot(std::span<const std::uint8_t> id) const {
    if (slots_.empty()) {
        return notFound;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = homeSlot(id);; slot = (slot + 1) & mask) {
        if (slots_[slot] == emptySlot) {
            return notFound;
        }
        if (sameId(idOf(ring_[slots_[slot] - 1]), id)) {
            return slot;
        }
    }
}

void SpentRetryTokens::insertSlot(std::size_t entry) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = homeSlot(idOf(ring_[entry]));
    while (slots_[slot] != emptySlot) {
        slot = (slot + 1) & mask;
    }
    slots_[slot] = static_cast<std::uint32_t>(entry + 1);
}

// Backward-shift deletion: the entries after the hole that would no longer be found past it move
// into it, so lookups need no tombstones.
void SpentRetryTokens::eraseSlot(std::size_t slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = slot;
    for (std::size_t next = (hole + 1) & mask; slots_[next] != emptySlot; next = (next + 1) & mask) {
        const std::size_t home = homeSlot(idOf(ring_[slots_[next] - 1]));
        // Moves the entry at `next` into the hole only if the hole lies on its probe path from its
        // home slot, measured cyclically. Example with 8 slots, home 6, hole 7 and next 1:
        // home-to-next is 3 and hole-to-next is 2, so the entry moves into slot 7.
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = emptySlot;
}

}  // namespace platform
