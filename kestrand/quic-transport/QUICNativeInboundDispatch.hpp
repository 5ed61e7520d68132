#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "kestrand/quic-transport/QUICNativeInboundStreamQueue.hpp"
#include "platform/quic/QuicStream.hpp"

namespace kestrand {

using QUICNativeStreamQueue = QUICNativeInboundStreamQueue<std::shared_ptr<platform::QuicStream>>;
using QUICNativeStreamHandling = std::function<asio::awaitable<void>(std::shared_ptr<platform::QuicStream>)>;

// Hands every stream the peer opens to `handle`, each in a task of its own so that a stream held
// for a whole session does not keep the next ones waiting. The first failure of a handling ends
// the dispatch and cancels the others; every handling has returned before the dispatch does, which
// then throws that failure (or the queue's own).
asio::awaitable<void> dispatchInboundStreams(std::shared_ptr<QUICNativeStreamQueue> queue,
                                             QUICNativeStreamHandling handle, asio::any_io_executor executor);

}  // namespace kestrand
