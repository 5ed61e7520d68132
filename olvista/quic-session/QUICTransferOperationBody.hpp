#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "olvista/core/UUID.hpp"

namespace olvista {

// The body of a transfer authorization or cancellation: exactly the operation's 16 bytes.
std::array<std::uint8_t, UUID::byteCount> transferOperationIdentifierBody(const UUID& operationIdentifier);

// Throws `QUICControlError::Code::invalidMessage` for any length but 16 or the zero UUID.
UUID transferOperationIdentifier(std::span<const std::uint8_t> body);

}  // namespace olvista
