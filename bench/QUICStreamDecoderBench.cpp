// Throughput of the reliable stream decoder with its registry, fed in the 64 KiB chunks the host
// reads from a QUIC stream: large media records and small control records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICReliableRecordEncoder.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamDecoder.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"

namespace {

using namespace olvista;

constexpr std::uint64_t kGeneration = 1;
// The chunk size in which the encoded stream is fed to the decoder; the last chunk may be shorter.
constexpr std::size_t kChunkByteCount = 65'536;
// makeStream appends records until the stream reaches this size, so the stream may overshoot by up
// to one record.
constexpr std::size_t kStreamByteCount = 16 * 1024 * 1024;

// Every byte is 0x5A, so the registry and the encoded stream header name the same session.
UUID session() {
    UUID identifier;
    identifier.bytes.fill(0x5A);
    return identifier;
}

// Registers a client channel, binds the interactive stream header to it and authorizes it. It then
// derives the authenticated registry, whose buffered bytes are capped at the media maximum.
QUICReliableChannelRegistry mediaRegistry() {
    QUICReliableChannelRegistry interactive(session(), kGeneration, 65'632);
    const auto channel =
        interactive.registerChannel(QUICStreamOpener::client, QUICStreamOpener::client, kGeneration);
    interactive.bindStreamHeader(
        QUICStreamHeader(QUICStreamKind::interactive, QUICStreamOpener::client, session(), 0, UUID{}),
        channel);
    interactive.authorizeAfterAuthentication(kGeneration);
    return interactive.makeAuthenticatedRegistry(kGeneration,
                                                 QUICReliableStreamLimits::maximumMediaBufferedByteCount);
}

// About 16 MiB of one stream: its header, then records of `recordByteCount` payload bytes.
std::vector<std::uint8_t> makeStream(QUICStreamKind kind, QUICReliableRecordKind recordKind,
                                     std::size_t recordByteCount) {
    const QUICStreamHeader header(kind, QUICStreamOpener::host, session(), 1, UUID{});
    QUICReliableRecordEncoder encoder(header, QUICStreamOpener::host);
    encoder.authorizeAfterAuthentication();
    const auto encodedHeader = QUICReliableStreamCodec::encode(header);
    std::vector<std::uint8_t> stream(encodedHeader.begin(), encodedHeader.end());
    const std::vector<std::uint8_t> payload(recordByteCount, 0xAB);
    // Epoch 1 for record kinds that carry a configuration epoch, and 0 for the others.
    const std::uint64_t epoch = carriesConfigurationEpoch(recordKind) ? 1 : 0;
    // If each encoded record is slightly larger than its 1 MiB payload, the header plus 15 records
    // stays under 16 MiB and the 16th record passes it.
    while (stream.size() < kStreamByteCount) {
        const auto record = encoder.encode(recordKind, payload, epoch);
        stream.insert(stream.end(), record.begin(), record.end());
    }
    return stream;
}

void decodeStream(benchmark::State& state, const std::vector<std::uint8_t>& stream) {
    for (auto _ : state) {
        // A new registry and decoder are built each iteration inside the timed loop, so setting
        // them up counts in the time.
        auto registry = mediaRegistry();
        QUICReliableStreamDecoder decoder(QUICStreamOpener::host, QUICStreamOpener::host, kGeneration,
                                          registry);
        std::int64_t records = 0;
        for (std::size_t start = 0; start < stream.size(); start += kChunkByteCount) {
            // std::min trims the last chunk to the bytes left: a stream of 16 MiB plus 100 bytes
            // ends in a 100-byte chunk.
            const auto chunk =
                std::span(stream).subspan(start, std::min(kChunkByteCount, stream.size() - start));
            std::int64_t offset = 0;
            // accept may consume only part of the chunk, so it is called again from the new offset
            // until the chunk is used up.
            while (offset < static_cast<std::int64_t>(chunk.size())) {
                auto result = decoder.accept(chunk, offset, kGeneration, registry);
                offset += result.consumedByteCount;
                // A reservation marks a delivered record; the benchmark releases it at once, with
                // the same generation.
                if (result.reservationIdentifier) {
                    benchmark::DoNotOptimize(result.record->payload().data());
                    registry.releaseDelivery(*result.reservationIdentifier, kGeneration);
                    ++records;
                }
            }
        }
        decoder.finish(kGeneration, registry);
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_DecodeLargeVideoRecords(benchmark::State& state) {
    // Static, so the 16 MiB stream is built once per process, on the first call, before any timed
    // loop.
    static const auto stream = makeStream(QUICStreamKind::video, QUICReliableRecordKind::video, 1024 * 1024);
    decodeStream(state, stream);
}

void BM_DecodeSmallControlRecords(benchmark::State& state) {
    static const auto stream = makeStream(QUICStreamKind::bulk, QUICReliableRecordKind::control, 64);
    decodeStream(state, stream);
}

}  // namespace

// Both decode benchmarks report their time in milliseconds.
BENCHMARK(BM_DecodeLargeVideoRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSmallControlRecords)->Unit(benchmark::kMillisecond);
