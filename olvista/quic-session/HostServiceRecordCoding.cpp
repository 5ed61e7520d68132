/*
 * Builds and reads back the text record entries that two host service records share. makeFields
 * normalises caller input and textRecord writes the entries in a fixed order, with the service's
 * own key and value among them. On reading, the required* functions pull the mandatory entries and
 * throw ServiceTextRecordError when they are absent or bad. readFields then rebuilds the remaining
 * fields from the versions text and key bytes already extracted.
 */
#include "olvista/quic-session/HostServiceRecordCoding.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/ProtocolVersion.hpp"
#include "olvista/core/UTF8.hpp"

namespace olvista::host_service_record {

namespace {

using Code = ServiceTextRecordError::Code;
namespace Key = ProtocolIdentifiers::Bonjour::Key;

// Joins with a bare comma and no blanks, so {"a","b"} gives "a,b"; an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        text += (index == 0 ? "" : ",") + pieces[index];
    }
    return text;
}

// Strips only spaces and tabs, and only at the ends, so "  h264\t" becomes "h264" while inner
// blanks stay.
std::string trimmedOfBlanks(std::string_view piece) {
    const auto isBlank = [](char character) { return character == ' ' || character == '\t'; };
    while (!piece.empty() && isBlank(piece.front())) {
        piece.remove_prefix(1);
    }
    while (!piece.empty() && isBlank(piece.back())) {
        piece.remove_suffix(1);
    }
    return std::string(piece);
}

}  // namespace

std::string truncatedHostName(std::string_view name, std::size_t maximumByteCount) {
    return UTF8::prefixOfWholeCharacters(name, maximumByteCount);
}

CommonFields makeFields(std::string_view hostName, std::vector<std::uint16_t> protocolVersions,
                        std::vector<std::string> codecs, std::vector<std::uint8_t> publicKey,
                        bool allowsPeerToPeer, bool allowsDisplayHiding) {
    // Highest first with duplicates kept, so {1,3,2} becomes {3,2,1}.
    std::sort(protocolVersions.begin(), protocolVersions.end(), std::greater<>());
    // The optional name is always filled here, even for an empty input, so a record built from
    // these fields always carries the host entry.
    return CommonFields{truncatedHostName(hostName, maximumHostNameByteCount),
                        std::move(protocolVersions),
                        std::move(codecs),
                        std::move(publicKey),
                        allowsPeerToPeer,
                        allowsDisplayHiding};
}

ServiceTextRecord textRecord(const CommonFields& fields, std::string_view serviceKey,
                             std::string_view serviceValue) {
    ServiceTextRecord text;
    // Computed before anything is appended, so a throw from the version list leaves no partly
    // written record.
    const std::string versions = ProtocolVersionOffer::discoveryValue(fields.protocolVersions);
    text.append(std::string(Key::protocolVersions), versions);
    // Without a name the key is left out, and readFields then reads the name back as empty
    // optional.
    if (fields.hostName) {
        text.append(std::string(Key::hostName), *fields.hostName);
    }
    // An empty codec list still writes the key, with an empty value.
    text.append(std::string(Key::codecs), joined(fields.codecs));
    // Appended as raw bytes through the span overload, and read back by requiredPublicKey with
    // data() rather than string().
    text.append(std::string(Key::publicKey), std::span<const std::uint8_t>(fields.publicKey));
    text.append(std::string(serviceKey), serviceValue);
    // Flags are keys without values; readFields tests only their presence with contains().
    if (fields.allowsPeerToPeer) {
        text.append(std::string(Key::peerToPeer));
    }
    if (fields.allowsDisplayHiding) {
        text.append(std::string(Key::displayHiding));
    }
    return text;
}

// Throws missingValue naming the key whenever string(key) yields nothing.
std::string requiredText(const ServiceTextRecord& text, std::string_view key) {
    auto value = text.string(key);
    if (!value) {
        throw ServiceTextRecordError(Code::missingValue, std::string(key));
    }
    return std::move(*value);
}

std::string requiredVersionsText(const ServiceTextRecord& text) {
    return requiredText(text, Key::protocolVersions);
}

std::vector<std::uint8_t> requiredPublicKey(const ServiceTextRecord& text) {
    auto key = text.data(Key::publicKey);
    if (!key) {
        throw ServiceTextRecordError(Code::missingValue, std::string(Key::publicKey));
    }
    // A present key must also pass HostPublicIdentity::isValid against the identifier derived from
    // it; otherwise invalidValue is thrown instead of missingValue.
    if (!HostPublicIdentity::isValid(HostPublicIdentity::identifier(*key), *key)) {
        throw ServiceTextRecordError(Code::invalidValue, std::string(Key::publicKey));
    }
    return std::move(*key);
}

CommonFields readFields(const ServiceTextRecord& text, const std::string& versionsText,
                        std::vector<std::uint8_t> publicKey) {
    CommonFields fields;
    fields.hostName = text.string(Key::hostName);
    fields.protocolVersions = ProtocolVersionOffer::parseDiscoveryValue(versionsText);
    // A missing codecs key is read as an empty list.
    const std::string codecs = text.string(Key::codecs).value_or("");
    std::size_t start = 0;
    // The bound is `<=` so the piece after the last comma is read; "h264, hevc" yields "h264" and
    // then " hevc", trimmed to "hevc".
    while (start <= codecs.size()) {
        // When no comma is left, find returns npos and min clamps it to the size, so the piece
        // runs to the end and start passes size, ending the loop.
        const std::size_t comma = std::min(codecs.find(',', start), codecs.size());
        const std::string_view piece = std::string_view(codecs).substr(start, comma - start);
        // Empty pieces, as in "a,,b" or a trailing comma, are skipped.
        if (!piece.empty()) {
            fields.codecs.push_back(trimmedOfBlanks(piece));
        }
        start = comma + 1;
    }
    fields.publicKey = std::move(publicKey);
    fields.allowsPeerToPeer = text.contains(Key::peerToPeer);
    fields.allowsDisplayHiding = text.contains(Key::displayHiding);
    return fields;
}

}  // namespace olvista::host_service_record
