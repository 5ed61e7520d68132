/*
 * Exercises the locked host's persistent QUIC identity, which is a private key in a keychain file
 * store plus a binding record holding version, generation, key tag, certificate and public-key
 * hash. loadOrCreate reads, renews or creates that identity, rotate replaces the key at the next
 * generation, and reset removes everything. InstrumentedKeychain wraps the real file store so
 * tests can count calls, force failing statuses and fake a duplicated key. The fixture reads and
 * overwrites the stored binding directly, behind the identity's back. freshStore builds a second
 * identity over the same keychain to show what a reader without a warm cache would get.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "kestrand/quic-service/LockedHostQUICIdentity.hpp"
#include "kestrand/quic-service/QUICCertificate.hpp"
#include "olvista/core/DecodingError.hpp"
#include "platform/keychain/KeychainFileStore.hpp"

namespace kestrand {
namespace {

using Code = HostQUICIdentityError::Code;
using Bytes = std::vector<std::uint8_t>;

// The real file store with faults and a call count on top.
class InstrumentedKeychain final : public platform::Keychain {
public:
    explicit InstrumentedKeychain(std::filesystem::path root) : store(std::move(root)) {}

    platform::KeychainFileStore store;
    // Incremented by every override, so a test can assert that a cached load never reaches the
    // store.
    int calls = 0;
    // When either status is set to something other than success, open or addBinding returns it
    // instead of calling the store, which simulates a failing keychain.
    std::int32_t openStatus = success;
    std::int32_t addBindingStatus = success;
    // Makes a successful copyKeys report its first key twice, which produces the ambiguous-key
    // case without writing a second file.
    bool duplicateKeys = false;

    std::int32_t open() override {
        ++calls;
        // A forced status returns before the store is consulted, so the files are not opened at
        // all.
        return openStatus != success ? openStatus : store.open();
    }
    std::int32_t copyKeys(const std::string& label, const std::optional<Bytes>& tag,
                          std::vector<KeyItem>& out) override {
        ++calls;
        const auto status = store.copyKeys(label, tag, out);
        // The extra item is a fresh SecureBytes copy of the first key's DER under the same tag, so
        // the identity sees two items that both match its recorded tag.
        if (duplicateKeys && status == success) {
            KeyItem copy{out.front().tag, platform::SecureBytes(out.front().privateKeyDer.view())};
            out.push_back(std::move(copy));
        }
        return status;
    }
    std::int32_t addKey(const std::string& label, std::span<const std::uint8_t> tag,
                        std::span<const std::uint8_t> der, const std::string& description) override {
        ++calls;
        return store.addKey(label, tag, der, description);
    }
    std::int32_t deleteKeys(const std::string& label, const std::optional<Bytes>& tag) override {
        ++calls;
        return store.deleteKeys(label, tag);
    }
    std::int32_t copyBinding(const std::string& service, const std::string& account, Bytes& out) override {
        ++calls;
        return store.copyBinding(service, account, out);
    }
    std::int32_t addBinding(const std::string& service, const std::string& account,
                            std::span<const std::uint8_t> data, const std::string& description) override {
        ++calls;
        return addBindingStatus != success ? addBindingStatus
                                           : store.addBinding(service, account, data, description);
    }
    std::int32_t updateBinding(const std::string& service, const std::string& account,
                               std::span<const std::uint8_t> data) override {
        ++calls;
        return store.updateBinding(service, account, data);
    }
    std::int32_t deleteBinding(const std::string& service, const std::string& account) override {
        ++calls;
        return store.deleteBinding(service, account);
    }
};

// Passes only if f throws HostQUICIdentityError with this code. Returning normally is reported as
// a failure, and any other exception type propagates and fails the test.
template <typename F>
void expectIdentityError(F&& f, Code code) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const HostQUICIdentityError& error) {
        EXPECT_EQ(error.code, code) << error.what();
    }
}

// A fractional wall-clock time. The assertions against startSecond show that the identity
// truncates it to whole seconds.
constexpr double start = 1'765'540'800.25;
constexpr std::int64_t startSecond = 1'765'540'800;
// Certificate validity in seconds: notValidAfter is expected to equal notValidBefore plus this
// value.
constexpr std::int64_t lifetime = 31'536'000;

class LockedHostQUICIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the X's in place, so each test gets its own directory, which TearDown
        // removes recursively.
        char pattern[] = "/tmp/brivon-identity-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        // The keychain root lives under the temporary directory, and the permission checks look at
        // this folder.
        keychain = std::make_shared<InstrumentedKeychain>(directory / "quic-identity");
        identity = std::make_unique<LockedHostQUICIdentity>(keychain);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    // A second store over the same files: what a restarted daemon sees.
    std::unique_ptr<LockedHostQUICIdentity> freshStore() {
        return std::make_unique<LockedHostQUICIdentity>(keychain);
    }

    // Reads the binding straight from the file store, bypassing the identity's cache. A non-zero
    // status yields nullopt, which is how the tests observe that no binding exists.
    std::optional<LockedHostQUICIdentityRecord> record() {
        Bytes data;
        if (keychain->store.copyBinding(LockedHostQUICIdentity::bindingService,
                                        LockedHostQUICIdentity::bindingAccount, data) != 0)
            return std::nullopt;
        return LockedHostQUICIdentityRecord::decodeStored(data);
    }
    // Tags of every key stored under the identity's label, read directly from the store rather
    // than through the identity.
    std::vector<Bytes> keyTags() {
        std::vector<platform::Keychain::KeyItem> keys;
        keychain->store.copyKeys(LockedHostQUICIdentity::keyLabel, std::nullopt, keys);
        std::vector<Bytes> tags;
        for (const auto& key : keys)
            tags.push_back(key.tag);
        return tags;
    }
    // Overwrites the binding in place with arbitrary bytes; this is how the damaged and
    // hand-edited records are planted.
    void storeBinding(const Bytes& data) {
        ASSERT_EQ(keychain->store.updateBinding(LockedHostQUICIdentity::bindingService,
                                                LockedHostQUICIdentity::bindingAccount, data),
                  0);
    }

    std::filesystem::path directory;
    std::shared_ptr<InstrumentedKeychain> keychain;
    std::unique_ptr<LockedHostQUICIdentity> identity;
};

TEST_F(LockedHostQUICIdentityTest, firstUseMakesOneKeyAndABindingOfTheCurrentSecond) {
    // On an empty store, loadOrCreate creates one key and a binding whose generation is the start
    // time in whole seconds, here 1,765,540,800. The certificate runs from that second for
    // lifetime seconds.
    const auto material = identity->loadOrCreate(start);
    const auto stored = record();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->version, 1);
    EXPECT_EQ(stored->generation, static_cast<std::uint64_t>(startSecond));
    EXPECT_EQ(stored->privateKeyTag.size(), 80u);
    EXPECT_EQ(keyTags(), std::vector<Bytes>{stored->privateKeyTag});
    const auto contents = QUICCertificate::validate(stored->certificate);
    EXPECT_EQ(contents.notValidBefore, startSecond);
    EXPECT_EQ(contents.notValidAfter, startSecond + lifetime);
    EXPECT_EQ(Bytes(contents.publicKeySHA256.begin(), contents.publicKeySHA256.end()),
              stored->publicKeySHA256);
    EXPECT_EQ(material.transportKeyGeneration, stored->generation);
    EXPECT_EQ(material.certificateDER, stored->certificate);

    // The folder and the files are closed to everyone else.
    const auto root = directory / "quic-identity";
    using std::filesystem::perms;
    // owner_all is mode 0700 and owner_read | owner_write is 0600. Every regular file anywhere
    // under the root is checked, not just the ones named by the binding.
    EXPECT_EQ(std::filesystem::status(root).permissions(), perms::owner_all);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(entry.status().permissions(), perms::owner_read | perms::owner_write);
        }
    }
}

TEST_F(LockedHostQUICIdentityTest, aWarmCacheAnswersWithoutTouchingTheStore) {
    identity->loadOrCreate(start);
    keychain->calls = 0;
    identity->loadOrCreate(start);
    // startSecond + lifetime − 604,801 is one second before the renewal point used in the next
    // test, so the cached material still answers and the call count stays at zero.
    identity->loadOrCreate(startSecond + lifetime - 604'801);
    EXPECT_EQ(keychain->calls, 0);
}

TEST_F(LockedHostQUICIdentityTest, renewalKeepsKeyHashAndGenerationAndUpdatesInPlace) {
    const auto first = identity->loadOrCreate(start);
    const auto before = *record();
    // Exactly 604,800 seconds before expiry, loadOrCreate renews. The record keeps its key tag,
    // hash and generation, and only the certificate is reissued from due.
    const double due = static_cast<double>(startSecond + lifetime - 604'800);
    const auto renewed = identity->loadOrCreate(due);
    const auto after = *record();
    EXPECT_EQ(after.privateKeyTag, before.privateKeyTag);
    EXPECT_EQ(after.publicKeySHA256, before.publicKeySHA256);
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_NE(after.certificate, before.certificate);
    EXPECT_EQ(QUICCertificate::validate(after.certificate).notValidBefore, static_cast<std::int64_t>(due));
    // The new certificate starts at due, so the expiry becomes due + lifetime, a full lifetime
    // from the renewal.
    EXPECT_EQ(renewed.expiresAt, static_cast<std::int64_t>(due) + lifetime);
    EXPECT_EQ(renewed.publicKeySHA256, first.publicKeySHA256);
}

TEST_F(LockedHostQUICIdentityTest, aClockSetBackFailsLoadingButRotationStillWorks) {
    identity->loadOrCreate(start);
    // A fresh store has no cache, reads the stored certificate, and finds that it begins 10
    // seconds after the given now.
    expectIdentityError([&] { freshStore()->loadOrCreate(start - 10); }, Code::certificateNotYetValid);
    // The warm cache gives the same refusal, so the cached path also checks the certificate
    // against now.
    expectIdentityError([&] { identity->loadOrCreate(start - 10); }, Code::certificateNotYetValid);
    // rotate does not need the current certificate to be valid yet. It issues one starting at
    // start − 10, which truncates to startSecond − 10.
    const auto rotated = identity->rotate(start - 10);
    EXPECT_EQ(QUICCertificate::validate(rotated.certificateDER).notValidBefore, startSecond - 10);
}

TEST_F(LockedHostQUICIdentityTest, anOrphanedKeyIsRefusedUntilReset) {
    const auto key = platform::P256SigningKey::generate();
    // A key filed under the identity's label that no binding refers to.
    const std::string tag = std::string(LockedHostQUICIdentity::keyLabel) + ".orphan";
    ASSERT_EQ(keychain->store.addKey(LockedHostQUICIdentity::keyLabel, Bytes(tag.begin(), tag.end()),
                                     key.pkcs8Der().view(), "test"),
              0);
    // Both loading and rotating refuse the store while this unreferenced key is there; only reset
    // clears it.
    expectIdentityError([&] { identity->loadOrCreate(start); }, Code::invalidTransportBinding);
    expectIdentityError([&] { identity->rotate(start); }, Code::invalidTransportBinding);
    identity->reset();
    EXPECT_NO_THROW(identity->loadOrCreate(start));
}

TEST_F(LockedHostQUICIdentityTest, theRecordedKeyMustExistOnce) {
    identity->loadOrCreate(start);
    keychain->duplicateKeys = true;
    // With duplicateKeys set, the recorded tag matches two items, which is refused as ambiguous.
    expectIdentityError([&] { freshStore()->loadOrCreate(start); }, Code::ambiguousPrivateKey);
    keychain->duplicateKeys = false;
    // Deleting every key leaves the binding pointing at nothing.
    ASSERT_EQ(keychain->store.deleteKeys(LockedHostQUICIdentity::keyLabel, std::nullopt), 0);
    expectIdentityError([&] { freshStore()->loadOrCreate(start); }, Code::missingPrivateKey);
    // identity still holds a warm cache from the first load, yet rotate reaches the store and
    // finds the key missing.
    expectIdentityError([&] { identity->rotate(start); }, Code::missingPrivateKey);
}

TEST_F(LockedHostQUICIdentityTest, damagedBindingsAreRefused) {
    identity->loadOrCreate(start);
    const auto good = *record();
    // Each case starts from the valid record, changes one field and re-encodes it, so exactly one
    // rule is broken per case.
    const auto withRecord = [&](const std::function<void(LockedHostQUICIdentityRecord&)>& change) {
        auto copy = good;
        change(copy);
        return copy.encodeJSON();
    };
    const std::string label = LockedHostQUICIdentity::keyLabel;
    struct Case {
        const char* name;
        Bytes data;
    };
    // Cases run in turn against the same store, each overwriting the binding, and every one must
    // be refused as invalidTransportBinding. The bare label as tag is 43 bytes against a generated
    // tag's 80, the foreign-prefix tag differs from the label, and flipping one bit of the hash
    // keeps its length but no longer names the recorded key.
    const Case cases[] = {
        {"32,769 bytes", Bytes(32'769, ' ')},
        {"empty", Bytes{}},
        {"version 2", withRecord([](auto& r) { r.version = 2; })},
        {"generation 0", withRecord([](auto& r) { r.generation = 0; })},
        {"43-byte tag", withRecord([&](auto& r) { r.privateKeyTag.assign(label.begin(), label.end()); })},
        {"tag with another prefix", withRecord([](auto& r) {
             const std::string other = "com.quendal.Brivon.LockedHost.quic.identitx.00000000";
             r.privateKeyTag.assign(other.begin(), other.end());
         })},
        {"16,385-byte certificate", withRecord([](auto& r) { r.certificate.assign(16'385, 0x30); })},
        {"31-byte hash", withRecord([](auto& r) { r.publicKeySHA256.resize(31); })},
        {"hash of another key", withRecord([](auto& r) { r.publicKeySHA256[0] ^= 1; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeBinding(c.data);
        // freshStore has no cache, so each case's bytes are actually read.
        expectIdentityError([&] { freshStore()->loadOrCreate(start); }, Code::invalidTransportBinding);
    }
}

TEST_F(LockedHostQUICIdentityTest, theGenerationIsAnExactIntegerInTheStoredJson) {
    identity->loadOrCreate(start);
    // Splices a raw token in place of the generation value, from the key up to the next comma or
    // closing brace, leaving the rest of the JSON valid.
    auto text = [&](const std::string& generation) {
        auto json = record()->encodeJSON();
        std::string s(json.begin(), json.end());
        const auto at = s.find("\"generation\":");
        const auto end = s.find_first_of(",}", at);
        s = s.substr(0, at) + "\"generation\":" + generation + s.substr(end);
        return Bytes(s.begin(), s.end());
    };
    const auto reference = *record();
    // A fraction, an exponent, 2^64 (one past UINT64_MAX), a negative value and a quoted number
    // are all rejected by the JSON decoder itself, which is why the expected exception is
    // DecodingError and not an identity error.
    for (const char* refused : {"1.5", "1e3", "18446744073709551616", "-1", "\"7\""}) {
        SCOPED_TRACE(refused);
        storeBinding(text(refused));
        EXPECT_THROW(freshStore()->loadOrCreate(start), olvista::DecodingError);
        // text starts by decoding the stored binding through record(), so the valid binding must
        // be back in place before the next splice.
        storeBinding(reference.encodeJSON());
    }
    // The largest value survives exactly (a double would round it to 2^64).
    storeBinding(text("18446744073709551615"));
    EXPECT_EQ(record()->generation, UINT64_MAX);
    EXPECT_EQ(freshStore()->loadOrCreate(start).transportKeyGeneration, UINT64_MAX);
    // 2^53 + 1 is the smallest positive integer a double cannot hold, and it too comes back
    // exactly.
    storeBinding(text("9007199254740993"));
    EXPECT_EQ(record()->generation, 9'007'199'254'740'993u);
}

TEST_F(LockedHostQUICIdentityTest, rotationMakesANewKeyAtTheNextGenerationAndRetiresTheOld) {
    identity->loadOrCreate(start);
    const auto before = *record();
    // Although rotation happens at start + 5, the generation becomes exactly one more than before
    // rather than being taken from the clock.
    const auto material = identity->rotate(start + 5);
    const auto after = *record();
    EXPECT_EQ(after.generation, before.generation + 1);
    EXPECT_NE(after.privateKeyTag, before.privateKeyTag);
    // Only the new key remains in the store; the old tag is gone.
    EXPECT_EQ(keyTags(), std::vector<Bytes>{after.privateKeyTag});
    EXPECT_EQ(material.transportKeyGeneration, after.generation);
    EXPECT_NE(Bytes(material.publicKeySHA256.begin(), material.publicKeySHA256.end()),
              before.publicKeySHA256);
}

TEST_F(LockedHostQUICIdentityTest, rotationAtTheLargestGenerationChangesNothing) {
    identity->loadOrCreate(start);
    auto largest = *record();
    // With the generation at UINT64_MAX there is no next generation for rotate to use.
    largest.generation = UINT64_MAX;
    storeBinding(largest.encodeJSON());
    const auto tags = keyTags();
    // After the refusal, both the binding and the key list are exactly what they were.
    expectIdentityError([&] { identity->rotate(start); }, Code::invalidTransportBinding);
    EXPECT_EQ(*record(), largest);
    EXPECT_EQ(keyTags(), tags);
}

TEST_F(LockedHostQUICIdentityTest, resetEmptiesTheStoreAndTheCache) {
    EXPECT_NO_THROW(identity->reset());  // nothing there is success
    identity->loadOrCreate(start);
    identity->reset();
    EXPECT_FALSE(record());
    EXPECT_TRUE(keyTags().empty());
    EXPECT_FALSE(identity->cachedMaterial());

    identity->loadOrCreate(start);
    // With open forced to fail, reset reports unexpectedStatus, yet the cached material is already
    // gone afterwards.
    keychain->openStatus = EACCES;
    expectIdentityError([&] { identity->reset(); }, Code::unexpectedStatus);
    EXPECT_FALSE(identity->cachedMaterial());
}

// One file in the key folder that cannot be read, or a binding that is not a file, makes the store
// damaged; reset empties it whatever the damage (links go, never what they point to), and then a
// new identity can be made.
TEST_F(LockedHostQUICIdentityTest, resetEmptiesADamagedStore) {
    const auto keys = directory / "quic-identity" / "keys";
    const auto binding = directory / "quic-identity" / "binding";
    const auto outside = directory / "outside";
    std::filesystem::create_directory(outside);
    std::ofstream(outside / "file") << "keep";
    // After loadOrCreate, the keys folder holds the identity's own key, so the first entry is that
    // key's file. With an empty folder the result is an empty path.
    const auto someKeyFile = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(keys))
            return entry.path();
        return std::filesystem::path();
    };
    struct Damage {
        const char* name;
        std::function<void()> plant;
        bool identityStillLoads;  // the damage is beside the identity's own files
    };
    const std::vector<Damage> damages{
        {"undecodable key file", [&] { std::ofstream(keys / "0a") << "not a key item"; }, true},
        {"loosely moded key file", [&] { ::chmod(someKeyFile().c_str(), 0644); }, false},
        {"foreign key file",
         [&] {
             // Handing a file to another uid needs root. Without root the plant does nothing,
             // which is why identityStillLoads is true in that case.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(someKeyFile().c_str(), 4242, 4242), 0);
             }
         },
         ::geteuid() != 0},
        {"link in the key folder", [&] { std::filesystem::create_symlink(outside / "file", keys / "0b"); },
         true},
        {"fifo in the key folder", [&] { ::mkfifo((keys / "0c").c_str(), 0600); }, true},
        {"folder in the key folder", [&] { std::filesystem::create_directories(keys / "0d" / "inner"); },
         true},
        {"binding replaced by a folder",
         [&] {
             // Each entry in the binding folder is replaced by a directory of the same name, so
             // the binding can no longer be read as a file.
             for (const auto& entry : std::filesystem::directory_iterator(binding)) {
                 std::filesystem::remove(entry.path());
                 std::filesystem::create_directories(entry.path() / "inner");
             }
         },
         false},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        // Each round starts from a freshly made identity, and the reset at the end of the round
        // leaves the store empty for the next one.
        const auto made = freshStore()->loadOrCreate(start);
        damage.plant();
        // Loading never repairs: it reads what it needs and fails only when that is damaged.
        if (damage.identityStillLoads) {
            EXPECT_EQ(freshStore()->loadOrCreate(start).publicKeySHA256, made.publicKeySHA256);
        } else {
            EXPECT_THROW(freshStore()->loadOrCreate(start), HostQUICIdentityError);
        }
        // reset must succeed and empty both folders. The file behind the planted link still exists
        // afterwards, so the link itself was removed and never followed.
        EXPECT_NO_THROW(identity->reset());
        EXPECT_TRUE(std::filesystem::is_empty(keys));
        EXPECT_TRUE(std::filesystem::is_empty(binding));
        EXPECT_TRUE(std::filesystem::exists(outside / "file"));
        EXPECT_NO_THROW(freshStore()->loadOrCreate(start));
        EXPECT_EQ(keyTags().size(), 1u);
        identity->reset();
    }
}

TEST_F(LockedHostQUICIdentityTest, aFailedBindingAddLeavesNoKeyBehind) {
    // With addBinding failing, creation must fail carrying the store's EIO, and must leave neither
    // a key nor a binding behind.
    keychain->addBindingStatus = EIO;
    try {
        identity->loadOrCreate(start);
        ADD_FAILURE() << "no error";
    } catch (const HostQUICIdentityError& error) {
        EXPECT_EQ(error, HostQUICIdentityError(Code::unexpectedStatus, EIO));
    }
    EXPECT_TRUE(keyTags().empty());
    EXPECT_FALSE(record());
    // Once the store works again, creation starts over and succeeds.
    keychain->addBindingStatus = 0;
    EXPECT_NO_THROW(identity->loadOrCreate(start));
}

}  // namespace
}  // namespace kestrand
