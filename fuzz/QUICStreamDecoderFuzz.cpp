// Feeds the input to a stream decoder and its registry in chunks cut by the input itself, with
// deliveries released or kept and media payloads retained or skipped by input bits. The registry's
// budget must hold after every call, a failed decoder must have freed its channel, and once the
// stream is over and every delivery released nothing may stay reserved.
//
// Input layout: byte 0 picks the setting (interactive handshake or an authenticated registry with a
// small or large budget), byte 1 seeds the chunking; the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICReliableStreamDecoder.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"

namespace {

using namespace olvista;

constexpr std::uint64_t kGeneration = 1;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The session identifier of the seed streams: 16 bytes of 0x5A.
UUID seedSession() {
    UUID identifier;
    identifier.bytes.fill(0x5A);
    return identifier;
}

QUICReliableChannelRegistry makeRegistry(std::uint8_t setting, QUICStreamOpener& opener) {
    if (setting % 3 == 0) {
        opener = QUICStreamOpener::client;
        return QUICReliableChannelRegistry(seedSession(), kGeneration, 65'632);
    }
    QUICReliableChannelRegistry interactive(seedSession(), kGeneration, 65'632);
    const auto channel =
        interactive.registerChannel(QUICStreamOpener::client, QUICStreamOpener::client, kGeneration);
    interactive.bindStreamHeader(
        QUICStreamHeader(QUICStreamKind::interactive, QUICStreamOpener::client, seedSession(), 0, UUID{}),
        channel);
    interactive.authorizeAfterAuthentication(kGeneration);
    const std::int64_t budget =
        setting % 3 == 1 ? 4'000 : QUICReliableStreamLimits::maximumMediaBufferedByteCount;
    auto registry = interactive.makeAuthenticatedRegistry(kGeneration, budget);
    // Transfer streams need an authorised operation: 16 bytes of 0x0F in the seeds.
    UUID operation;
    operation.bytes.fill(0x0F);
    opener = setting & 0x08 ? QUICStreamOpener::client : QUICStreamOpener::host;
    registry.authorizeTransfer(operation, opener, kGeneration);
    return registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t setting = data[0];
    std::uint32_t state = data[1] * 2654435761u + 1;
    const std::span<const std::uint8_t> stream(data + 2, size - 2);

    QUICStreamOpener opener = QUICStreamOpener::client;
    QUICReliableChannelRegistry registry = makeRegistry(setting, opener);
    const std::int64_t baseline = registry.reservedByteCount();
    const bool interactive = setting % 3 == 0;
    QUICReliableStreamDecoder decoder(opener, interactive ? QUICStreamOpener::host : opener, kGeneration,
                                      registry);
    const QUICShouldRetainRecord retain = [&](const QUICReliableRecordHeader& header) {
        return (header.sequenceNumber() + setting) % 4 != 3;
    };
    std::vector<UUID> kept;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };

    bool alive = true;
    std::size_t position = 0;
    while (alive && position < stream.size()) {
        const std::size_t length = std::min<std::size_t>(stream.size() - position, 1 + next() % 97);
        const auto chunk = stream.subspan(position, length);
        std::int64_t offset = 0;
        try {
            while (offset < static_cast<std::int64_t>(chunk.size())) {
                auto result = decoder.accept(chunk, offset, kGeneration, registry, retain);
                require(result.consumedByteCount > 0 || result.record);
                offset += result.consumedByteCount;
                require(result.record.has_value() == result.reservationIdentifier.has_value());
                if (result.record) {
                    if (next() % 2) {
                        registry.releaseDelivery(*result.reservationIdentifier, kGeneration);
                    } else {
                        kept.push_back(*result.reservationIdentifier);
                    }
                }
                require(registry.reservedByteCount() <= registry.maximumBufferedByteCount());
                require(decoder.bufferedByteCount() <= registry.reservedByteCount());
            }
        } catch (const QUICReliableStreamError&) {
            require(decoder.hasFailed());
            alive = false;
        }
        position += length;
    }
    if (alive) {
        try {
            decoder.finish(kGeneration, registry);
        } catch (const QUICReliableStreamError&) {
            require(decoder.hasFailed());
        }
    }
    if (registry.isClosed()) {
        require(registry.reservedByteCount() == 0);
        return 0;
    }
    require(registry.channelCount() == 0);
    for (const auto& delivery : kept) {
        registry.releaseDelivery(delivery, kGeneration);
    }
    require(registry.reservedByteCount() == baseline);
    return 0;
}
