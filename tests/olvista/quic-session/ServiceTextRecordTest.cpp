/*
 * Round-trips ServiceTextRecord through its length-prefixed wire form. The helpers build wire
 * bytes from strings and turn a thrown ServiceTextRecordError into an optional, so table rows can
 * compare outcomes with EXPECT_EQ. Encoding always leads with a txtvers=1 entry and rejects
 * over-long entries and bad or duplicate keys. Decoding refuses a missing or different version and
 * fails on a truncated entry. Apart from those cases, decoding drops the entries it cannot use.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/ServiceTextRecord.hpp"
#include "tests/support/Hex.hpp"

namespace olvista {
namespace {

using Code = ServiceTextRecordError::Code;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters of text as raw bytes, with no length prefix.
Bytes bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Length-prefixed entries, as they appear on the wire.
Bytes wire(std::initializer_list<std::string_view> entries) {
    Bytes data;
    for (const auto entry : entries) {
        // Each entry's length is stored in a single byte, so this helper only describes entries of
        // up to 255 bytes.
        data.push_back(static_cast<std::uint8_t>(entry.size()));
        data.insert(data.end(), entry.begin(), entry.end());
    }
    return data;
}

// Returns the error that encoded() throws, or nothing when the record encodes.
std::optional<ServiceTextRecordError> encodingError(const ServiceTextRecord& record) {
    try {
        record.encoded();
        return std::nullopt;
    } catch (const ServiceTextRecordError& error) {
        return error;
    }
}

// Does the same for the decoding constructor and discards the record it builds.
std::optional<ServiceTextRecordError> decodingError(const Bytes& data) {
    try {
        ServiceTextRecord record(data);
        return std::nullopt;
    } catch (const ServiceTextRecordError& error) {
        return error;
    }
}

TEST(ServiceTextRecordTest, EncodesTheVersionEntryAndFlags) {
    // An empty record still encodes its version entry: one length byte of 9 plus the nine
    // characters of txtvers=1 gives 10 bytes.
    EXPECT_EQ(ServiceTextRecord().encoded(), wire({"txtvers=1"}));
    EXPECT_EQ(ServiceTextRecord().encoded().size(), 10u);

    ServiceTextRecord record;
    // A key without a value is encoded as the bare key, as a flag. An empty value keeps its =
    // sign, so "empty=" is distinct from a flag.
    record.append("p2p");
    record.append("empty", std::string_view());
    record.append("pk", Bytes{0x00, 0x3D, 0xFF});
    const Bytes data = record.encoded();
    Bytes expected = wire({"txtvers=1", "p2p", "empty="});
    // Binary values are copied unchanged. The length byte 0x06 counts p, k and = plus the three
    // value bytes.
    expected.insert(expected.end(), {0x06, 'p', 'k', '=', 0x00, 0x3D, 0xFF});
    EXPECT_EQ(data, expected);

    const ServiceTextRecord decoded(data);
    EXPECT_EQ(decoded, record);
    EXPECT_TRUE(decoded.contains("p2p"));
    // data() distinguishes a flag, which gives nothing, from an empty value, which gives empty
    // bytes.
    EXPECT_EQ(decoded.data("p2p"), std::nullopt);
    EXPECT_EQ(decoded.data("empty"), Bytes{});
    EXPECT_EQ(decoded.data("pk"), (Bytes{0x00, 0x3D, 0xFF}));
    // string() gives nothing when the value bytes are not valid UTF-8; here 0xFF makes them
    // invalid.
    EXPECT_EQ(decoded.string("pk"), std::nullopt);  // not UTF-8
    EXPECT_FALSE(decoded.contains("missing"));
}

TEST(ServiceTextRecordTest, EncodingRefusesBadEntries) {
    // Builds a record with one entry; a missing value appends the key as a flag.
    const auto withEntry = [](std::string key, std::optional<std::string> value) {
        ServiceTextRecord record;
        if (value) {
            record.append(std::move(key), std::string_view(*value));
        } else {
            record.append(std::move(key));
        }
        return record;
    };
    struct Case {
        const char* name;
        ServiceTextRecord record;
        std::optional<ServiceTextRecordError> expected;
    };
    const std::vector<Case> cases{
        {"255 bytes", withEntry("k", std::string(253, 'v')), std::nullopt},
        {"256 bytes", withEntry("k", std::string(254, 'v')), ServiceTextRecordError(Code::entryTooLong, "k")},
        {"key of 255 bytes", withEntry(std::string(255, 'k'), std::nullopt), std::nullopt},
        {"empty key", withEntry("", "v"), ServiceTextRecordError(Code::invalidKey, "")},
        {"key with =", withEntry("a=b", "v"), ServiceTextRecordError(Code::invalidKey, "a=b")},
        {"non-ASCII key", withEntry("h\xC3\xA9", "v"), ServiceTextRecordError(Code::invalidKey, "h\xC3\xA9")},
        {"control character", withEntry("a\tb", std::nullopt),
         ServiceTextRecordError(Code::invalidKey, "a\tb")},
        {"version again in capitals", withEntry("TXTVERS", "2"),
         ServiceTextRecordError(Code::duplicateKey, "TXTVERS")},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(encodingError(test.record), test.expected) << test.name;
    }
    // Decoding the plain version record yields one entry, so the version entry is counted in
    // entries().
    ServiceTextRecord empty(wire({"txtvers=1"}));
    EXPECT_EQ(empty.entries().size(), 1u);
}

TEST(ServiceTextRecordTest, DecodingSkipsWhatItCannotUse) {
    struct Case {
        const char* name;
        Bytes data;
        std::optional<ServiceTextRecordError> expected;
    };
    Bytes truncated = wire({"txtvers=1"});
    // The length byte of 5 promises five bytes, but only three follow.
    truncated.insert(truncated.end(), {0x05, 'a', 'b', 'c'});
    const std::vector<Case> cases{
        {"empty", {}, ServiceTextRecordError(Code::unsupportedVersion)},
        {"one zero byte", {0x00}, ServiceTextRecordError(Code::unsupportedVersion)},
        {"version 01", wire({"txtvers=01"}), ServiceTextRecordError(Code::unsupportedVersion)},
        {"version with a space", wire({"txtvers=1 "}), ServiceTextRecordError(Code::unsupportedVersion)},
        {"version 2", wire({"txtvers=2"}), ServiceTextRecordError(Code::unsupportedVersion)},
        {"version flag", wire({"txtvers"}), ServiceTextRecordError(Code::unsupportedVersion)},
        {"upper-case key", wire({"TXTVERS=1"}), std::nullopt},
        {"entry past the end", truncated, ServiceTextRecordError(Code::malformed)},
        {"empty entries and keys", wire({"", "=x", "txtvers=1", "h\xC3\xA9=1"}), std::nullopt},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(decodingError(test.data), test.expected) << test.name;
    }

    // Of the seven entries, "=x" and the non-ASCII key are dropped. A=abc is dropped as a
    // case-insensitive repeat of a, and the first one is kept. That leaves txtvers, a, k and Host.
    const ServiceTextRecord record(
        wire({"=x", "txtvers=1", "a=xyz", "A=abc", "k=a=b", "h\xC3\xA9=1", "Host=Mac"}));
    ASSERT_EQ(record.entries().size(), 4u);
    EXPECT_EQ(record.string("a"), "xyz");
    // Only the first = separates key from value, so any later = signs stay in the value.
    EXPECT_EQ(record.data("k"), bytes("a=b"));
    // Lookup ignores case, while the stored key keeps the spelling it arrived with.
    EXPECT_EQ(record.string("host"), "Mac");
    EXPECT_EQ(record.entries()[3].key, "Host");
}

TEST(ServiceTextRecordTest, PairingRecordOrdersItsValues) {
    // pairing() places invite and host-id after the version and sorts the extra values by key,
    // whatever order they are given in.
    const auto record =
        ServiceTextRecord::pairing("invitation-1", "bh1_x", {{"zeta", "last"}, {"alpha", "first"}});
    EXPECT_EQ(record.encoded(),
              wire({"txtvers=1", "invite=invitation-1", "host-id=bh1_x", "alpha=first", "zeta=last"}));
    // An extra key that matches invite apart from case is accepted when the record is built; the
    // clash only shows up when encoding.
    const auto clash = ServiceTextRecord::pairing("invitation-1", "bh1_x", {{"Invite", "again"}});
    EXPECT_EQ(encodingError(clash), ServiceTextRecordError(Code::duplicateKey, "Invite"));
}

}  // namespace
}  // namespace olvista
