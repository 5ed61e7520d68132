#pragma once

#include <cstdint>
#include <optional>

#include "olvista/quic-media/QUICDatagramLimits.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"

namespace olvista {

// The sender's cursor over one frame: produces its fragments lazily, in index order, each sharing
// the frame's storage. Once made it cannot fail: every fragment passes `QUICDatagramCodec::validate`
// with the same limits and encodes with the same maximum datagram size.
class QUICDatagramPacketizer {
public:
    // Throws `QUICDatagramError`: datagramTooSmall / datagramTooLarge for the size, invalidFrameSize,
    // invalidSurface / invalidFlags for an audio frame on another surface or marked keyframe,
    // tooManyFragments.
    QUICDatagramPacketizer(QUICMediaFrame frame, std::int64_t maximumDatagramByteCount,
                           const QUICDatagramLimits& limits);

    // The next fragment, or nothing once all were produced (and nothing for ever after).
    std::optional<QUICMediaDatagram> next();

    const QUICMediaFrame& frame() const noexcept { return frame_; }
    std::int64_t fragmentCount() const noexcept { return fragmentCount_; }
    std::int64_t fragmentByteCount() const noexcept { return fragmentByteCount_; }
    std::int64_t fragmentIndex() const noexcept { return fragmentIndex_; }

    // Iterating yields the remaining fragments in index order.
    class Iterator;
    struct Sentinel {};
    Iterator begin();
    Sentinel end() const noexcept { return {}; }

private:
    QUICMediaFrame frame_;
    std::int64_t fragmentCount_ = 0;
    std::int64_t fragmentByteCount_ = 0;
    std::int64_t fragmentIndex_ = 0;
};

class QUICDatagramPacketizer::Iterator {
public:
    using value_type = QUICMediaDatagram;
    using difference_type = std::ptrdiff_t;

    explicit Iterator(QUICDatagramPacketizer* owner) : owner_(owner), current_(owner->next()) {}
    const QUICMediaDatagram& operator*() const { return *current_; }
    Iterator& operator++() {
        current_ = owner_->next();
        return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& iterator, Sentinel) noexcept {
        return !iterator.current_.has_value();
    }

private:
    QUICDatagramPacketizer* owner_;
    std::optional<QUICMediaDatagram> current_;
};

inline QUICDatagramPacketizer::Iterator QUICDatagramPacketizer::begin() {
    return Iterator(this);
}

}  // namespace olvista
