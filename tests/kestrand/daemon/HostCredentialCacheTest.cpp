/*
 * Checks the host credential cache, which holds client secrets by client identifier and answers
 * lookups both by identifier and by a lookup identifier derived from client, host and secret. The
 * helpers build 32-byte secrets whose bytes are all one value, and maps of them. The tests cover
 * which clients count as changed between two maps and that replaceSecrets withdraws a client from
 * both lookups. They also check that an entry not in client form is reachable only through
 * secret(), and that lookups running during repeated replacements stay consistent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kestrand/daemon/HostCredentialCache.hpp"
#include "tests/shared/LockedHostProvisionFixture.hpp"

namespace kestrand {
namespace {

platform::SecureBytes secret(std::uint8_t byte) {
    return platform::SecureBytes(std::vector<std::uint8_t>(32, byte));
}

HostCredentialCache::Secrets secrets(std::initializer_list<std::pair<std::string, std::uint8_t>> entries) {
    HostCredentialCache::Secrets map;
    for (const auto& [client, byte] : entries) {
        map.emplace(client, secret(byte));
    }
    return map;
}

TEST(HostCredentialCacheTest, ChangedClientsAreThoseWhoseSecretWentOrChanged) {
    // Arguments are (previous, new): B's secret changed and is reported, while C, which only
    // appeared, is not.
    EXPECT_EQ(HostCredentialCache::changedClientIdentifiers(secrets({{"A", 1}, {"B", 2}}),
                                                            secrets({{"A", 1}, {"B", 3}, {"C", 4}})),
              (std::set<std::string>{"B"}));
    // A client missing from the new map counts as changed; in the reverse case an added client
    // does not.
    EXPECT_EQ(HostCredentialCache::changedClientIdentifiers(secrets({{"A", 1}}), {}),
              (std::set<std::string>{"A"}));
    EXPECT_TRUE(HostCredentialCache::changedClientIdentifiers({}, secrets({{"A", 1}})).empty());
}

TEST(HostCredentialCacheTest, WithdrawnClientsAreFoundByNeitherIndex) {
    const auto a = fixtures::clientIdentifier(1);
    const auto b = fixtures::clientIdentifier(2);
    const std::string host = "bh1_host";
    HostCredentialCache cache(host, secrets({{a, 1}, {b, 2}}));
    // The lookup identifier is derived from the client, the host and that client's secret, so it
    // can match only while the cache holds that same secret.
    const auto lookupA = olvista::ClientLookupIdentity::identifier(a, host, secret(1).view());
    const auto lookupB = olvista::ClientLookupIdentity::identifier(b, host, secret(2).view());
    ASSERT_TRUE(cache.credential(lookupA).has_value());
    EXPECT_EQ(cache.credential(lookupA)->clientIdentifier, a);

    auto remaining = cache.secretsSnapshot();
    remaining.erase(a);
    // replaceSecrets hands back the map it replaced, which here still holds both clients.
    const auto previous = cache.replaceSecrets(remaining);
    EXPECT_EQ(previous.size(), 2u);
    EXPECT_FALSE(cache.secret(a).has_value());
    EXPECT_FALSE(cache.credential(lookupA).has_value());
    EXPECT_EQ(cache.secret(b), secret(2));
    EXPECT_TRUE(cache.credential(lookupB).has_value());
}

TEST(HostCredentialCacheTest, InvalidClientsAreFoundOnlyByIdentifier) {
    // This identifier is not in the fixture's client form: its secret is kept, but no credential
    // lookup reaches it.
    HostCredentialCache cache("bh1_host", secrets({{"not-a-client", 1}}));
    EXPECT_TRUE(cache.secret("not-a-client").has_value());
    EXPECT_FALSE(cache
                     .credential(olvista::ClientLookupIdentity::identifier("not-a-client", "bh1_host",
                                                                           secret(1).view()))
                     .has_value());
}

TEST(HostCredentialCacheTest, LookupDuringReplacementNeverSeesAWithdrawnClient) {
    const auto a = fixtures::clientIdentifier(1);
    const std::string host = "bh1_host";
    HostCredentialCache cache(host, secrets({{a, 1}}));
    const auto lookupA = olvista::ClientLookupIdentity::identifier(a, host, secret(1).view());
    std::atomic<bool> done = false;
    std::atomic<int> inconsistent = 0;
    // Runs lookups continuously while the main thread swaps the whole map 200 times between empty
    // and one client.
    std::thread reader([&] {
        while (!done) {
            // Once the lookup answers, the secret map taken afterwards may have lost the client,
            // but a lookup answer never names a client that the same swap already removed.
            if (auto found = cache.credential(lookupA); found && found->clientIdentifier != a) {
                ++inconsistent;
            }
        }
    });
    for (int round = 0; round < 200; ++round) {
        cache.replaceSecrets({});
        // Right after a swap to the empty map, a lookup from this thread must already miss.
        EXPECT_FALSE(cache.credential(lookupA).has_value());
        cache.replaceSecrets(secrets({{a, 1}}));
    }
    done = true;
    reader.join();
    EXPECT_EQ(inconsistent, 0);
}

}  // namespace
}  // namespace kestrand
