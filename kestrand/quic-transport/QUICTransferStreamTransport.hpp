#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kestrand/quic-transport/QUICProbeSessionLifetime.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"
#include "platform/async/Task.hpp"

namespace kestrand {

// What one read of a QUIC stream returned: the bytes, and whether the peer ended its side after them.
struct QUICNativeStreamReceive {
    std::vector<std::uint8_t> bytes;
    bool isComplete = false;
    bool operator==(const QUICNativeStreamReceive&) const = default;
};

// A session stream (transfer, media, priority, bulk) as four functions.
struct QUICTransferStream {
    // Sends one chunk; true ends the local side after it.
    std::function<asio::awaitable<void>(std::vector<std::uint8_t>, bool)> send;
    // The next chunk of at most the count; nothing once the peer has ended its side.
    std::function<asio::awaitable<std::optional<std::vector<std::uint8_t>>>(std::size_t)> receive;
    // Abandons the stream at once; the orderly end follows in the background.
    std::function<void()> cancel;
    // Ends the stream in order and waits until it is released.
    std::function<asio::awaitable<void>()> finish;
};

// One session stream behind a QUICTransferStream: one send and one receive at a time, bounded
// chunks, each direction's end kept, nothing served once the stream or its connection is no longer
// current, and the stream released exactly once after both directions stopped. Used on the
// connection's executor.
class QUICTransferStreamTransport : public std::enable_shared_from_this<QUICTransferStreamTransport> {
public:
    // A stream header, a full transfer record payload and a record header.
    static constexpr std::size_t maximumSendByteCount = 48 + 65'536 + 24;
    static constexpr std::size_t maximumReceiveByteCount = 65'536;

    struct Implementations {
        std::function<asio::awaitable<void>(std::vector<std::uint8_t>, bool)> send;
        std::function<asio::awaitable<QUICNativeStreamReceive>(std::size_t)> receive;
        std::function<void()> release;
        std::function<bool()> isCurrent;
    };

    // A stream dropped by every holder without its finish still gives its registration back.
    ~QUICTransferStreamTransport();

    static std::shared_ptr<QUICTransferStreamTransport> make(
        asio::any_io_executor executor, std::shared_ptr<QUICProbeSessionLifetime> lifetime,
        Implementations implementations);

    asio::awaitable<void> finish();
    asio::awaitable<void> send(std::vector<std::uint8_t> bytes, bool isComplete);
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive(std::size_t maximumByteCount);
    // cancelled when the stream or its connection is no longer current.
    void ensureCurrent() const;
    void cancel();

    // The four functions, each keeping this transport alive.
    QUICTransferStream makeStream();
    const std::shared_ptr<QUICProbeSessionLifetime>& lifetime() const { return lifetime_; }

private:
    QUICTransferStreamTransport(asio::any_io_executor executor,
                                std::shared_ptr<QUICProbeSessionLifetime> lifetime,
                                Implementations implementations)
        : executor_(std::move(executor)),
          lifetime_(std::move(lifetime)),
          implementations_(std::move(implementations)) {}

    // After a send or receive ran: a failure ends the stream (or only cancels it when the caller was
    // cancelled while the operation still ran) and is rethrown; a stream no longer current ends too.
    asio::awaitable<void> settleOperation(std::exception_ptr failure, bool operationFinished);

    asio::any_io_executor executor_;
    std::shared_ptr<QUICProbeSessionLifetime> lifetime_;
    Implementations implementations_;
    std::optional<platform::Task<void>> sendTask_;
    std::optional<platform::Task<QUICNativeStreamReceive>> receiveTask_;
    std::optional<platform::Task<void>> finishTask_;
    bool sendIsComplete_ = false;
    bool receiveIsComplete_ = false;
};

// Reads the 48-byte header of a stream the peer opened: its kind must not be interactive, its
// session must be the given one and its opener not the local role (invalidProtocol otherwise).
asio::awaitable<olvista::QUICStreamHeader> readStreamHeader(QUICTransferStream stream,
                                                            olvista::UUID sessionIdentifier,
                                                            olvista::QUICStreamOpener localRole);

}  // namespace kestrand
