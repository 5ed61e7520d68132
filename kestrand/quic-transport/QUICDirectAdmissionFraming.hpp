#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"

namespace kestrand {

// How the admission record lies on a direct connection's first stream: its header, then the body
// the header announces. The connection reads it so when it answers the request; the listener looks
// at the head of the stream before anyone reads it, to tell whether the whole request is in.
struct QUICDirectAdmissionFraming {
    static constexpr std::size_t headerByteCount = olvista::QUICDirectAdmissionHeader::byteCount;

    // The header at the head of the stream (its first `headerByteCount` bytes); throws for one that
    // does not decode.
    static olvista::QUICDirectAdmissionHeader header(std::span<const std::uint8_t> head);

    // Whether the first `received` bytes of the stream, of which `head` are the first, hold the whole
    // record; `finished` when the stream ended after them. A record that can never be whole (the
    // stream ended short, or its header does not decode) is as far as it will come: it counts as in,
    // for it is answered (and refused) at once.
    static bool isWhole(std::span<const std::uint8_t> head, std::uint64_t received, bool finished);
};

}  // namespace kestrand
