/*
 * Test helpers for the reliable-stream tests: they build stream headers, raw record bytes and an
 * authenticated channel registry, and they feed bytes to a decoder until the input runs out. The
 * fixed identifiers kSession, kOtherSession and kZero, and the generation kGeneration, are shared
 * by every helper. authenticatedRegistry and feedAll both use kGeneration, so a registry made by
 * one matches the generation the other passes to the decoder and to releaseDelivery. rawRecord
 * writes the record layout byte by byte and skips the codec, so tests can build records that the
 * decoder must reject.
 */
#pragma once

// Small builders shared by the reliable-stream tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamDecoder.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"

namespace olvista::testing {

// A UUID whose 16 bytes are all `fill` (0 gives the zero UUID).
inline UUID uuidFilled(std::uint8_t fill) {
    // The UUID is default-constructed and then every one of its bytes is overwritten, so the
    // result does not depend on what the default holds.
    UUID identifier;
    identifier.bytes.fill(fill);
    return identifier;
}

// kOtherSession differs from kSession in every byte, which gives tests a second, distinct session
// identifier.
inline const UUID kSession = uuidFilled(0x5A);
inline const UUID kOtherSession = uuidFilled(0x5B);
inline const UUID kZero = uuidFilled(0);

inline QUICStreamHeader interactiveHeader(const UUID& session = kSession) {
    // The interactive header is always opened by the client, uses channel 0 and takes kZero as its
    // last argument; only the session can be changed.
    return QUICStreamHeader(QUICStreamKind::interactive, QUICStreamOpener::client, session, 0, kZero);
}

// The parameters come in a different order from the constructor's: channel and operation come
// first and session comes last, so most calls can leave out both operation and session.
inline QUICStreamHeader streamHeader(QUICStreamKind kind, QUICStreamOpener opener, std::uint64_t channel,
                                     const UUID& operation = kZero, const UUID& session = kSession) {
    return QUICStreamHeader(kind, opener, session, channel, operation);
}

// The default fill of 0xAB is the same as rawRecord's default payload fill.
inline std::vector<std::uint8_t> bytesOf(std::size_t count, std::uint8_t fill = 0xAB) {
    return std::vector<std::uint8_t>(count, fill);
}

// The same generation is used to construct the registry, register the channel, authorize it,
// derive the authenticated registry, call decoder.accept and release deliveries.
inline constexpr std::uint64_t kGeneration = 7;

inline std::vector<std::uint8_t> encodedStreamHeader(const QUICStreamHeader& header) {
    // The codec's result is copied into a vector so that it can be concatenated with records
    // through append.
    const auto bytes = QUICReliableStreamCodec::encode(header);
    return {bytes.begin(), bytes.end()};
}

// A record header and payload as they travel, with no rule checked (to build faulty streams).
inline std::vector<std::uint8_t> rawRecord(QUICReliableRecordKind kind, std::uint32_t length,
                                           std::uint64_t sequence, std::uint64_t epoch = 0,
                                           std::uint8_t fill = 0xAB) {
    // The layout is a 4-byte big-endian length, the kind byte followed by three zero bytes, an
    // 8-byte big-endian sequence, an 8-byte big-endian epoch, and then `length` payload bytes.
    // That makes a 24-byte header; for example, length 2 with sequence 1 gives 00 00 00 02, kind
    // 00 00 00, seven zeros and 01, eight zeros, then AB AB.
    std::vector<std::uint8_t> bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        // The cast keeps only the low byte, so shifts of 24, 16, 8 and 0 emit the length most
        // significant byte first.
        bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(kind), 0, 0, 0});
    // Sequence and epoch are written one after the other in the same 8-byte big-endian form, with
    // shifts from 56 down to 0.
    for (const auto value : {sequence, epoch}) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    // The payload always has exactly `length` bytes, so to make the header disagree with the
    // payload a test must edit or truncate the result.
    bytes.insert(bytes.end(), length, fill);
    return bytes;
}

inline void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// An authenticated registry derived from an interactive registry whose handshake is complete, as
// the interactive session derives its media, transfer and lane registries.
inline QUICReliableChannelRegistry authenticatedRegistry(std::int64_t budget,
                                                         const UUID& session = kSession) {
    QUICReliableChannelRegistry interactive(session, kGeneration, 65'632);
    // The steps run in this order: register a client-to-client channel, bind the interactive
    // header to it, authorize after authentication, and only then derive the authenticated
    // registry that gets `budget`.
    const UUID channel =
        interactive.registerChannel(QUICStreamOpener::client, QUICStreamOpener::client, kGeneration);
    interactive.bindStreamHeader(interactiveHeader(session), channel);
    interactive.authorizeAfterAuthentication(kGeneration);
    return interactive.makeAuthenticatedRegistry(kGeneration, budget);
}

// Feeds the whole of `bytes` to the decoder, call after call, and returns the records it hands
// out; deliveries are released at once unless `keepDeliveries` collects them.
inline std::vector<QUICReliableRecord> feedAll(QUICReliableStreamDecoder& decoder,
                                               QUICReliableChannelRegistry& registry,
                                               const std::vector<std::uint8_t>& bytes,
                                               std::vector<UUID>* keepDeliveries = nullptr,
                                               const QUICShouldRetainRecord& retain = {}) {
    std::vector<QUICReliableRecord> records;
    // The offset is signed because accept takes a std::int64_t offset into the whole buffer
    // instead of a slice.
    std::int64_t offset = 0;
    // The loop ends only if each accept call consumes at least one byte or throws. Any exception
    // leaves feedAll unchanged, so a feedAll call can serve as the statement of
    // EXPECT_STREAM_ERROR.
    while (offset < static_cast<std::int64_t>(bytes.size())) {
        auto result = decoder.accept(bytes, offset, kGeneration, registry, retain);
        offset += result.consumedByteCount;
        if (result.record) {
            records.push_back(std::move(*result.record));
            if (keepDeliveries) {
                // reservationIdentifier is dereferenced whenever a record comes back, so every
                // returned record is expected to carry one.
                keepDeliveries->push_back(*result.reservationIdentifier);
            } else {
                // When the caller does not collect deliveries, each one is released straight away
                // under kGeneration before more bytes are fed.
                registry.releaseDelivery(*result.reservationIdentifier, kGeneration);
            }
        }
    }
    return records;
}

}  // namespace olvista::testing

// Runs `statement` and checks that it throws `QUICReliableStreamError` with exactly `expected`.
#define EXPECT_STREAM_ERROR(statement, expected)                                                   \
    do {                                                                                           \
        try {                                                                                      \
            statement;                                                                             \
            ADD_FAILURE() << "expected " << ::olvista::QUICReliableStreamError::name(expected);    \
        } catch (const ::olvista::QUICReliableStreamError& error) {                                \
            EXPECT_EQ(error.code, expected)                                                        \
                << "got " << ::olvista::QUICReliableStreamError::name(error.code) << ", expected " \
                << ::olvista::QUICReliableStreamError::name(expected);                             \
        }                                                                                          \
    } while (false)
