/*
 * Tests how connection parameters are built for plain TCP, for the client side and for the host
 * side. Every variant shares one set of TCP keepalive options, and the TLS variants fix both the
 * minimum and maximum version to the TLS 1.2 code 0x0303, allow only cipher suite 0x00A8, and
 * differ only in the pre-shared keys they register. The client registers its one identity and key,
 * while the host keeps only table entries with a valid lookup identifier and a 32-byte secret, in
 * ascending identifier order.
 */
#include <gtest/gtest.h>

#include "olvista/core/ClientLookupIdentity.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/core/TLSParameters.hpp"
#include "tests/support/Hex.hpp"

namespace olvista {
namespace {

using testsupport::bytesOf;

// Every variant, plain TCP included, must carry exactly these options.
const TLSParameters::TCPOptions expectedTCP{
    .noDelay = true,
    .enableKeepalive = true,
    .keepaliveIdle = std::chrono::seconds(2),
    .keepaliveInterval = std::chrono::seconds(2),
    .keepaliveCount = 8,
};

// A valid lookup identifier: "bl1_" plus 43 characters encoding 32 equal bytes.
std::string lookupIdentifierOf(std::uint8_t fill) {
    return "bl1_" + Base64URL::encode(std::vector<std::uint8_t>(32, fill));
}

// The client identifier has a fixed valid form; only the secret's size and fill vary between table
// rows.
ClientLookupCredential credentialWithSecret(std::size_t size, std::uint8_t fill) {
    return {"bc1_" + Base64URL::encode(std::vector<std::uint8_t>(32, fill)),
            platform::SecureBytes(std::vector<std::uint8_t>(size, fill))};
}

void expectTLS12WithOnlyThePskSuite(const TLSParameters::Parameters& parameters) {
    EXPECT_EQ(parameters.tcp, expectedTCP);
    EXPECT_TRUE(parameters.includePeerToPeer);
    ASSERT_TRUE(parameters.tls);
    EXPECT_EQ(parameters.tls->minimumVersion, 0x0303);
    EXPECT_EQ(parameters.tls->maximumVersion, 0x0303);
    EXPECT_EQ(parameters.tls->cipherSuites, std::vector<std::uint16_t>{0x00A8});
}

TEST(TLSParametersTest, PlainTcpHasTheKeepaliveSettingsAndNoTls) {
    const auto parameters = TLSParameters::makeTCPParameters();
    EXPECT_EQ(parameters.tcp, expectedTCP);
    EXPECT_FALSE(parameters.tls);
    EXPECT_FALSE(parameters.includePeerToPeer);
}

TEST(TLSParametersTest, ClientSideRegistersItsOneKeyUnchanged) {
    const std::string identity = lookupIdentifierOf(1);
    const std::vector<std::uint8_t> secret(32, 0x99);
    // The identity is stored as its text bytes and the key as given.
    const auto parameters = TLSParameters::makeParameters(identity, secret);
    expectTLS12WithOnlyThePskSuite(parameters);
    ASSERT_EQ(parameters.tls->preSharedKeys.size(), 1u);
    EXPECT_EQ(parameters.tls->preSharedKeys[0].identity, bytesOf(identity));
    EXPECT_EQ(parameters.tls->preSharedKeys[0].key, platform::SecureBytes(secret));
}

TEST(TLSParametersTest, ClientSideWithEmptyIdentityRegistersNoKeyAndEmptyKeyAsIs) {
    // An empty identity registers no key, but the TLS settings remain.
    const auto withoutIdentity = TLSParameters::makeParameters("", std::vector<std::uint8_t>(32, 1));
    expectTLS12WithOnlyThePskSuite(withoutIdentity);
    EXPECT_TRUE(withoutIdentity.tls->preSharedKeys.empty());

    // Any non-empty identity is taken whether or not it is a valid lookup identifier, and an empty
    // key is not refused.
    const auto withEmptyKey = TLSParameters::makeParameters("any identity", {});
    expectTLS12WithOnlyThePskSuite(withEmptyKey);
    ASSERT_EQ(withEmptyKey.tls->preSharedKeys.size(), 1u);
    EXPECT_TRUE(withEmptyKey.tls->preSharedKeys[0].key.empty());
    EXPECT_EQ(withEmptyKey.tls->preSharedKeys[0].identity, bytesOf("any identity"));
}

TEST(TLSParametersTest, HostSideRegistersUsableEntriesInAscendingOrder) {
    // 0xff.. encodes as "____", 0x00.. as "AAAA", 0x80.. as "gICA": "A" < "_" < "g" in byte order.
    std::map<std::string, ClientLookupCredential> table;
    table.emplace(lookupIdentifierOf(0x80), credentialWithSecret(32, 3));
    table.emplace(lookupIdentifierOf(0xFF), credentialWithSecret(32, 2));
    table.emplace(lookupIdentifierOf(0x00), credentialWithSecret(32, 1));
    // The body is valid but the prefix is the client one, so the row must be dropped.
    table.emplace("bc1_" + lookupIdentifierOf(7).substr(4), credentialWithSecret(32, 4));  // wrong prefix
    table.emplace("bl1_short", credentialWithSecret(32, 5));
    // 31- and 33-byte secrets are dropped; only 32 bytes is usable.
    table.emplace(lookupIdentifierOf(0x10), credentialWithSecret(31, 6));
    table.emplace(lookupIdentifierOf(0x11), credentialWithSecret(33, 7));

    const auto parameters = TLSParameters::makeParameters(table);

    expectTLS12WithOnlyThePskSuite(parameters);
    const auto& keys = parameters.tls->preSharedKeys;
    // Of the seven rows, only the three valid 32-byte ones remain.
    ASSERT_EQ(keys.size(), 3u);
    // Ascending byte order of the identifiers, which is also std::map's key order here.
    EXPECT_EQ(keys[0].identity, bytesOf(lookupIdentifierOf(0x00)));
    EXPECT_EQ(keys[1].identity, bytesOf(lookupIdentifierOf(0xFF)));
    EXPECT_EQ(keys[2].identity, bytesOf(lookupIdentifierOf(0x80)));
    EXPECT_EQ(keys[0].key, platform::SecureBytes(std::vector<std::uint8_t>(32, 1)));
    EXPECT_EQ(keys[1].key, platform::SecureBytes(std::vector<std::uint8_t>(32, 2)));
    EXPECT_EQ(keys[2].key, platform::SecureBytes(std::vector<std::uint8_t>(32, 3)));
}

TEST(TLSParametersTest, HostSideWithNothingUsableStillCarriesTheTlsSettings) {
    std::map<std::string, ClientLookupCredential> table;
    table.emplace("not a lookup identifier", credentialWithSecret(32, 1));
    const auto parameters = TLSParameters::makeParameters(table);
    expectTLS12WithOnlyThePskSuite(parameters);
    EXPECT_TRUE(parameters.tls->preSharedKeys.empty());
    // Dropping every row must leave parameters equal to those built from an empty table.
    EXPECT_EQ(parameters, TLSParameters::makeParameters(std::map<std::string, ClientLookupCredential>{}));
}

TEST(TLSParametersTest, HostSideTakesTheTableFromTheLookupCredentials) {
    // Fixed host and client identifiers; only their validity and the lookup identifier derived
    // from them matter here.
    const std::string host = "bh1_v4dIG794pA5mqQI038om5HfVYl-_EdycNvLh0YAQn7s";
    const std::string client = "bc1_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    std::map<std::string, platform::SecureBytes> secrets;
    secrets.emplace(client, platform::SecureBytes(std::vector<std::uint8_t>(32, 9)));

    // credentials turns the host identifier and the per-client secrets into a lookup-identifier
    // table that makeParameters then filters.
    const auto parameters = TLSParameters::makeParameters(ClientLookupIdentity::credentials(host, secrets));

    ASSERT_EQ(parameters.tls->preSharedKeys.size(), 1u);
    // The registered identity must be the lookup identifier computed from the client, the host and
    // the secret.
    EXPECT_EQ(parameters.tls->preSharedKeys[0].identity,
              bytesOf(ClientLookupIdentity::identifier(client, host, std::vector<std::uint8_t>(32, 9))));
}

}  // namespace
}  // namespace olvista
