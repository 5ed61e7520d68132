#include "olvista/framed/PairingMessageCodec.hpp"

#include <algorithm>

namespace olvista {
namespace {

constexpr std::size_t headerByteCount = 4;

std::uint32_t readLength(std::span<const std::uint8_t> header) noexcept {
    return std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 | std::uint32_t{header[2]} << 8 |
           std::uint32_t{header[3]};
}

void checkLength(std::uint32_t length) {
    if (length > PairingMessageCodec::maximumPayloadLength) {
        throw PairingMessageCodecError(PairingMessageCodecError::Code::payloadTooLarge);
    }
}

PairingMessage readFrame(std::span<const std::uint8_t> json) {
    return decodeJson<PairingMessage>(json);
}

}  // namespace

std::vector<std::uint8_t> PairingMessageCodec::encode(const PairingMessage& message) {
    const std::string json = encodeJson(message);
    if (json.size() > maximumPayloadLength) {
        throw PairingMessageCodecError(PairingMessageCodecError::Code::payloadTooLarge);
    }
    const auto length = static_cast<std::uint32_t>(json.size());
    std::vector<std::uint8_t> frame;
    frame.reserve(headerByteCount + json.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    frame.insert(frame.end(), json.begin(), json.end());
    return frame;
}

std::vector<PairingMessage> PairingMessageCodec::Decoder::feed(std::span<const std::uint8_t> bytes) {
    std::vector<PairingMessage> messages;
    std::span<const std::uint8_t> rest = bytes;
    // Takes up to `count` more bytes of the input into the buffer.
    const auto take = [this, &rest](std::size_t count) {
        const std::size_t taken = std::min(count, rest.size());
        buffer_.insert(buffer_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(taken));
        rest = rest.subspan(taken);
    };
    // Keeps the first `count` bytes of the input as the start of the next frame, when nothing is
    // pending. Assigning says what happens: an insert at the end of the empty buffer would do the same,
    // but GCC 12 at -O3 cannot see that such an insert has no tail to move behind the new bytes and
    // reports a write past the fresh allocation (-Wstringop-overflow).
    const auto startPending = [this, &rest](std::size_t count) {
        buffer_.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(count));
        rest = rest.subspan(count);
    };
    // On a JSON error the bytes not yet looked at stay behind the frame that failed.
    const auto keepRest = [this, &rest] {
        buffer_.insert(buffer_.end(), rest.begin(), rest.end());
        rest = {};
    };

    while (true) {
        if (!buffer_.empty()) {
            // A frame begun in an earlier call: complete its header, check it, then its body.
            if (buffer_.size() < headerByteCount) {
                take(headerByteCount - buffer_.size());
                if (buffer_.size() < headerByteCount) {
                    break;
                }
            }
            const std::uint32_t length = readLength(buffer_);
            checkLength(length);
            const std::size_t frameSize = headerByteCount + length;
            if (buffer_.size() < frameSize) {
                buffer_.reserve(frameSize);
                take(frameSize - buffer_.size());
                if (buffer_.size() < frameSize) {
                    break;
                }
            }
            std::vector<std::uint8_t> frame(buffer_.begin() + headerByteCount,
                                            buffer_.begin() + static_cast<std::ptrdiff_t>(frameSize));
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(frameSize));
            try {
                messages.push_back(readFrame(frame));
            } catch (...) {
                keepRest();
                throw;
            }
            continue;
        }
        // Nothing pending: read whole frames straight from the input and keep only a partial tail.
        if (rest.size() < headerByteCount) {
            startPending(rest.size());
            break;
        }
        const std::uint32_t length = readLength(rest);
        if (length > maximumPayloadLength) {
            startPending(headerByteCount);
            checkLength(length);
        }
        const std::size_t frameSize = headerByteCount + length;
        if (rest.size() < frameSize) {
            buffer_.reserve(frameSize);
            startPending(rest.size());
            break;
        }
        const auto frame = rest.subspan(headerByteCount, length);
        rest = rest.subspan(frameSize);
        try {
            messages.push_back(readFrame(frame));
        } catch (...) {
            keepRest();
            throw;
        }
    }
    return messages;
}

}  // namespace olvista
