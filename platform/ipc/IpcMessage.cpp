/*
 * Encodes IpcMessage values into length-prefixed frames and decodes frame bodies back, in the
 * order kind, call identifier, method length and text, value count, then tagged values.
 * encodeFrame first totals the body size so it can refuse an oversized message before writing
 * anything, then writes each field through a ByteWriter. decodeBody reads through a ByteReader
 * whose failure callback throws, so any short read surfaces as malformedMessage. wipe zeroes
 * secret text and byte contents in place.
 */
#include "platform/ipc/IpcMessage.hpp"

#include <string.h>

#include <limits>
#include <type_traits>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/UTF8.hpp"
#include "platform/ipc/IpcError.hpp"

namespace platform {
namespace {

// Tag bytes on the wire; the switch in decodeBody fails on any other value, so both ends must
// agree on these numbers.
enum Tag : std::uint8_t { none = 0, boolean = 1, number = 2, text = 3, bytes = 4 };

// Every refusal in this file other than an oversized frame goes through here, so callers see one
// IpcError code for all of them.
[[noreturn]] void malformed() {
    throw IpcError(IpcError::Code::malformedMessage);
}

}  // namespace

// Only the character storage is zeroed; sizes stay, so each value still holds the same number of
// bytes, all zero. explicit_bzero keeps the store from being dropped as dead. Empty contents are
// skipped, having nothing to clear.
void wipe(IpcValues& values) noexcept {
    for (auto& value : values) {
        if (auto* text = std::get_if<std::string>(&value); text && !text->empty()) {
            ::explicit_bzero(text->data(), text->size());
        } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value); bytes && !bytes->empty()) {
            ::explicit_bzero(bytes->data(), bytes->size());
        }
    }
}

std::vector<std::uint8_t> IpcMessage::encodeFrame(std::size_t maximumBodyByteCount) const {
    // The method length goes in a single byte, hence its 255 cap; the value count is capped at 16,
    // the same limit decodeBody enforces.
    if (method.size() > maximumMethodByteCount || values.size() > maximumValueCount) {
        malformed();
    }
    // Body bytes outside the values: kind (1), call identifier (4), method length (1), the method
    // text, and the value count (1). For method "ping" with no values, that is 1+4+1+4+1 = 11.
    std::size_t body = 1 + 4 + 1 + method.size() + 1;
    for (const auto& value : values) {
        // Each value costs its tag byte plus its content: 0 for none, 1 for a Boolean, 8 for a
        // number, and a 4-byte length plus the data for text and bytes. A text "hi" adds 1+4+2 =
        // 7.
        body += 1 + std::visit(
                        [](const auto& content) -> std::size_t {
                            using T = std::decay_t<decltype(content)>;
                            if constexpr (std::is_same_v<T, std::monostate>) {
                                return 0;
                            } else if constexpr (std::is_same_v<T, bool>) {
                                return 1;
                            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                                return 8;
                            } else {
                                return 4 + content.size();
                            }
                        },
                        value);
    }
    // The body must fit the 32-bit length prefix as well as the caller's limit; checking before
    // the writer is created means nothing is allocated for a refused frame.
    if (body > maximumBodyByteCount || body > std::numeric_limits<std::uint32_t>::max()) {
        throw IpcError(IpcError::Code::frameTooLarge);
    }
    // Capacity is the 4-byte length prefix plus the counted body.
    olvista::ByteWriter writer(headerByteCount + body);
    // The prefix counts only the body, not itself, which is what decodeBody is later handed.
    writer.writeU32(static_cast<std::uint32_t>(body));
    writer.writeU8(static_cast<std::uint8_t>(kind));
    writer.writeU32(callIdentifier);
    writer.writeU8(static_cast<std::uint8_t>(method.size()));
    writer.writeText(method);
    writer.writeU8(static_cast<std::uint8_t>(values.size()));
    for (const auto& value : values) {
        std::visit(
            [&](const auto& content) {
                using T = std::decay_t<decltype(content)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    writer.writeU8(none);
                } else if constexpr (std::is_same_v<T, bool>) {
                    writer.writeU8(boolean);
                    writer.writeU8(content ? 1 : 0);
                } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                    writer.writeU8(number);
                    writer.writeU64(content);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    // Text going out is repaired rather than refused, so that a stray byte in a
                    // description (an error text, say) cannot cost the whole message.
                    const std::string repaired =
                        olvista::UTF8::isValid(content) ? std::string() : olvista::UTF8::repairing(content);
                    // An empty repaired string means the original was valid UTF-8 and is sent
                    // unchanged.
                    const std::string& sent = repaired.empty() ? content : repaired;
                    writer.writeU8(text);
                    writer.writeU32(static_cast<std::uint32_t>(sent.size()));
                    writer.writeText(sent);
                } else {
                    writer.writeU8(bytes);
                    writer.writeU32(static_cast<std::uint32_t>(content.size()));
                    writer.writeBytes(content);
                }
            },
            value);
    }
    return std::move(writer).take();
}

IpcMessage IpcMessage::decodeBody(std::span<const std::uint8_t> body) {
    // The failure callback throws, so every read below either yields data inside the body or
    // leaves the function; no read result needs a length check.
    olvista::ByteReader reader(body, [] { malformed(); });
    IpcMessage message;
    const auto kind = reader.readU8();
    // Only kinds 1 to 4 (call through refusal) are accepted; a byte of 0 or 5 fails.
    if (kind < static_cast<std::uint8_t>(Kind::call) || kind > static_cast<std::uint8_t>(Kind::refusal)) {
        malformed();
    }
    message.kind = static_cast<Kind>(kind);
    message.callIdentifier = reader.readU32();
    // The method is a one-byte length followed by that many bytes, so it can never exceed 255
    // bytes.
    const auto methodBytes = reader.readBytes(reader.readU8());
    message.method.assign(methodBytes.begin(), methodBytes.end());
    if (!olvista::UTF8::isValid(message.method)) {
        malformed();
    }
    // The count byte can reach 255, but anything over 16 is refused before reserve, so the vector
    // is never sized from an unchecked count.
    const std::size_t count = reader.readU8();
    if (count > maximumValueCount) {
        malformed();
    }
    message.values.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        switch (reader.readU8()) {
            case none:
                message.values.emplace_back(std::monostate{});
                break;
            case boolean: {
                const auto flag = reader.readU8();
                // Only 0 and 1 are accepted, so each Boolean has exactly one encoding.
                if (flag > 1) {
                    malformed();
                }
                message.values.emplace_back(flag == 1);
                break;
            }
            case number:
                message.values.emplace_back(reader.readU64());
                break;
            case text: {
                // readBytes checks the length against what is left before anything is copied.
                const auto content = reader.readBytes(reader.readU32());
                std::string value(content.begin(), content.end());
                if (!olvista::UTF8::isValid(value)) {
                    malformed();
                }
                message.values.emplace_back(std::move(value));
                break;
            }
            case bytes: {
                // Bytes are taken as they are, without the UTF-8 check that text gets.
                const auto content = reader.readBytes(reader.readU32());
                message.values.emplace_back(std::vector<std::uint8_t>(content.begin(), content.end()));
                break;
            }
            default:
                malformed();
        }
    }
    // Bytes left over after the last value fail the message, so the declared count must account
    // for the whole body.
    if (!reader.atEnd()) {
        malformed();
    }
    return message;
}

}  // namespace platform
