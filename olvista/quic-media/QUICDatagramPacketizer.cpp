/*
 * Splits one encoded media frame into datagram-sized fragments. The constructor checks the
 * datagram size, the frame size and the metadata kind, then fixes the fragment count and an
 * evened-out per-fragment length. Each call to next() then returns the next fragment in index
 * order, as a slice of the frame's shared storage, until the count is used up.
 */
#include "olvista/quic-media/QUICDatagramPacketizer.hpp"

#include <algorithm>

#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"

namespace olvista {

QUICDatagramPacketizer::QUICDatagramPacketizer(QUICMediaFrame frame, std::int64_t maximumDatagramByteCount,
                                               const QUICDatagramLimits& limits)
    : frame_(std::move(frame)) {
    using Code = QUICDatagramError::Code;
    // At least one payload byte must fit after the header, or the capacity below would be zero and
    // the division would fail.
    if (maximumDatagramByteCount < QUICDatagramCodec::headerByteCount + 1) {
        throw QUICDatagramError(Code::datagramTooSmall);
    }
    if (maximumDatagramByteCount > QUICDatagramCodec::maximumDatagramByteCount) {
        throw QUICDatagramError(Code::datagramTooLarge);
    }
    const auto total = static_cast<std::int64_t>(frame_.encodedData.size());
    if (total == 0 || total > limits.maximumFrameByteCount()) {
        throw QUICDatagramError(Code::invalidFrameSize);
    }
    QUICDatagramCodec::validateKind(frame_.metadata);
    const std::int64_t payloadCapacity = maximumDatagramByteCount - QUICDatagramCodec::headerByteCount;
    const std::int64_t count = (total + payloadCapacity - 1) / payloadCapacity;
    if (count > limits.maximumFragmentsPerFrame()) {
        throw QUICDatagramError(Code::tooManyFragments);
    }
    fragmentCount_ = count;
    fragmentByteCount_ = (total + count - 1) / count;
}

std::optional<QUICMediaDatagram> QUICDatagramPacketizer::next() {
    if (fragmentIndex_ >= fragmentCount_) {
        return std::nullopt;
    }
    const auto total = static_cast<std::int64_t>(frame_.encodedData.size());
    const std::int64_t offset = fragmentIndex_ * fragmentByteCount_;
    // Only the last fragment can be shorter, and no length is zero, because
    // (count-1)*fragmentByteCount_ ≤ (count-1)*capacity < total.
    const std::int64_t length = std::min(fragmentByteCount_, total - offset);
    QUICMediaDatagram datagram{
        .metadata = frame_.metadata,
        .totalByteCount = static_cast<std::uint32_t>(total),
        .fragmentOffset = static_cast<std::uint32_t>(offset),
        .fragmentIndex = static_cast<std::uint16_t>(fragmentIndex_),
        .fragmentCount = static_cast<std::uint16_t>(fragmentCount_),
        .encodedData =
            frame_.encodedData.slice(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)),
    };
    ++fragmentIndex_;
    return datagram;
}

}  // namespace olvista
