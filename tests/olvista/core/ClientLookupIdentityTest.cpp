/*
 * Checks ClientLookupIdentity against values computed separately with Python's hmac. identifier
 * keys an HMAC-SHA256 with a client's secret over the host and client identifiers and returns it
 * as a "bl1_" identifier. credentials turns a map of client secrets into a table from those
 * identifiers to the client and its secret, dropping the entries it does not accept.
 */
#include <gtest/gtest.h>

#include "olvista/core/ClientLookupIdentity.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "tests/support/Hex.hpp"

namespace olvista {
namespace {

using testsupport::fromHex;

constexpr std::string_view hostIdentifier = "bh1_v4dIG794pA5mqQI038om5HfVYl-_EdycNvLh0YAQn7s";
constexpr std::string_view clientIdentifier = "bc1_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const auto secret = fromHex("a0a589e1c46221796c3dafa6d4ebe802c0877f146a01663125035539575b6a6a");
// Computed with Python's hmac/hashlib: "bl1_" + urlsafe_b64encode(hmac(secret, label + b"\0" +
// be32(len(host)) + host + be32(len(client)) + client, sha256)) without "=".
constexpr std::string_view lookupIdentifier = "bl1_G767G2vUGW1Bc6U81OZ6dv0wLChvnar6eqz4rYM89Ew";
// The same with the two identifiers in the other order.
constexpr std::string_view swappedLookupIdentifier = "bl1_RTfLhEUVzDot-Ws9QdmdKY9bghWh97bKsCs2PhaKruQ";

platform::SecureBytes secureBytes(std::span<const std::uint8_t> bytes) {
    return platform::SecureBytes(bytes);
}

TEST(ClientLookupIdentityTest, IdentifierIsTheKeyedDigestOfHostThenClient) {
    // The call takes the client first and the host second, yet the payload starts with the host;
    // the swapped call below shows that the order changes the result.
    EXPECT_EQ(ClientLookupIdentity::identifier(clientIdentifier, hostIdentifier, secret), lookupIdentifier);
    EXPECT_TRUE(ClientLookupIdentity::isValid(lookupIdentifier));
    // Passing the identifiers in swapped roles puts the client first in the payload.
    EXPECT_EQ(ClientLookupIdentity::identifier(hostIdentifier, clientIdentifier, secret),
              swappedLookupIdentifier);
}

TEST(ClientLookupIdentityTest, IdentifierTakesAnyInputWithoutChecking) {
    // No argument is checked: an empty secret and empty identifiers still give a well-formed
    // identifier.
    const auto withEmptySecret = ClientLookupIdentity::identifier(clientIdentifier, hostIdentifier, {});
    EXPECT_TRUE(ClientLookupIdentity::isValid(withEmptySecret));
    EXPECT_NE(withEmptySecret, lookupIdentifier);
    EXPECT_TRUE(ClientLookupIdentity::isValid(ClientLookupIdentity::identifier("", "", secret)));
}

TEST(ClientLookupIdentityTest, CredentialsKeepOnlyValidClientsWith32ByteSecrets) {
    const std::string secondClient = "bc1_" + Base64URL::encode(std::vector<std::uint8_t>(32, 0x42));
    std::map<std::string, platform::SecureBytes> secrets;
    secrets.emplace(std::string(clientIdentifier), secureBytes(secret));
    secrets.emplace(secondClient, secureBytes(std::vector<std::uint8_t>(16, 1)));
    secrets.emplace("bc1_notAnIdentifier", secureBytes(secret));
    secrets.emplace("bl1_" + std::string(clientIdentifier.substr(4)), secureBytes(secret));
    secrets.emplace("bc1_" + Base64URL::encode(std::vector<std::uint8_t>(32, 0x43)),
                    secureBytes(std::vector<std::uint8_t>(33, 1)));

    // Of the five entries only the first is kept. The second secret has 16 bytes and the last has
    // 33, the third name is not a valid client identifier, and the fourth carries the lookup
    // prefix instead of the client one.
    const auto table = ClientLookupIdentity::credentials(hostIdentifier, secrets);

    ASSERT_EQ(table.size(), 1u);
    const auto& [key, credential] = *table.begin();
    EXPECT_EQ(key, lookupIdentifier);
    EXPECT_TRUE(ClientLookupIdentity::isValid(key));
    EXPECT_EQ(credential, (ClientLookupCredential{std::string(clientIdentifier), secureBytes(secret)}));
}

TEST(ClientLookupIdentityTest, CredentialsOfNoSecretsIsEmpty) {
    EXPECT_TRUE(ClientLookupIdentity::credentials(hostIdentifier, {}).empty());
}

TEST(ClientLookupIdentityTest, CredentialEqualityComparesBothFields) {
    const ClientLookupCredential base{std::string(clientIdentifier), secureBytes(secret)};
    auto otherSecret = secret;
    otherSecret[0] ^= 1;
    // copy() must give an equal credential, and changing only one bit of the secret, or only the
    // client identifier, must break equality.
    EXPECT_EQ(base, base.copy());
    EXPECT_NE(base, (ClientLookupCredential{std::string(clientIdentifier), secureBytes(otherSecret)}));
    EXPECT_NE(base, (ClientLookupCredential{"bc1_other", secureBytes(secret)}));
}

}  // namespace
}  // namespace olvista
