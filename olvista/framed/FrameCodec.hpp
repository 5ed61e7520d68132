#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "olvista/core/Error.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// Declared here so that the message headers, which name record directions, can include this one.
enum class ControlMessageKind : std::uint8_t;
class ControlMessage;
struct WireMessage;
class HandshakeEnvelopeContext;

// The length-prefixed record codec of the framed session protocol: each record is a big-endian
// 32-bit payload length and the payload, whose first byte names what it holds. Once a side has
// installed its session key every record is sealed and numbered; before that only handshake
// control messages may leave in the clear. No I/O, threads or timers: the encoder and decoder are
// values their owner drives.
struct FrameCodec {
    // The direction a framed record travels in; a direction is installed together with a key.
    enum class RecordDirection : std::uint8_t {
        clientToHost = 0,
        hostToClient = 1,
    };

    static constexpr std::array<RecordDirection, 2> allRecordDirections{RecordDirection::clientToHost,
                                                                        RecordDirection::hostToClient};

    static constexpr std::optional<RecordDirection> recordDirection(std::uint8_t rawValue) {
        switch (rawValue) {
            case 0:
                return RecordDirection::clientToHost;
            case 1:
                return RecordDirection::hostToClient;
            default:
                return std::nullopt;
        }
    }

    // What a clear payload's first byte says it holds.
    enum class PayloadType : std::uint8_t {
        control = 1,
        video = 2,
        audio = 3,
        videoChunk = 4,
        compactControl = 5,
        surfaceVideoConfiguration = 6,
        surfaceVideoChunk = 7,
    };

    static constexpr std::optional<PayloadType> payloadType(std::uint8_t rawValue) {
        if (rawValue >= 1 && rawValue <= 7) {
            return static_cast<PayloadType>(rawValue);
        }
        return std::nullopt;
    }

    static constexpr std::uint32_t maxPayloadLength = 67'108'864;
    static constexpr std::uint32_t preAuthenticationMaxPayloadLength = 262'144;
    static constexpr int encryptedRecordOverhead = 24;

    static constexpr std::size_t maximumControlJsonLength = 4'194'304;
    static constexpr std::size_t maximumVideoDataLength = 67'108'826;
    static constexpr std::size_t maximumAudioDataLength = 32'768;
    static constexpr std::size_t maximumVideoChunkDataLength = 262'144;
    static constexpr std::uint32_t maximumVideoChunkTotal = 67'108'864;
    static constexpr std::size_t nonceIVLength = 12;
    static constexpr std::size_t keyLength = 32;

    // The one error of the codec, record protection and the sealed hello envelope. Each case
    // fills only the values it names; the others stay at their defaults.
    struct CodecError : Error {
        enum class Code {
            payloadTooLarge,
            unknownPayloadType,
            invalidCompactControlPayload,
            mismatchedVideoLength,
            mismatchedAudioLength,
            audioPayloadTooLarge,
            mismatchedVideoChunkLength,
            unexpectedSequence,
            controlPayloadTooLarge,
            videoPayloadTooLarge,
            videoChunkPayloadTooLarge,
            invalidControlDirection,
            encryptionRequired,
            emptyPayload,
            truncatedVideoHeader,
            truncatedAudioHeader,
            invalidAudioPayload,
            decryptionFailed,
            ciphertextMalformed,
            truncatedVideoChunkHeader,
            invalidVideoChunkRange,
            sequenceExhausted,
            invalidHandshakeEnvelope,
            handshakeEnvelopeRejected,
            invalidSurfaceVideo,
            // An encoder already holds a key: keying it again would start its sequence over and
            // reuse nonces under that key.
            encryptionKeyAlreadyInstalled,
        };

        explicit CodecError(Code code);

        static CodecError payloadTooLarge(std::uint64_t length);
        static CodecError unknownPayloadType(std::uint8_t type);
        static CodecError invalidCompactControlPayload(std::optional<std::uint8_t> kind);
        static CodecError mismatchedVideoLength(std::uint32_t declared, std::int64_t actual);
        static CodecError mismatchedAudioLength(std::uint32_t declared, std::int64_t actual);
        static CodecError audioPayloadTooLarge(std::int64_t actual);
        static CodecError mismatchedVideoChunkLength(std::uint32_t declared, std::int64_t actual);
        static CodecError unexpectedSequence(std::uint64_t expected, std::uint64_t received);
        static CodecError controlPayloadTooLarge(std::int64_t actual);
        static CodecError videoPayloadTooLarge(std::int64_t actual);
        static CodecError videoChunkPayloadTooLarge(std::int64_t actual);
        static CodecError invalidControlDirection(ControlMessageKind kind, RecordDirection direction);
        static CodecError encryptionRequired(std::optional<ControlMessageKind> kind);

