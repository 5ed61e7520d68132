/*
 * Reads the admission header from the stream's head and judges whether the body it announces has
 * arrived.
 */
#include "kestrand/quic-transport/QUICDirectAdmissionFraming.hpp"

#include <algorithm>
#include <exception>

namespace kestrand {

olvista::QUICDirectAdmissionHeader QUICDirectAdmissionFraming::header(std::span<const std::uint8_t> head) {
    return olvista::QUICDirectAdmissionHeader::decode(head.first(std::min(head.size(), headerByteCount)));
}

bool QUICDirectAdmissionFraming::isWhole(std::span<const std::uint8_t> head, std::uint64_t received,
                                         bool finished) {
    // Until the whole header is present the body length is unknown, so only an ended stream counts
    // as whole.
    if (received < headerByteCount || head.size() < headerByteCount) {
        return finished;
    }
    try {
        return received - headerByteCount >= header(head).bodyByteCount() || finished;
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace kestrand
