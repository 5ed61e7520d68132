#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/messages/QUICProbe.hpp"

namespace olvista {

// The proof each end of a probe connection sends: it knows the offer's ticket and holds this
// connection's TLS exporter secret. 339 bytes, so a datagram carrying it also tests that size.
namespace QUICProbeProof {

inline constexpr std::size_t byteCount = 339;
inline constexpr std::size_t nonceByteCount = 32;
inline constexpr std::size_t ticketByteCount = 32;
inline constexpr std::size_t exporterByteCount = 32;

enum class Role : std::uint8_t {
    client = 1,
    host = 2,
};

// Which lane (1...3) the proof travels on and the nonce it answers. Stored as given; `make`
// checks it.
struct Challenge {
    std::uint8_t lane = 0;
    std::vector<std::uint8_t> nonce;

    bool operator==(const Challenge&) const = default;
};

// invalidProof for a lane outside 1...3 or a nonce, ticket or exporter that is not 32 bytes.
std::vector<std::uint8_t> make(const UUID& identifier, Role role, const Challenge& challenge,
                               std::span<const std::uint8_t> ticket, std::span<const std::uint8_t> exporter);

// The challenge a valid proof from the other end carries; invalidProof for anything else.
Challenge verify(std::span<const std::uint8_t> proof, const UUID& identifier, Role role,
                 std::span<const std::uint8_t> ticket, std::span<const std::uint8_t> exporter);

}  // namespace QUICProbeProof

}  // namespace olvista
