#pragma once

// The client side of a direct admission, for benchmarks that run a host's native QUIC connection.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "platform/quic/QuicConnection.hpp"

namespace bench {

// Once `client` is ready: asks for a session on an admission stream and reads the host's answer to
// its end, then opens the interactive stream of `session` and sends its header. Returns that stream.
inline asio::awaitable<std::shared_ptr<platform::QuicStream>> openAdmittedInteractiveStream(
    std::shared_ptr<platform::QuicConnection> client, olvista::UUID session) {
    co_await client->ready();
    olvista::UUID request{};
    request.bytes.fill(0x17);
    const olvista::QUICDirectAdmissionHeader header(olvista::QUICDirectAdmissionRecordKind::sessionRequest,
                                                    request, 1);
    const auto encoded = header.encoded();
    std::vector<std::uint8_t> record(encoded.begin(), encoded.end());
    record.push_back(0);
    auto admission = co_await client->openStream(true);
    co_await admission->send(std::move(record), false);
    for (;;) {
        auto chunk = co_await admission->receive(1, 1024);
        if (chunk.isComplete) {
            break;
        }
    }
    const olvista::QUICStreamHeader interactive(
        olvista::QUICStreamKind::interactive, olvista::QUICStreamOpener::client, session, 0, olvista::UUID{});
    const auto headerBytes = olvista::QUICReliableStreamCodec::encode(interactive);
    auto stream = co_await client->openStream(true);
    std::vector<std::uint8_t> headerRecord(headerBytes.begin(), headerBytes.end());
    co_await stream->send(std::move(headerRecord), false);
    co_return stream;
}

}  // namespace bench
