/*
 * Makes a host challenge whose nonce is nonceLength bytes from the platform's secure random
 * source.
 */
#include "olvista/framed/Challenge.hpp"

#include "platform/crypto/SecureRandom.hpp"

namespace olvista {

Challenge Challenge::generate() {
    Challenge challenge{std::vector<std::uint8_t>(nonceLength)};
    platform::SecureRandom::fillBytes(challenge.nonce);
    return challenge;
}

}  // namespace olvista
