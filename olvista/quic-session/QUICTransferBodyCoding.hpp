#pragma once

// Pieces shared by the transfer request and offer bodies and their checks.

#include <cstdint>
#include <string>
#include <string_view>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"

namespace olvista::QUICTransferBodyCoding {

inline constexpr std::size_t maximumTextByteCount = 128;

// Every format fault of a transfer body is the control stream's `invalidMessage`.
[[noreturn]] void invalidMessage();

// A 2-byte length of 1 to 128, then that many bytes of UTF-8. The writer's callers have validated
// the text already.
void writeText(ByteWriter& writer, std::string_view text);
std::string readText(ByteReader& reader);

// The drag transfer request's own rule: the session identifier as a request identifier, then item
// index 0 to 63, start chunk 0 to 32,767 and no resume point on a cancelling request
// (`ControlMessageValidationError::invalidDragTransfer`).
void validateDragTransfer(std::string_view sessionIdentifier, std::int64_t itemIndex, bool cancels,
                          std::int64_t startChunkIndex);

// 1 to 128 UTF-8 bytes (`ProtocolWireValidationError`).
void validateRequestIdentifier(std::string_view identifier);

}  // namespace olvista::QUICTransferBodyCoding
