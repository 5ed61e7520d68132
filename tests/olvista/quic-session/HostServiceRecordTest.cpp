/*
 * Checks how host service records are written as key/value text entries and read back, both for
 * the QUIC record, which carries a "role" key, and for the framed record, which carries "enc". The
 * helpers build a default QUIC record, list a text's keys in order, rewrite or drop one key, and
 * reduce a parse attempt to "ok", the error's text or "negotiation". That lets each case be one
 * table row. The tests cover host-name truncation, entry order and values, parse refusals,
 * codec-list splitting and a seeded random round trip through the encoded bytes.
 */
#include <gtest/gtest.h>

#include <random>

#include "olvista/core/ProtocolNegotiationError.hpp"
#include "olvista/quic-session/HostQUICServiceRecord.hpp"
#include "olvista/quic-session/HostServiceRecord.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace olvista {
namespace {

using Code = ServiceTextRecordError::Code;
using quictest::Bytes;
using quictest::hostPublicKey;

// Keys come out in the order the text holds them, so tests can check ordering as well as presence.
std::vector<std::string> keysOf(const ServiceTextRecord& text) {
    std::vector<std::string> keys;
    for (const auto& entry : text.entries()) {
        keys.push_back(entry.key);
    }
    return keys;
}

// Uses protocol version 1, two codecs, the test host key and the locked-access role; flags sets
// both the p2p and curtain options at once.
HostQUICServiceRecord quicRecord(std::string_view name = "Mac", bool flags = true) {
    return HostQUICServiceRecord(name, {1}, {"hevc", "h264"}, hostPublicKey(), QUICEndpointRole::lockedAccess,
                                 flags, flags);
}

// What parsing the text gives: the record, or the error's text.
template <typename Record>
std::string parsed(const ServiceTextRecord& text) {
    // Problems with the version list surface as ProtocolNegotiationError rather than
    // ServiceTextRecordError, so they are reported as "negotiation".
    try {
        Record record(text);
        return "ok";
    } catch (const ServiceTextRecordError& error) {
        return error.what();
    } catch (const ProtocolNegotiationError& error) {
        return "negotiation";
    }
}

// Builds the exact message expected for a code and key, so cases compare whole messages rather
// than codes alone.
std::string errorText(Code code, std::string key) {
    return ServiceTextRecordError(code, std::move(key)).what();
}

// A QUIC record's text with one key's value replaced, or the key removed (no value given).
ServiceTextRecord withValue(std::string_view key, std::optional<std::string> value,
                            const ServiceTextRecord& base = quicRecord().textRecord()) {
    // The base's "txtvers" entry is dropped from every copy, and the parse cases below still
    // expect these texts to give records.
    ServiceTextRecord text;
    for (const auto& entry : base.entries()) {
        if (entry.key == "txtvers") {
            continue;
        }
        if (entry.key == key) {
            // With no value given, the matching key is left out entirely; this is how the
            // missing-key cases are built.
            if (value) {
                text.append(entry.key, std::string_view(*value));
            }
        } else if (entry.value) {
            text.append(entry.key, std::span<const std::uint8_t>(*entry.value));
        } else {
            text.append(entry.key);
        }
    }
    return text;
}

TEST(HostServiceRecordTest, HostNamesAreCutAtWholeCharacters) {
    // 63 bytes is the limit: a 63-byte name is kept whole and anything longer is cut back to fit.
    const std::string ascii63(63, 'a');
    const std::string ascii62(62, 'a');
    // An 18-byte emoji sequence, which has to be dropped whole rather than cut partway.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    // A three-byte letter followed by a combining mark.
    const std::string combining = "e\xCC\x81";
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // 62 + 2 = 64 bytes, so the two-byte character goes and 62 remain; 60 + 18 = 78 drops the
    // whole sequence; 45 + 18 = 63 fits exactly; 61 + 3 = 64 drops the "e" together with its mark.
    const std::vector<Case> cases{
        {"63 bytes stay", ascii63, ascii63},
        {"two-byte character across the limit", ascii62 + "\xC3\xA9", ascii62},
        {"emoji sequence across the limit", std::string(60, 'a') + family, std::string(60, 'a')},
        {"emoji sequence that fits", std::string(45, 'a') + family, std::string(45, 'a') + family},
        {"combining mark across the limit", std::string(61, 'a') + combining, std::string(61, 'a')},
        {"long tail", ascii63 + "bbbb", ascii63},
        {"empty", "", ""},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(HostServiceRecord::truncatedHostName(test.input), test.expected) << test.name;
    }
    // The constructor applies the same truncation to the name it stores.
    EXPECT_EQ(quicRecord(ascii62 + "\xC3\xA9").hostName(), ascii62);
}

TEST(HostServiceRecordTest, TextEntriesInOrder) {
    const auto text = quicRecord().textRecord();
    // Entries follow a fixed order with txtvers first; the flag keys come last and are written
    // only when set.
    EXPECT_EQ(keysOf(text), (std::vector<std::string>{"txtvers", "protovers", "host", "codecs", "pk", "role",
                                                      "p2p", "curtain"}));
    EXPECT_EQ(text.string("codecs"), "hevc,h264");
    // lockedAccess is written as "2"; the parsing test reads "1" back as desktop.
    EXPECT_EQ(text.string("role"), "2");
    EXPECT_EQ(text.data("pk"), hostPublicKey());
    // p2p is a bare key: present, but with no value bytes.
    EXPECT_EQ(text.data("p2p"), std::nullopt);

    EXPECT_EQ(keysOf(quicRecord("Mac", false).textRecord()),
              (std::vector<std::string>{"txtvers", "protovers", "host", "codecs", "pk", "role"}));
    // An empty name and an empty codec list still produce "host" and "codecs" entries, with empty
    // values.
    const HostServiceRecord framed("", {1}, {}, hostPublicKey(), EncryptionMode::tlsPSK, false, false);
    const auto framedText = framed.textRecord();
    EXPECT_EQ(keysOf(framedText),
              (std::vector<std::string>{"txtvers", "protovers", "host", "codecs", "pk", "enc"}));
    EXPECT_EQ(framedText.string("enc"), "tls12");
    EXPECT_EQ(framedText.string("host"), "");
    EXPECT_EQ(framedText.string("codecs"), "");
    // The identifier matches the one the handshake test support expects for this host key.
    EXPECT_EQ(framed.hostIdentifier(), quictest::hostIdentifier());

    const HostQUICServiceRecord versions("Mac", {1, 3, 2}, {}, hostPublicKey(), QUICEndpointRole::desktop,
                                         false, false);
    // Versions are stored from highest to lowest and written in that order.
    EXPECT_EQ(versions.protocolVersions(), (std::vector<std::uint16_t>{3, 2, 1}));
    EXPECT_EQ(versions.textRecord().string("protovers"), "3,2,1");
    // The constructor accepts duplicate or empty version lists, and they are refused only when the
    // text is written.
    for (const std::vector<std::uint16_t>& bad :
         {std::vector<std::uint16_t>{1, 1}, std::vector<std::uint16_t>{}}) {
        const HostQUICServiceRecord record("Mac", bad, {}, hostPublicKey(), QUICEndpointRole::desktop, false,
                                           false);
        EXPECT_THROW(record.textRecord(), ProtocolNegotiationError);
    }

    // A record read from a text without "host" has no name and writes none.
    const HostQUICServiceRecord unnamed(withValue("host", std::nullopt));
    EXPECT_EQ(unnamed.hostName(), std::nullopt);
    EXPECT_FALSE(unnamed.textRecord().contains("host"));
}

TEST(HostServiceRecordTest, ParsingTheQUICRecord) {
    Bytes offCurve(65, 0x01);
    // This key has the right 65-byte length but, as the case name says, is not a point on the
    // curve.
    offCurve[0] = 0x04;
    auto invited = quicRecord().textRecord();
    // The key is added as "Invite" but the error names "invite", so the key is recognised in lower
    // case.
    invited.append("Invite", std::string_view("x"));
    auto flagged = withValue("p2p", std::nullopt);
    // p2p given the value "0" still counts as set: the record allows peer-to-peer further down.
    flagged.append("p2p", std::string_view("0"));
    struct Case {
        const char* name;
        ServiceTextRecord text;
        std::string expected;
    };
    ServiceTextRecord shortKey = withValue("pk", std::nullopt);
    // The first 64 bytes of the real key, one byte shorter than the 65-byte key.
    shortKey.append("pk", std::span<const std::uint8_t>(hostPublicKey()).first(64));
    ServiceTextRecord badPoint = withValue("pk", std::nullopt);
    badPoint.append("pk", std::span<const std::uint8_t>(offCurve));
    std::vector<Case> cases{
        {"invitation", invited, errorText(Code::invalidKey, "invite")},
        {"no versions", withValue("protovers", std::nullopt), errorText(Code::missingValue, "protovers")},
        {"no key", withValue("pk", std::nullopt), errorText(Code::missingValue, "pk")},
        {"64-byte key", shortKey, errorText(Code::invalidValue, "pk")},
        {"key off the curve", badPoint, errorText(Code::invalidValue, "pk")},
        {"no role", withValue("role", std::nullopt), errorText(Code::missingValue, "role")},
        {"bad versions", withValue("protovers", "1,1"), "negotiation"},
        {"p2p with any value", flagged, "ok"},
    };
    // Of the role texts tried, leading zeros and one leading plus are accepted, and only 1 and 2
    // are valid roles; a space, a minus, a doubled plus, empty text and out-of-range numbers are
    // refused.
    for (const auto& [role, expected] : std::vector<std::pair<std::string, std::string>>{{"1", "ok"},
                                                                                         {"01", "ok"},
                                                                                         {"+1", "ok"},
                                                                                         {"2", "ok"},
                                                                                         {"0", "bad"},
                                                                                         {"3", "bad"},
                                                                                         {"256", "bad"},
                                                                                         {"-1", "bad"},
                                                                                         {"", "bad"},
                                                                                         {"+", "bad"},
                                                                                         {"++1", "bad"},
                                                                                         {" 1", "bad"}}) {
        cases.push_back({"role", withValue("role", role),
                         expected == "ok" ? "ok" : errorText(Code::invalidValue, "role")});
    }
    for (const auto& test : cases) {
        EXPECT_EQ(parsed<HostQUICServiceRecord>(test.text), test.expected) << test.name;
    }
    // "+1" reads as role 1, which is desktop.
    EXPECT_EQ(HostQUICServiceRecord(withValue("role", "+1")).endpointRole(), QUICEndpointRole::desktop);
    EXPECT_TRUE(HostQUICServiceRecord(flagged).allowsPeerToPeer());

    // The framed record has "enc" where the QUIC record has "role", and does not mind "invite".
    const HostServiceRecord framed("Mac", {1}, {"h264"}, hostPublicKey(), EncryptionMode::chaChaPoly, true,
                                   false);
    // Unlike the QUIC record, the framed record accepts an "invite" key.
    auto framedInvited = framed.textRecord();
    framedInvited.append("invite", std::string_view("x"));
    EXPECT_EQ(parsed<HostServiceRecord>(framedInvited), "ok");
    EXPECT_EQ(parsed<HostServiceRecord>(withValue("enc", "CC20", framed.textRecord())),
              errorText(Code::invalidValue, "enc"));
    EXPECT_EQ(parsed<HostServiceRecord>(withValue("enc", std::nullopt, framed.textRecord())),
              errorText(Code::missingValue, "enc"));
}

TEST(HostServiceRecordTest, CodecListsAreSplitAndTrimmed) {
    struct Case {
        std::optional<std::string> value;
        std::vector<std::string> expected;
    };
    // Entries are split on commas and trimmed of spaces and tabs. A blank entry between named
    // codecs stays as an empty string, while ",,,", an empty value or no key at all give an empty
    // list.
    const std::vector<Case> cases{
        {"h264, ,hevc", {"h264", "", "hevc"}}, {",,,", {}},        {"", {}},
        {" hevc\t,h264 ", {"hevc", "h264"}},   {std::nullopt, {}},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(HostQUICServiceRecord(withValue("codecs", test.value)).codecs(), test.expected)
            << test.value.value_or("(absent)");
    }
}

TEST(HostServiceRecordTest, TextAndBackGiveTheSameRecord) {
    // The fixed seed makes the 200 rounds the same on every run.
    std::mt19937 random(7);
    // Pieces of one to four bytes, some multi-byte; up to 40 of them make names as long as 160
    // bytes, so truncation is exercised as well.
    const std::vector<std::string> pieces{"a", "Mac ", "\xC3\xA9", "\xF0\x9F\x98\x80", "-", "b\xCC\x81"};
    for (int round = 0; round < 200; ++round) {
        std::string name;
        const int length = std::uniform_int_distribution<int>(0, 40)(random);
        for (int index = 0; index < length; ++index) {
            name += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
        }
        std::vector<std::uint16_t> versions;
        const int count = std::uniform_int_distribution<int>(1, 16)(random);
        for (int index = 0; index < count; ++index) {
            // index * 7 + round is distinct within a round and at most 15 * 7 + 199 = 304, well
            // inside 16 bits; the shuffle makes the record do its own sorting.
            versions.push_back(static_cast<std::uint16_t>(index * 7 + round));
        }
        std::shuffle(versions.begin(), versions.end(), random);
        std::vector<std::string> codecs;
        for (int index = std::uniform_int_distribution<int>(0, 4)(random); index > 0; --index) {
            // Odd counts add " x", an inner space that trimming must keep; the names run from
            // c<count> down to c1.
            codecs.push_back("c" + std::to_string(index) + (index % 2 ? " x" : ""));
        }
        const bool p2p = random() % 2 == 0;
        const bool curtain = random() % 2 == 0;
        const auto role = random() % 2 == 0 ? QUICEndpointRole::desktop : QUICEndpointRole::lockedAccess;
        const HostQUICServiceRecord quic(name, versions, codecs, hostPublicKey(), role, p2p, curtain);
        // encoded() turns the text into bytes and ServiceTextRecord parses them back, so this
        // covers the byte form as well as the entries.
        EXPECT_EQ(HostQUICServiceRecord(ServiceTextRecord(quic.textRecord().encoded())), quic) << name;
        const auto mode = random() % 2 == 0 ? EncryptionMode::chaChaPoly : EncryptionMode::tlsPSK;
        const HostServiceRecord framed(name, versions, codecs, hostPublicKey(), mode, p2p, curtain);
        EXPECT_EQ(HostServiceRecord(ServiceTextRecord(framed.textRecord().encoded())), framed) << name;
    }
}

}  // namespace
}  // namespace olvista
