/*
 * Tests that building a QUICBootstrapIdentity checks its inputs in a fixed order of error kinds,
 * that it survives a JSON round trip, that JSON decoding reports decoder errors before the
 * identity's own rules, and that raw role numbers map to roles. Inputs holds a valid set of
 * constructor arguments from the shared test support. Each case copies it, changes one thing
 * through a lambda, and compares the thrown error text; the valid case shows that "none" means
 * nothing was thrown.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/QUICBootstrapIdentity.hpp"
#include "tests/olvista/quic-session/QUICErrorText.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Code = QUICHandshakeError::Code;

// The defaults build a valid identity, so each case that changes one field reaches exactly one
// rule.
struct Inputs {
    std::string host = hostIdentifier();
    Bytes key = hostPublicKey();
    Bytes digest = transportKeyDigest();
    std::uint64_t generation = 7;
    std::uint16_t version = 1;
    std::string protocol = "brivon";
    QUICEndpointRole role = QUICEndpointRole::lockedAccess;

    QUICBootstrapIdentity make() const {
        return QUICBootstrapIdentity(host, key, digest, generation, version, protocol, role);
    }
};

// The error text alone shows which rule fired. Only the combined case at the end shows the order
// of the rules.
TEST(QUICBootstrapIdentityTest, RulesInOrder) {
    // Starts from fresh defaults on every call, so one case's edit never leaks into another.
    const auto with = [](auto change) {
        Inputs inputs;
        change(inputs);
        return inputs;
    };
    struct Case {
        const char* name;
        Inputs inputs;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"valid", {}, "none"},
        {"identifier of another key", with([](auto& i) { i.host = "bh1_" + Base64URL::encode(filled(1)); }),
         text(Code::invalidHostIdentity)},
        {"64-byte key", with([](auto& i) { i.key.pop_back(); }), text(Code::invalidHostIdentity)},
        {"protocol in capitals", with([](auto& i) { i.protocol = "Brivon"; }),
         text(Code::invalidTransportBinding)},
        {"empty protocol", with([](auto& i) { i.protocol = ""; }), text(Code::invalidTransportBinding)},
        {"generation 0", with([](auto& i) { i.generation = 0; }), text(Code::invalidTransportBinding)},
        {"31-byte digest", with([](auto& i) { i.digest.pop_back(); }), text(Code::invalidTransportBinding)},
        {"version 2", with([](auto& i) { i.version = 2; }), text(Code::unsupportedVersion)},
        {"wrong in all three ways", with([](auto& i) {
             // Each edit alone fails a different rule: host identity, transport binding and
             // version. Together only invalidHostIdentity is reported, so host identity is checked
             // first.
             i.key.pop_back();
             i.generation = 0;
             i.version = 2;
         }),
         text(Code::invalidHostIdentity)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown([&] { (void)c.inputs.make(); }), c.expected) << c.name;
    }
}

// The role is written as its raw number, 2 for lockedAccess, and the protocol as text. Decoding
// that output must give back an equal identity.
TEST(QUICBootstrapIdentityTest, JsonRoundTrip) {
    const QUICBootstrapIdentity identity = Inputs{}.make();
    const std::string json = encodeJson(identity);
    EXPECT_NE(json.find("\"endpointRole\":2"), std::string::npos);
    EXPECT_NE(json.find("\"applicationProtocol\":\"brivon\""), std::string::npos);
    EXPECT_EQ(decodeJson<QUICBootstrapIdentity>(json), identity);
}

TEST(QUICBootstrapIdentityTest, JsonDecodingErrors) {
    const std::string json = encodeJson(Inputs{}.make());
    // Replaces only the first occurrence of from. The pattern must appear in the encoded JSON,
    // because replace at npos throws out_of_range.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string copy = json;
        copy.replace(copy.find(from), from.size(), to);
        return copy;
    };
    struct Case {
        const char* name;
        std::string json;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"missing application protocol, version also wrong",
         [&] {
             // This body both lacks a key and carries version 2. keyNotFound wins, so a decoding
             // error is reported before the version rule that the "version 2" case below reaches
             // on its own.
             std::string copy = replaced("\"chosenVersion\":1", "\"chosenVersion\":2");
             // The trailing comma goes with the member so the rest stays well-formed JSON. This
             // pattern matches only while another member follows it.
             const std::string member = "\"applicationProtocol\":\"brivon\",";
             copy.erase(copy.find(member), member.size());
             return copy;
         }(),
         text(DecodingError::Code::keyNotFound)},
        {"role 3", replaced("\"endpointRole\":2", "\"endpointRole\":3"),
         text(DecodingError::Code::dataCorrupted)},
        {"role as text", replaced("\"endpointRole\":2", "\"endpointRole\":\"2\""),
         text(DecodingError::Code::typeMismatch)},
        {"version 2", replaced("\"chosenVersion\":1", "\"chosenVersion\":2"), text(Code::unsupportedVersion)},
        {"unknown keys are ignored", replaced("{", "{\"extra\":true,"), "none"},
    };
    // Each expected text is a decoder error code, a handshake error code, or "none" when decoding
    // must succeed.
    for (const auto& c : cases) {
        EXPECT_EQ(thrown([&] { (void)decodeJson<QUICBootstrapIdentity>(c.json); }), c.expected) << c.name;
    }
}

// Only 1 and 2 map to roles. 0 and 3 give an empty optional, and role 3 in JSON fails as
// dataCorrupted above.
TEST(QUICBootstrapIdentityTest, EndpointRoleRawValues) {
    EXPECT_EQ(quicEndpointRole(2), QUICEndpointRole::lockedAccess);
    EXPECT_EQ(quicEndpointRole(1), QUICEndpointRole::desktop);
    EXPECT_FALSE(quicEndpointRole(0).has_value());
    EXPECT_FALSE(quicEndpointRole(3).has_value());
}

}  // namespace
}  // namespace olvista
