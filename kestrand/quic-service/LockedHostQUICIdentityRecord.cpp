/*
 * Validates, encodes and decodes the binding record. Every rule that fails throws
 * invalidTransportBinding. Decoding ends with the same check that writeRecord runs before writing,
 * so a stored record loads only if it could also have been written.
 */
#include "kestrand/quic-service/LockedHostQUICIdentityRecord.hpp"

#include <algorithm>
#include <cstring>

#include "kestrand/quic-service/HostQUICIdentityError.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/JsonReader.hpp"
#include "olvista/core/JsonWriter.hpp"
#include "olvista/core/UTF8.hpp"

namespace kestrand {
namespace {

[[noreturn]] void invalid() {
    throw HostQUICIdentityError(HostQUICIdentityError::Code::invalidTransportBinding);
}

}  // namespace

void LockedHostQUICIdentityRecord::check() const {
    const std::size_t labelSize = std::strlen(keyLabel);
    if (version != 1 || generation == 0)
        invalid();
    // The tag must be longer than the label, which leaves room for the full stop at index
    // labelSize; this size test also keeps the tag[labelSize] access below in range.
    if (privateKeyTag.size() <= labelSize || privateKeyTag.size() > maximumTagSize)
        invalid();
    const std::string_view tag(reinterpret_cast<const char*>(privateKeyTag.data()), privateKeyTag.size());
    // The tag bytes must be valid UTF-8 and must start with the label followed by a full stop, the
    // form that freshTag produces.
    if (!olvista::UTF8::isValid(tag))
        invalid();
    if (tag.substr(0, labelSize) != keyLabel || tag[labelSize] != '.')
        invalid();
    if (certificate.empty() || certificate.size() > maximumCertificateSize)
        invalid();
    // A SHA-256 digest is exactly 32 bytes.
    if (publicKeySHA256.size() != 32)
        invalid();
}

std::vector<std::uint8_t> LockedHostQUICIdentityRecord::encodeJSON() const {
    olvista::JsonWriter writer;
    auto object = writer.root().writeObject();
    object.write("version", version);
    object.write("privateKeyTag", privateKeyTag);
    object.write("certificate", certificate);
    object.write("publicKeySHA256", publicKeySHA256);
    object.write("generation", generation);
    const auto text = writer.text();
    return {text.begin(), text.end()};
}

LockedHostQUICIdentityRecord LockedHostQUICIdentityRecord::decodeStored(std::span<const std::uint8_t> bytes) {
    // The size cap is checked before parsing, so stored bytes that are too large never reach the
    // JSON parser.
    if (bytes.empty() || bytes.size() > maximumStoredSize)
        invalid();
    const auto document = olvista::JsonDocument::parse(bytes);
    const auto object = document.root().readObject();
    LockedHostQUICIdentityRecord record;
    // Both numbers are read as exact integers: a fraction, an exponent or a value outside the
    // type's range is a decoding error, never a rounded generation.
    record.version = object.required<std::int64_t>("version");
    // Byte fields are read as decoded byte vectors; a missing field throws from the reader before
    // check runs.
    record.privateKeyTag = object.required<std::vector<std::uint8_t>>("privateKeyTag");
    record.certificate = object.required<std::vector<std::uint8_t>>("certificate");
    record.publicKeySHA256 = object.required<std::vector<std::uint8_t>>("publicKeySHA256");
    record.generation = object.required<std::uint64_t>("generation");
    // The decoded record must obey the same rules a written one does.
    record.check();
    return record;
}

}  // namespace kestrand
