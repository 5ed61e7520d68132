#include "olvista/quic-session/HostServiceRecordCoding.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/ProtocolVersion.hpp"

namespace olvista::host_service_record {

namespace {

using Code = ServiceTextRecordError::Code;
namespace Key = ProtocolIdentifiers::Bonjour::Key;

std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        text += (index == 0 ? "" : ",") + pieces[index];
    }
    return text;
}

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

struct BreakIteratorCloser {
    void operator()(UBreakIterator* iterator) const noexcept { ubrk_close(iterator); }
};
struct TextCloser {
    void operator()(UText* text) const noexcept { utext_close(text); }
};

}  // namespace

std::string truncatedHostName(std::string_view name, std::size_t maximumByteCount) {
    if (name.size() <= maximumByteCount) {
        return std::string(name);
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, TextCloser> text(
        utext_openUTF8(nullptr, name.data(), static_cast<std::int64_t>(name.size()), &status));
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> characters(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_SUCCESS(status)) {
        ubrk_setUText(characters.get(), text.get(), &status);
    }
    if (U_FAILURE(status)) {
        // Without the segmenter no cut can be shown to keep characters whole.
        return std::string();
    }
    // Over UTF-8 text the boundaries are byte offsets.
    std::size_t kept = 0;
    for (std::int32_t boundary = ubrk_next(characters.get());
         boundary != UBRK_DONE && static_cast<std::size_t>(boundary) <= maximumByteCount;
         boundary = ubrk_next(characters.get())) {
        kept = static_cast<std::size_t>(boundary);
    }
    return std::string(name.substr(0, kept));
}

CommonFields makeFields(std::string_view hostName, std::vector<std::uint16_t> protocolVersions,
                        std::vector<std::string> codecs, std::vector<std::uint8_t> publicKey,
                        bool allowsPeerToPeer, bool allowsDisplayHiding) {
    std::sort(protocolVersions.begin(), protocolVersions.end(), std::greater<>());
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
    const std::string versions = ProtocolVersionOffer::discoveryValue(fields.protocolVersions);
    text.append(std::string(Key::protocolVersions), versions);
    if (fields.hostName) {
        text.append(std::string(Key::hostName), *fields.hostName);
    }
    text.append(std::string(Key::codecs), joined(fields.codecs));
    text.append(std::string(Key::publicKey), std::span<const std::uint8_t>(fields.publicKey));
    text.append(std::string(serviceKey), serviceValue);
    if (fields.allowsPeerToPeer) {
        text.append(std::string(Key::peerToPeer));
    }
    if (fields.allowsDisplayHiding) {
        text.append(std::string(Key::displayHiding));
    }
    return text;
}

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
    const std::string codecs = text.string(Key::codecs).value_or("");
    std::size_t start = 0;
    while (start <= codecs.size()) {
        const std::size_t comma = std::min(codecs.find(',', start), codecs.size());
        const std::string_view piece = std::string_view(codecs).substr(start, comma - start);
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
