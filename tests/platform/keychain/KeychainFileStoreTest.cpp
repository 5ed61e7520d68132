#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "platform/keychain/KeychainFileStore.hpp"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

class KeychainFileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/brivon-keychain-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        store = std::make_unique<KeychainFileStore>(directory / "store");
        ASSERT_EQ(store->open(), 0);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    std::filesystem::path directory;
    std::unique_ptr<KeychainFileStore> store;
    const Bytes key{1, 2, 3};
};

TEST_F(KeychainFileStoreTest, tagsBecomeHexFileNamesSoTheyCannotLeaveTheFolder) {
    const std::string tag = "../../escape/\x01";
    ASSERT_EQ(store->addKey("label", Bytes(tag.begin(), tag.end()), key, "access"), 0);
    EXPECT_TRUE(std::filesystem::exists(directory / "store" / "keys" / "2e2e2f2e2e2f6573636170652f01"));
    std::vector<Keychain::KeyItem> keys;
    ASSERT_EQ(store->copyKeys("label", Bytes(tag.begin(), tag.end()), keys), 0);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(Bytes(keys[0].privateKeyDer.view().begin(), keys[0].privateKeyDer.view().end()), key);
    EXPECT_EQ(store->addKey("label", Bytes(tag.begin(), tag.end()), key, "access"), Keychain::duplicateItem);
}

TEST_F(KeychainFileStoreTest, keysAreFoundByLabelAndTagAndDeleted) {
    ASSERT_EQ(store->addKey("label", Bytes{0xA}, key, "access"), 0);
    ASSERT_EQ(store->addKey("label", Bytes{0xB}, key, "access"), 0);
    ASSERT_EQ(store->addKey("other", Bytes{0xC}, key, "access"), 0);
    std::vector<Keychain::KeyItem> keys;
    ASSERT_EQ(store->copyKeys("label", std::nullopt, keys), 0);
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(store->copyKeys("label", Bytes{0xC}, keys), Keychain::itemNotFound);
    EXPECT_EQ(store->deleteKeys("label", std::nullopt), 0);
    EXPECT_EQ(store->copyKeys("label", std::nullopt, keys), Keychain::itemNotFound);
    EXPECT_EQ(store->deleteKeys("label", std::nullopt), Keychain::itemNotFound);
    EXPECT_EQ(store->copyKeys("other", std::nullopt, keys), 0);
}

TEST_F(KeychainFileStoreTest, bindingsAreAddedUpdatedAndDeleted) {
    Bytes data;
    EXPECT_EQ(store->copyBinding("service", "primary", data), Keychain::itemNotFound);
    EXPECT_EQ(store->updateBinding("service", "primary", Bytes{1}), Keychain::itemNotFound);
    ASSERT_EQ(store->addBinding("service", "primary", Bytes{1}, "access"), 0);
    EXPECT_EQ(store->addBinding("service", "primary", Bytes{2}, "access"), Keychain::duplicateItem);
    ASSERT_EQ(store->updateBinding("service", "primary", Bytes{3, 4}), 0);
    ASSERT_EQ(store->copyBinding("service", "primary", data), 0);
    EXPECT_EQ(data, (Bytes{3, 4}));
    EXPECT_EQ(store->deleteBinding("service", "primary"), 0);
    EXPECT_EQ(store->deleteBinding("service", "primary"), Keychain::itemNotFound);
    // No temporary file is left behind by the replacing writes.
    for (const auto& entry : std::filesystem::directory_iterator(directory / "store" / "binding"))
        ADD_FAILURE() << entry.path();
}

TEST_F(KeychainFileStoreTest, looserModesAreRefused) {
    ASSERT_EQ(store->addBinding("service", "primary", Bytes{1}, "access"), 0);
    const auto file = directory / "store" / "binding" / "73657276696365-7072696d617279";
    ASSERT_TRUE(std::filesystem::exists(file));
    Bytes data;
    for (const mode_t mode : {0640, 0604, 0700}) {
        SCOPED_TRACE(mode);
        ::chmod(file.c_str(), mode);
        EXPECT_EQ(store->copyBinding("service", "primary", data), EACCES);
    }
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(store->copyBinding("service", "primary", data), 0);
    ::chmod(file.c_str(), 0400);  // tighter is fine
    EXPECT_EQ(store->copyBinding("service", "primary", data), 0);

    ::chmod((directory / "store").c_str(), 0755);
    EXPECT_EQ(store->copyBinding("service", "primary", data), EACCES);
    EXPECT_EQ(store->open(), EACCES);
    ::chmod((directory / "store").c_str(), 0700);

    // A symbolic link planted in place of an item is refused, not followed.
    std::filesystem::remove(file);
    std::ofstream(directory / "target") << "x";
    std::filesystem::create_symlink(directory / "target", file);
    EXPECT_EQ(store->copyBinding("service", "primary", data), EACCES);
}

TEST_F(KeychainFileStoreTest, aCorruptItemIsADecodeFailure) {
    ASSERT_EQ(store->addKey("label", Bytes{0xA}, key, "access"), 0);
    const auto file = directory / "store" / "keys" / "0a";
    std::filesystem::resize_file(file, 10);
    std::vector<Keychain::KeyItem> keys;
    EXPECT_EQ(store->copyKeys("label", std::nullopt, keys), Keychain::decodeFailed);
}

