#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/crypto/SecureBytes.hpp"

namespace platform {

// Stateless validation of a client's address with a QUIC Retry: the server answers an Initial with
// a token sealed under a secret of its own, and only a client that received it at its address can
// come back with it. Nothing is kept per client, so a sender that never sees the answers (a forged
// source) costs one small packet and no state. The secret is random for each object, lives only in
// wiped memory and is never shown.
class QuicAddressValidator {
public:
    // A client sends its new Initial one round trip after the Retry, but on a slow or lossy path
    // that can take seconds, and a lost one is sent again after its retransmission timers: the
    // token must outlive a third Initial on a path with a round trip of several seconds. It only
    // proves the address, and it is still bound to it, to its port and to the connection ID.
    static constexpr std::chrono::seconds retryTokenLifetime{10};

    QuicAddressValidator();

    enum class Verdict { absent, valid, invalid };
    struct Check {
        Verdict verdict = Verdict::absent;
        // For `valid`: the destination connection ID of the client's Initial before the Retry.
        ngtcp2_cid originalDestination{};
        // For `valid`: how long ago the Retry was sent, to the millisecond: the client's round trip
        // as it chose to show it (it may wait before it comes back, never come back sooner).
        std::chrono::nanoseconds sinceRetry{0};
    };

    // Judges the token of a client's Initial that came from `remote`. A token of another kind than
    // a Retry token (this server hands out no other) counts as absent.
    Check check(const ngtcp2_pkt_hd& header, const sockaddr* remote, socklen_t remoteLength,
                ngtcp2_tstamp now) const;

    // The Retry packet that answers `header` from `remote`, with a fresh server connection ID;
    // empty when it could not be built.
    std::vector<std::uint8_t> retryPacket(const ngtcp2_pkt_hd& header, const sockaddr* remote,
                                          socklen_t remoteLength, ngtcp2_tstamp now) const;

    // The connection close (INVALID_TOKEN) for a client whose Retry token did not hold, sent
    // without keeping any state; empty when it could not be built.
    static std::vector<std::uint8_t> invalidTokenClose(const ngtcp2_pkt_hd& header);

private:
    SecureBytes secret_;
};

}  // namespace platform
