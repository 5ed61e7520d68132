// Runs a real session handshake between a client and a host, then feeds the input to one side's
// interactive session (byte 0 picks the side, byte 1 seeds the chunking) the way its owner does:
// each chunk from offset 0, again from every advanced offset. A step must consume at least one
// byte and no more than is left, a failure must leave the session closed, and the session's
// buffered bytes must stay within its budget.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/quic-session/QUICFramedHandshake.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "platform/crypto/P256SigningKey.hpp"
#include "platform/crypto/Sha256.hpp"

namespace {

using namespace olvista;
using Bytes = std::vector<std::uint8_t>;
using VideoCodec = control_message::VideoCodec;

// The two generations differ, and each side passes only its own to every call. A mix-up in the
// handshake or in receive() would then throw.
constexpr std::uint64_t kHostGeneration = 3;
constexpr std::uint64_t kClientGeneration = 4;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

Bytes filled(std::uint8_t byte) {
    return Bytes(32, byte);
}

// Built once from the scalar 1 to 32. It gives the public key in the binding and signs the host's
// handshake messages.
const platform::P256SigningKey& hostKey() {
    static const platform::P256SigningKey key = [] {
        Bytes scalar(32);
        for (std::size_t index = 0; index < scalar.size(); ++index) {
            scalar[index] = static_cast<std::uint8_t>(index + 1);
        }
        return platform::P256SigningKey::fromRawScalar(scalar);
    }();
    return key;
}

struct Sessions {
    QUICInteractiveSession host;
    QUICInteractiveSession client;
};

// A fresh, fully verified handshake is run for every input, so the sessions never carry state from
// an earlier input. The steps must run in this order; a step that fails throws or aborts through
// require().
Sessions handshake() {
    UUID session;
    session.bytes.fill(0x5A);
    Bytes clientKey(32);
    for (std::size_t index = 0; index < clientKey.size(); ++index) {
        clientKey[index] = static_cast<std::uint8_t>(0x40 + index);
    }
    const std::string client = "bc1_" + Base64URL::encode(clientKey);
    const auto x963 = hostKey().publicKey().x963();
    const Bytes publicKey(x963.begin(), x963.end());
    // The binding's third value is the SHA-256 of 32 bytes of 0x77, the same for host and client.
    const auto digest = platform::Sha256::hash(filled(0x77));
    const QUICTransportBinding binding(HostPublicIdentity::identifier(publicKey), publicKey,
                                       Bytes(digest.begin(), digest.end()), 7, 9,
                                       QUICEndpointRole::lockedAccess);
    // Both sides offer the same single feature, so negotiation settles on it.
    const std::vector<std::string> features{"quic-priority-control"};

    QUICHostHandshake host(
        session, client, QUICHandshakePurpose::normalSession, {}, binding,
        platform::SecureBytes(filled(0x33)), kHostGeneration, {VideoCodec::hevc, VideoCodec::h264},
        {SystemAudioCodec::linearPCMInt16}, features,
        [](std::string_view) {
            // Any client identifier resolves to the 0x44 secret. That is the secret the client
            // handshake holds, so proof checking succeeds.
            return std::optional<platform::SecureBytes>(platform::SecureBytes(filled(0x44)));
        },
        [](std::span<const std::uint8_t> payload) { return hostKey().sign(payload); },
        [] { return filled(0x22); });
    const QUICClientHello hello(QUICHandshakePurpose::normalSession, session, client,
                                binding.hostIdentifier(), filled(0x11), {1}, {"h264", "hevc"}, {"pcm-s16le"},
                                features, {});
    QUICClientHandshake clientHandshake(hello, binding, platform::SecureBytes(filled(0x44)),
                                        platform::SecureBytes(filled(0x33)), kClientGeneration,
                                        {VideoCodec::h264, VideoCodec::hevc},
                                        {SystemAudioCodec::linearPCMInt16}, features);

    QUICFramedHandshake framedHost(std::move(host), session, kHostGeneration);
    QUICFramedHandshake framedClient(std::move(clientHandshake), session, kClientGeneration);
    // The host starts first. The client's start pieces are joined into one buffer, which the host
    // reads in a single receive.
    framedHost.start();
    Bytes toHost;
    for (const auto& piece : framedClient.start()) {
        toHost.insert(toHost.end(), piece.begin(), piece.end());
    }
    Bytes toClient;
    for (const auto& piece : framedHost.receiveForInteractiveSession(toHost)) {
        toClient.insert(toClient.end(), piece.begin(), piece.end());
    }
    // at(0) throws if the client sent no proof, which would fail the setup loudly instead of
    // carrying on.
    const auto proof = framedClient.receiveForInteractiveSession(toClient);
    framedHost.receiveForInteractiveSession(proof.at(0));
    require(framedHost.awaitingLocalApproval());
    framedClient.receiveForInteractiveSession(framedHost.completeAfterLocalApproval());
    // The host's session is taken only after it records that its completion was sent.
    framedHost.hostCompletionDidSend(kHostGeneration);
    require(framedClient.isVerified());
    return Sessions{framedHost.takeInteractiveSessionAfterAdmission(kHostGeneration),
                    framedClient.takeInteractiveSessionAfterAdmission(kClientGeneration)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // Even byte 0 fuzzes the host side and odd fuzzes the client side, each with its own
    // generation.
    const bool hostSide = data[0] % 2 == 0;
    // Same chunking scheme as the stream decoder fuzz. The seed is mixed once, then each chunk
    // steps a linear congruential generator.
    std::uint32_t state = data[1] * 2654435761u + 1;
    const std::span<const std::uint8_t> stream(data + 2, size - 2);
    Sessions sessions = handshake();
    QUICInteractiveSession& session = hostSide ? sessions.host : sessions.client;
    const std::uint64_t generation = hostSide ? kHostGeneration : kClientGeneration;

    std::size_t position = 0;
    while (position < stream.size() && !session.isClosed()) {
        state = state * 1103515245u + 12345u;
        // Chunk length is 1 to 257, cut to what remains. If state >> 16 is 300, then 300 % 257 =
        // 43, giving 44 bytes.
        const std::size_t length = std::min<std::size_t>(stream.size() - position, 1 + (state >> 16) % 257);
        const auto chunk = stream.subspan(position, length);
        // The whole chunk is passed on every call with an advancing offset. For a 10-byte chunk,
        // consuming 4 then 6 gives offsets 0, 4 and 10.
        std::int64_t offset = 0;
        try {
            while (offset < static_cast<std::int64_t>(chunk.size())) {
                const auto result = session.receive(chunk, offset, generation);
                require(result.consumedByteCount > 0);
                // consumedByteCount must be positive and no larger than what remains, or the inner
                // loop could stall or overrun the chunk.
                require(result.consumedByteCount <= static_cast<std::int64_t>(chunk.size()) - offset);
                offset += result.consumedByteCount;
                require(session.bufferedByteCount() <=
                        QUICReliableStreamLimits::maximumInteractiveBufferedByteCount);
            }
        } catch (const std::exception&) {
            // Any exception, not just the library's, must leave the session closed. Closing ends
            // the outer loop.
            require(session.isClosed());
        }
        position += length;
    }
    // A session still open after all the input is finished. finish may throw on a partial message,
    // but either way the session must end up closed.
    if (!session.isClosed()) {
        try {
            session.finish(generation);
        } catch (const std::exception&) {
        }
        require(session.isClosed());
    }
    return 0;
}