TEST_F(KeychainFileStoreTest, aLookupByTagReadsOnlyThatTagsFile) {
    ASSERT_EQ(store->addKey("label", Bytes{0xA}, key, "access"), 0);
    ASSERT_EQ(store->addKey("label", Bytes{0xB}, key, "access"), 0);
    std::filesystem::resize_file(directory / "store" / "keys" / "0a", 10);
    std::vector<Keychain::KeyItem> keys;
    EXPECT_EQ(store->copyKeys("label", Bytes{0xB}, keys), 0);
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(store->copyKeys("label", Bytes{0xC}, keys), Keychain::itemNotFound);
    EXPECT_EQ(store->copyKeys("label", Bytes(300, 0xC), keys), Keychain::itemNotFound);  // no such name
    EXPECT_EQ(store->copyKeys("label", Bytes{0xA}, keys), Keychain::decodeFailed);
    EXPECT_EQ(store->deleteKeys("label", Bytes{0xB}), 0);
    // The whole folder is still read as damaged.
    EXPECT_EQ(store->copyKeys("label", std::nullopt, keys), Keychain::decodeFailed);
}

// Whatever stands in the key folder and cannot be read as a key goes with an untagged delete, so a
// damaged store can always be emptied; links go, what they point to stays; readable keys of other
// labels stay.
TEST_F(KeychainFileStoreTest, anUntaggedDeleteRemovesWhatItCannotReadAndNoLinkTarget) {
    const auto keys = directory / "store" / "keys";
    const auto outside = directory / "outside";
    std::filesystem::create_directory(outside);
    std::ofstream(outside / "file") << "keep";
    const auto addKey = [&](std::uint8_t tag) {
        ASSERT_EQ(store->addKey("label", Bytes{tag}, key, "access"), 0);
    };
    struct Damage {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Damage> damages{
        {"undecodable",
         [&] {
             addKey(0x1);
             std::filesystem::resize_file(keys / "01", 10);
         }},
        {"loosely moded",
         [&] {
             addKey(0x2);
             ::chmod((keys / "02").c_str(), 0644);
         }},
        {"foreign owner",
         [&] {
             addKey(0x3);
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown((keys / "03").c_str(), 4242, 4242), 0);
             }
         }},
        {"link to a file", [&] { std::filesystem::create_symlink(outside / "file", keys / "04"); }},
        {"link to a folder", [&] { std::filesystem::create_directory_symlink(outside, keys / "05"); }},
        {"fifo", [&] { ::mkfifo((keys / "06").c_str(), 0600); }},
        {"folder",
         [&] {
             std::filesystem::create_directories(keys / "07" / "inner");
             std::filesystem::create_symlink(outside / "file", keys / "07" / "inner" / "link");
         }},
        {"interrupted write", [&] { std::ofstream(keys / ".08.tmp") << "private key"; }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        damage.plant();
        ASSERT_EQ(store->addKey("label", Bytes{0xF0}, key, "access"), 0);
        ASSERT_EQ(store->addKey("other", Bytes{0xF1}, key, "access"), 0);
        std::vector<Keychain::KeyItem> found;
        // Reading the whole folder reports the damage (and does not hang on a fifo); an interrupted
        // write's temporary file is no key and is not read.
        const bool temporary = damage.name == std::string("interrupted write");
        EXPECT_EQ(store->copyKeys("label", std::nullopt, found) == 0, temporary);

        EXPECT_EQ(store->deleteKeys("label", std::nullopt), 0);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(keys))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"f1"});
        EXPECT_EQ(store->copyKeys("other", std::nullopt, found), 0);
        EXPECT_EQ(store->copyKeys("label", std::nullopt, found), Keychain::itemNotFound);
        EXPECT_TRUE(std::filesystem::exists(outside / "file"));
        ASSERT_EQ(store->deleteKeys("other", std::nullopt), 0);
    }
}

TEST_F(KeychainFileStoreTest, aBindingIsDeletedWhateverStandsAtItsName) {
    const auto file = directory / "store" / "binding" / "73657276696365-7072696d617279";
    std::filesystem::create_directories(file / "inner");
    Bytes data;
    EXPECT_EQ(store->copyBinding("service", "primary", data), EACCES);
    EXPECT_EQ(store->deleteBinding("service", "primary"), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(store->addBinding("service", "primary", Bytes{1}, "access"), 0);
}

TEST_F(KeychainFileStoreTest, theDefaultRootFollowsTheStateDirectory) {
    ::setenv("STATE_DIRECTORY", "/srv/state:/srv/other", 1);
    EXPECT_EQ(KeychainFileStore::defaultRoot(), std::filesystem::path("/srv/state/quic-identity"));
    ::unsetenv("STATE_DIRECTORY");
    EXPECT_EQ(KeychainFileStore::defaultRoot(), std::filesystem::path("/var/lib/brivon/quic-identity"));
}

}  // namespace
}  // namespace platform
