/*
 * Issues and checks stateless Retry tokens with ngtcp2's crypto helpers, keyed by a 32-byte secret
 * drawn from GnuTLS when the object is built. `retryPacket` seals a token bound to the client's
 * address, its original destination connection ID and a fresh server ID, and wraps the token in a
 * Retry packet. `check` verifies the token an Initial brings back, then finds how old the token is
 * by probing the verifier with ever closer lifetimes. `invalidTokenClose` builds the answer for a
 * token that fails. Once built, the object only reads its secret.
 */
#include "platform/quic/QuicAddressValidator.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdlib>

#include "platform/quic/UdpEndpoint.hpp"

namespace platform {
namespace {

constexpr std::size_t secretLength = 32;

void fillRandom(std::span<std::uint8_t> out) {
    // The key-grade generator serves both the long-lived secret and the connection IDs.
    if (gnutls_rnd(GNUTLS_RND_KEY, out.data(), out.size()) != 0) {
        std::abort();  // no randomness: a guessable secret would validate forged sources
    }
}

}  // namespace

QuicAddressValidator::QuicAddressValidator() : secret_(secretLength) {
    fillRandom(secret_.mutableView());
}

QuicAddressValidator::Check QuicAddressValidator::check(const ngtcp2_pkt_hd& header, const sockaddr* remote,
                                                        socklen_t remoteLength, ngtcp2_tstamp now) const {
    Check result;
    // An empty token, or one whose first byte is not the Retry marker, is absent rather than
    // invalid, so the caller can answer with a Retry.
    if (header.token.len == 0 || header.token.base == nullptr ||
        header.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        return result;
    }
    // ngtcp2 measures durations in nanoseconds, so the 10-second lifetime becomes 10,000,000,000.
    const auto lifetime = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(retryTokenLifetime).count());
    // Probes pass nullptr so the original destination ID from the first call is not overwritten;
    // the library writes into `unused` instead.
    const auto verify = [&](ngtcp2_duration within, ngtcp2_cid* original) {
        ngtcp2_cid unused{};
        return ngtcp2_crypto_verify_retry_token(
                   original != nullptr ? original : &unused, header.token.base, header.token.len,
                   secret_.view().data(), secret_.size(), header.version,
                   reinterpret_cast<const ngtcp2_sockaddr*>(remote),
                   static_cast<ngtcp2_socklen>(remoteLength), &header.dcid, within, now) == 0;
    };
    // Expiry, another address or port, another connection ID or altered bytes all land here
    // without telling which.
    if (!verify(lifetime, &result.originalDestination)) {
        result.verdict = Verdict::invalid;
        return result;
    }
    result.verdict = Verdict::valid;
    // The token is sealed with the time it was made, which the library reads back only to compare it
    // with a lifetime: the shortest lifetime it still holds for is how long ago it was made.
    constexpr ngtcp2_duration step = NGTCP2_MILLISECONDS;
    ngtcp2_duration expired = 0;  // a lifetime it does not hold for (as a multiple of `step`)
    // The bounds keep `expired` a lifetime the token fails and `holds` one it passes; `holds`
    // starts one step past the full lifetime, which has just passed, and a lifetime of 0 fails.
    ngtcp2_duration holds = lifetime / step + 1;
    // Halving from 10001 steps takes about 14 probes. If the token holds for 2346 ms but not 2345
    // ms, the loop ends at expired 2345 and holds 2346.
    while (holds - expired > 1) {
        const auto middle = expired + (holds - expired) / 2;
        if (verify(middle * step, nullptr)) {
            holds = middle;
        } else {
            expired = middle;
        }
    }
    // The age is rounded down to the millisecond: the longest lifetime the token no longer holds
    // for, 2345 ms in that example.
    result.sinceRetry = std::chrono::nanoseconds(static_cast<std::int64_t>(expired * step));
    return result;
}

std::vector<std::uint8_t> QuicAddressValidator::retryPacket(const ngtcp2_pkt_hd& header,
                                                            const sockaddr* remote, socklen_t remoteLength,
                                                            ngtcp2_tstamp now) const {
    ngtcp2_cid retrySource{};
    // The Retry's new source ID has the endpoint's own connection ID length, so the client's next
    // Initial addresses an ID the endpoint can route.
    retrySource.datalen = UdpEndpoint::connectionIdLength;
    fillRandom({retrySource.data, retrySource.datalen});
    std::vector<std::uint8_t> token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN);
    const auto tokenLength = ngtcp2_crypto_generate_retry_token(
        token.data(), secret_.view().data(), secret_.size(), header.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(remote), static_cast<ngtcp2_socklen>(remoteLength),
        &retrySource, &header.dcid, now);
    // A negative length means the token could not be made; the empty result tells the caller to
    // send nothing.
    if (tokenLength < 0) {
        return {};
    }
    std::vector<std::uint8_t> packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    const auto length =
        ngtcp2_crypto_write_retry(packet.data(), packet.size(), header.version, &header.scid, &retrySource,
                                  &header.dcid, token.data(), static_cast<std::size_t>(tokenLength));
    if (length <= 0) {
        return {};
    }
    // Trimming to the written length leaves only the bytes to send.
    packet.resize(static_cast<std::size_t>(length));
    return packet;
}

std::vector<std::uint8_t> QuicAddressValidator::invalidTokenClose(const ngtcp2_pkt_hd& header) {
    std::vector<std::uint8_t> packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    const auto length =
        ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), header.version, &header.scid,
                                             &header.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
    if (length <= 0) {
        return {};
    }
    packet.resize(static_cast<std::size_t>(length));
    return packet;
}

}  // namespace platform
