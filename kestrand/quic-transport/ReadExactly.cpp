/*
 * Collects exactly the requested number of bytes through repeated receives. Each receive asks for
 * no more than is still missing, and the task is checked for cancellation before and after it. The
 * stream overload turns a QuicStream into a receive function and hands it to the general loop.
 */
#include "kestrand/quic-transport/ReadExactly.hpp"

#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"

namespace kestrand {

asio::awaitable<std::vector<std::uint8_t>> readExactly(std::size_t count, ReceiveChunk receive) {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(count);
    // With a count of 0 the loop never runs, and an empty buffer comes back without any receive.
    while (buffer.size() < count) {
        co_await throwIfCurrentTaskCancelled();
        const auto missing = count - buffer.size();
        auto chunk = co_await receive(missing);
        co_await throwIfCurrentTaskCancelled();
        if (chunk.bytes.empty() || chunk.bytes.size() > missing || chunk.isComplete) {
            throw QUICNativeTransportError(QUICNativeTransportError::Code::invalidProtocol);
        }
        buffer.insert(buffer.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
    co_return buffer;
}

asio::awaitable<std::vector<std::uint8_t>> readExactly(std::size_t count,
                                                       std::shared_ptr<platform::QuicStream> stream) {
    // The lambda holds its own copy of the shared pointer, which keeps the stream alive while any
    // receive it starts is pending; each receive asks for at least 1 byte.
    ReceiveChunk receive = [stream](std::size_t atMost) { return stream->receive(1, atMost); };
    co_return co_await readExactly(count, std::move(receive));
}

}  // namespace kestrand