        Code code;
        // payloadTooLarge, held at 4,294,967,295.
        std::uint32_t length = 0;
        // unknownPayloadType.
        std::uint8_t payloadType = 0;
        // invalidCompactControlPayload: the first body byte, none for an empty body.
        std::optional<std::uint8_t> compactKind;
        // The mismatched-length cases.
        std::uint32_t declared = 0;
        // The mismatched-length and too-large cases.
        std::int64_t actual = 0;
        // unexpectedSequence.
        std::uint64_t expected = 0;
        std::uint64_t received = 0;
        // invalidControlDirection and encryptionRequired.
        std::optional<ControlMessageKind> kind;
        // invalidControlDirection.
        std::optional<RecordDirection> direction;

        friend bool operator==(const CodecError& a, const CodecError& b) noexcept {
            return a.code == b.code && a.length == b.length && a.payloadType == b.payloadType &&
                   a.compactKind == b.compactKind && a.declared == b.declared && a.actual == b.actual &&
                   a.expected == b.expected && a.received == b.received && a.kind == b.kind &&
                   a.direction == b.direction;
        }
    };

    // One whole clear record (length word and payload) of the message; never sealed. Throws
    // CodecError, or the message check's error unchanged.
    static std::vector<std::uint8_t> encode(
        const WireMessage& message, bool usesCompactControlEncoding,
        const std::shared_ptr<HandshakeEnvelopeContext>& handshakeEnvelope);
    static std::vector<std::uint8_t> encodePayload(
        const WireMessage& message, bool usesCompactControlEncoding,
        const std::shared_ptr<HandshakeEnvelopeContext>& handshakeEnvelope);
    // The length word followed by the payload.
    static std::vector<std::uint8_t> frameRecord(std::span<const std::uint8_t> payload);
    // Reads one clear payload, checks in a fixed order; the first broken rule is thrown.
    static WireMessage decodePayload(std::span<const std::uint8_t> payload,
                                     bool acceptsCompactControlPayloads,
                                     const std::shared_ptr<HandshakeEnvelopeContext>& handshakeEnvelope);
    // The kinds that may travel before a session key exists.
    static bool isHandshakeControl(ControlMessageKind kind) noexcept;

    // The sending side. Move-only: a copy of a keyed encoder would seal under nonces the original
    // also uses.
    class Encoder {
    public:
        Encoder() = default;
        // A new encoder keyed as by setEncryptionKey.
        Encoder(platform::SecureBytes encryptionKey, RecordDirection direction);

        Encoder(Encoder&&) noexcept = default;
        Encoder& operator=(Encoder&&) noexcept = default;
        Encoder(const Encoder&) = delete;
        Encoder& operator=(const Encoder&) = delete;

        // Installs the context, or removes it when given none.
        void setHandshakeEnvelope(std::shared_ptr<HandshakeEnvelopeContext> context);
        // Stores the 32-byte key, derives its nonce IV, stores the direction, restarts the sequence
        // at 0 and removes the envelope. An encoder that already holds a key refuses
        // (encryptionKeyAlreadyInstalled); a key that is not 32 bytes is ciphertextMalformed.
        void setEncryptionKey(platform::SecureBytes key, RecordDirection direction);

        // The record of the message, built in JSON (never compact) with this encoder's envelope,
        // then passed through protect().
        std::vector<std::uint8_t> encode(const WireMessage& message);
        // Seals a whole clear record once a key is installed; before that lets only handshake
        // control records out. A failure changes nothing.
        std::vector<std::uint8_t> protect(std::span<const std::uint8_t> record);

        bool hasEncryptionKey() const noexcept { return encryptionKey_.has_value(); }
        std::optional<RecordDirection> direction() const noexcept { return direction_; }
        std::uint64_t nextSequence() const noexcept { return nextSequence_; }
        const std::shared_ptr<HandshakeEnvelopeContext>& handshakeEnvelope() const noexcept {
            return handshakeEnvelope_;
        }

        // For tests that reach the end of the sequence space without sealing 2^64 records.
        void setNextSequenceForTesting(std::uint64_t sequence) noexcept { nextSequence_ = sequence; }

