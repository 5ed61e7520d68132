/*
 * Reads, builds and writes DNS-SD TXT data as an ordered list of entries. Parsing skips unusable
 * entries but insists on the version entry. Building appends without checks, and encoded() is
 * where the key, duplicate and length rules are enforced. Lookups go through find, which compares
 * lowercased keys and returns the first match, so data and string see only the earliest entry for
 * a key even when duplicates have been appended.
 */
#include "olvista/quic-session/ServiceTextRecord.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/UTF8.hpp"

namespace olvista {

namespace {

using Code = ServiceTextRecordError::Code;
namespace Bonjour = ProtocolIdentifiers::Bonjour;

// Folds only A-Z; other bytes, including UTF-8 sequences, pass unchanged, so "KEY" and "key" match
// but non-ASCII letters that differ in case do not.
std::string lowercased(std::string_view key) {
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char character) {
        return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
    });
    return lower;
}

// Printable ASCII except '='; the space and all other punctuation are allowed.
bool isKeyByte(std::uint8_t byte) noexcept {
    return byte >= 0x20 && byte <= 0x7E && byte != '=';
}

bool isValidKey(std::string_view key) noexcept {
    return !key.empty() && std::all_of(key.begin(), key.end(),
                                       [](char byte) { return isKeyByte(static_cast<std::uint8_t>(byte)); });
}

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace

ServiceTextRecord::ServiceTextRecord() {
    append(std::string(Bonjour::Key::textRecordVersion), Bonjour::textRecordVersion);
}

ServiceTextRecord::ServiceTextRecord(std::span<const std::uint8_t> data) {
    std::set<std::string, std::less<>> seen;
    std::size_t position = 0;
    while (position < data.size()) {
        const std::size_t length = data[position];
        // Written as a subtraction so it cannot overflow: position < size holds here, so size -
        // position - 1 is at least zero. For the 3 bytes {2,'a','b'}, length 2 is not above 3-0-1,
        // the entry is "ab" and position becomes 3.
        if (length > data.size() - position - 1) {
            throw ServiceTextRecordError(Code::malformed);
        }
        const auto entry = data.subspan(position + 1, length);
        position += 1 + length;
        const auto equals = std::find(entry.begin(), entry.end(), std::uint8_t{'='});
        // The key runs to the first '='; any later '=' belongs to the value. A zero-length entry
        // gives an empty key, which isValidKey rejects, so it is skipped.
        const std::string key(entry.begin(), equals);
        // Entries a publisher should not have written are passed over, as browsers do.
        if (!isValidKey(key) || !seen.insert(lowercased(key)).second) {
            continue;
        }
        std::optional<std::vector<std::uint8_t>> value;
        if (equals != entry.end()) {
            value.emplace(equals + 1, entry.end());
        }
        // Kept entries have valid, case-unique keys and a length that came from one prefix byte,
        // so encoding a parsed record does not throw and writes each kept entry as it was read.
        entries_.push_back(Entry{key, std::move(value)});
    }
    // The version is checked only after the whole buffer is parsed, so a bad length anywhere
    // throws malformed first; a missing, key-only or non-UTF-8 txtvers yields nothing and fails
    // the comparison.
    if (string(Bonjour::Key::textRecordVersion) != Bonjour::textRecordVersion) {
        throw ServiceTextRecordError(Code::unsupportedVersion);
    }
}

ServiceTextRecord ServiceTextRecord::pairing(std::string_view invitationIdentifier,
                                             std::string_view hostIdentifier,
                                             const std::map<std::string, std::string>& additionalValues) {
    ServiceTextRecord record;
    record.append(std::string(Bonjour::Key::invitation), invitationIdentifier);
    record.append(std::string(Bonjour::Key::hostIdentifier), hostIdentifier);
    // std::map orders its keys by byte.
    for (const auto& [key, value] : additionalValues) {
        record.append(key, std::string_view(value));
    }
    return record;
}

void ServiceTextRecord::append(std::string key, std::string_view value) {
    entries_.push_back(Entry{std::move(key), bytesOf(value)});
}

void ServiceTextRecord::append(std::string key, std::span<const std::uint8_t> value) {
    entries_.push_back(Entry{std::move(key), std::vector<std::uint8_t>(value.begin(), value.end())});
}

void ServiceTextRecord::append(std::string key) {
    entries_.push_back(Entry{std::move(key), std::nullopt});
}

// A linear scan that lowercases every stored key on each call; when appended duplicates exist, the
// earliest one wins.
const ServiceTextRecord::Entry* ServiceTextRecord::find(std::string_view key) const {
    const std::string wanted = lowercased(key);
    for (const Entry& entry : entries_) {
        if (lowercased(entry.key) == wanted) {
            return &entry;
        }
    }
    return nullptr;
}

bool ServiceTextRecord::contains(std::string_view key) const {
    return find(key) != nullptr;
}

std::optional<std::vector<std::uint8_t>> ServiceTextRecord::data(std::string_view key) const {
    const Entry* entry = find(key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    // A key-only entry holds an empty optional, so it returns nothing just like a missing key;
    // contains tells the two apart.
    return entry->value;
}

std::optional<std::string> ServiceTextRecord::string(std::string_view key) const {
    const auto value = data(key);
    if (!value) {
        return std::nullopt;
    }
    // All bytes are copied before the check, so a value that fails it is refused as a whole rather
    // than cut short.
    std::string text(value->begin(), value->end());
    if (!UTF8::isValid(text)) {
        return std::nullopt;
    }
    return text;
}

std::vector<std::uint8_t> ServiceTextRecord::encoded() const {
    std::vector<std::uint8_t> output;
    // Entries are checked while they are written, so a throw returns nothing and the first bad
    // entry in order decides the error; "Host-ID" after "host-id" throws duplicateKey.
    std::set<std::string, std::less<>> seen;
    for (const Entry& entry : entries_) {
        if (!isValidKey(entry.key)) {
            throw ServiceTextRecordError(Code::invalidKey, entry.key);
        }
        if (!seen.insert(lowercased(entry.key)).second) {
            throw ServiceTextRecordError(Code::duplicateKey, entry.key);
        }
        // Counts key, '=' and value: a 6-byte key with a 36-byte value gives 6 + 1 + 36 = 43, and
        // a key-only entry counts its key alone. Anything above 255 would not fit the one-byte
        // prefix.
        const std::size_t length = entry.key.size() + (entry.value ? 1 + entry.value->size() : 0);
        if (length > maximumEntryByteCount) {
            throw ServiceTextRecordError(Code::entryTooLong, entry.key);
        }
        // No bits are lost in the cast, because length was just bounded by 255.
        output.push_back(static_cast<std::uint8_t>(length));
        output.insert(output.end(), entry.key.begin(), entry.key.end());
        if (entry.value) {
            output.push_back('=');
            output.insert(output.end(), entry.value->begin(), entry.value->end());
        }
    }
    return output;
}

}  // namespace olvista
