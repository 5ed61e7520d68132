#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// One argument or reply value: nothing, a Boolean, an unsigned 64-bit number, UTF-8 text or bytes.
using IpcValue = std::variant<std::monostate, bool, std::uint64_t, std::string, std::vector<std::uint8_t>>;
using IpcValues = std::vector<IpcValue>;

// Overwrites the text and bytes of the values with zeros, for values that carried secrets.
void wipe(IpcValues& values) noexcept;

// One message of a connection. On the socket each is a big-endian 32-bit length followed by:
// kind (1 byte), call identifier (4 bytes), method name (1-byte length, text), value count (1 byte)
// and the values, each a tag byte (0 none, 1 Boolean, 2 number, 3 text, 4 bytes) and its content,
// text and bytes with a 32-bit length.
struct IpcMessage {
    enum class Kind : std::uint8_t { call = 1, reply = 2, oneWay = 3, refusal = 4 };

    static constexpr std::size_t headerByteCount = 4;
    static constexpr std::size_t maximumValueCount = 16;
    static constexpr std::size_t maximumMethodByteCount = 255;

    Kind kind = Kind::oneWay;
    std::uint32_t callIdentifier = 0;
    std::string method;
    IpcValues values;

    bool operator==(const IpcMessage&) const = default;

    // The frame with its length prefix. Text values that are not UTF-8 go out with each bad byte
    // replaced by U+FFFD. Throws IpcError frameTooLarge when the body exceeds
    // `maximumBodyByteCount`, malformedMessage for a method name that is not UTF-8 or a method name
    // or value list over its limit.
    std::vector<std::uint8_t> encodeFrame(std::size_t maximumBodyByteCount) const;
    // The body after the length prefix; throws IpcError malformedMessage.
    static IpcMessage decodeBody(std::span<const std::uint8_t> body);
};

}  // namespace platform