    private:
        std::optional<platform::SecureBytes> encryptionKey_;
        std::optional<std::array<std::uint8_t, nonceIVLength>> nonceIV_;
        std::optional<RecordDirection> direction_;
        std::uint64_t nextSequence_ = 0;
        std::shared_ptr<HandshakeEnvelopeContext> handshakeEnvelope_;
    };

    // The receiving side: buffers bytes and yields whole records as messages.
    class Decoder {
    public:
        explicit Decoder(std::uint32_t maximumPayloadLength);
        // A new decoder keyed as by setDecryptionKey.
        Decoder(platform::SecureBytes decryptionKey, RecordDirection direction,
                std::uint32_t maximumPayloadLength);

        Decoder(Decoder&&) noexcept = default;
        Decoder& operator=(Decoder&&) noexcept = default;
        Decoder(const Decoder&) = delete;
        Decoder& operator=(const Decoder&) = delete;

        bool acceptsCompactControlPayloads() const noexcept { return acceptsCompactControlPayloads_; }
        std::size_t pendingByteCount() const noexcept { return buffer_.size() - readOffset_; }
        std::uint32_t maximumPayloadLength() const noexcept { return maximumPayloadLength_; }
        std::uint64_t expectedSequence() const noexcept { return expectedSequence_; }
        bool hasDecryptionKey() const noexcept { return decryptionKey_.has_value(); }
        std::optional<RecordDirection> direction() const noexcept { return direction_; }
        const std::shared_ptr<HandshakeEnvelopeContext>& handshakeEnvelope() const noexcept {
            return handshakeEnvelope_;
        }

        // For tests that reach the end of the sequence space without opening 2^64 records.
        void setExpectedSequenceForTesting(std::uint64_t sequence) noexcept { expectedSequence_ = sequence; }

        // Stores the 32-byte key (another length is ciphertextMalformed), derives its nonce IV,
        // stores the direction, restarts the expected sequence at 0 and removes the envelope.
        void setDecryptionKey(platform::SecureBytes key, RecordDirection direction);
        void setHandshakeEnvelope(std::shared_ptr<HandshakeEnvelopeContext> context);
        // The smaller of the argument and maxPayloadLength; applies from the next record.
        void setMaximumPayloadLength(std::uint32_t maximum) noexcept;
        // For good: nothing turns compact payloads back on.
        void disableCompactControlPayloads() noexcept { acceptsCompactControlPayloads_ = false; }

        void append(std::span<const std::uint8_t> bytes);
        // The next message; none until a whole record is buffered. A record that fails is consumed,
        // except a length word above the maximum, which stays and fails again.
        std::optional<WireMessage> next();
        // Appends, then reads every whole record. The first error is thrown, and the messages read
        // before it in this call are lost with it.
        std::vector<WireMessage> feed(std::span<const std::uint8_t> bytes);

    private:
        std::vector<std::uint8_t> open(std::span<const std::uint8_t> body, std::uint32_t length);

        std::vector<std::uint8_t> buffer_;
        std::size_t readOffset_ = 0;
        std::optional<platform::SecureBytes> decryptionKey_;
        std::optional<std::array<std::uint8_t, nonceIVLength>> nonceIV_;
        std::optional<RecordDirection> direction_;
        std::uint64_t expectedSequence_ = 0;
        std::uint32_t maximumPayloadLength_;
        std::shared_ptr<HandshakeEnvelopeContext> handshakeEnvelope_;
        bool acceptsCompactControlPayloads_ = true;
    };

    // The nonce IV of a key for one direction: HKDF-SHA256 without salt over the record nonce
    // label, 0x00 and the direction's raw value plus one, 12 bytes.
    static std::array<std::uint8_t, nonceIVLength> nonceIV(std::span<const std::uint8_t> key,
                                                           RecordDirection direction);
    // The IV with the sequence number folded into its last eight bytes.
    static std::array<std::uint8_t, nonceIVLength> recordNonce(std::span<const std::uint8_t> nonceIV,
                                                               std::uint64_t sequence);
    // The 40 bytes a sealed record authenticates besides its ciphertext.
    static std::array<std::uint8_t, 40> associatedData(RecordDirection direction, std::uint64_t sequence,
                                                       std::uint32_t sealedLength);
};

constexpr std::uint8_t rawValue(FrameCodec::RecordDirection direction) {
    return static_cast<std::uint8_t>(direction);
}

constexpr std::uint8_t rawValue(FrameCodec::PayloadType type) {
    return static_cast<std::uint8_t>(type);
}

}  // namespace olvista
