#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/quic/QuicStream.hpp"

namespace kestrand {

// One receive of at least 1 and at most the given number of bytes.
using ReceiveChunk = std::function<asio::awaitable<platform::StreamChunk>(std::size_t atMost)>;

// Reads exactly `count` bytes. An empty chunk, a chunk longer than asked, or the end of the peer's
// stream (even with the last missing bytes) is QUICNativeTransportError::invalidProtocol; errors of
// the receive pass through; a cancelled task gets the cancellation error.
asio::awaitable<std::vector<std::uint8_t>> readExactly(std::size_t count, ReceiveChunk receive);
asio::awaitable<std::vector<std::uint8_t>> readExactly(std::size_t count,
                                                       std::shared_ptr<platform::QuicStream> stream);

}  // namespace kestrand
