/*
 * Exercises the file-backed QUIC identity commands against a keychain kept in a fresh temporary
 * directory. SetUp gives each test its own directory, keychain store, identity and command object,
 * with a clock fixed at one value, and TearDown deletes the directory. Each command runs to
 * completion through run(). The stored binding's generation is then read back straight from the
 * keychain to see what the command did.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <filesystem>

#include "kestrand/daemon/FileQUICIdentityStore.hpp"
#include "platform/keychain/KeychainFileStore.hpp"

namespace kestrand {
namespace {

class FileQUICIdentityStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X characters in place, so pattern then holds the unique
        // directory name.
        char pattern[] = "/tmp/brivon-commands-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        keychain = std::make_shared<platform::KeychainFileStore>(directory / "quic-identity");
        identity = std::make_unique<LockedHostQUICIdentity>(keychain);
        // The clock never advances, so the generations the tests expect follow from this one value
        // alone.
        commands = std::make_unique<FileQUICIdentityStore>(*identity, [] { return 1'765'540'800.0; });
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    // Runs one command to its end; answers the error text, empty on success.
    std::string run(asio::awaitable<void> (FileQUICIdentityStore::*command)()) {
        asio::io_context context;
        // The text stays only if the completion handler never runs, so a command left suspended is
        // reported as a failure rather than as success.
        std::string failure = "not finished";
        asio::co_spawn(context, (commands.get()->*command)(), [&](std::exception_ptr error) {
            failure.clear();
            if (!error)
                return;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        context.run();
        return failure;
    }

    std::uint64_t generation() {
        std::vector<std::uint8_t> data;
        // A nonzero result from copyBinding is read as no binding at all and reported as
        // generation 0.
        if (keychain->copyBinding(LockedHostQUICIdentity::bindingService,
                                  LockedHostQUICIdentity::bindingAccount, data) != 0)
            return 0;
        return LockedHostQUICIdentityRecord::decodeStored(data).generation;
    }

    std::filesystem::path directory;
    std::shared_ptr<platform::KeychainFileStore> keychain;
    std::unique_ptr<LockedHostQUICIdentity> identity;
    std::unique_ptr<FileQUICIdentityStore> commands;
};

TEST_F(FileQUICIdentityStoreTest, rotateAndResetActOnTheStore) {
    EXPECT_EQ(run(&FileQUICIdentityStore::rotate), "");
    EXPECT_EQ(generation(), 1'765'540'800u);
    // The clock has not moved, yet the second rotation still yields a larger generation, one more
    // than the first.
    EXPECT_EQ(run(&FileQUICIdentityStore::rotate), "");
    EXPECT_EQ(generation(), 1'765'540'801u);
    // After reset, generation() reads 0, either from a missing binding or from one stored with
    // generation 0.
    EXPECT_EQ(run(&FileQUICIdentityStore::reset), "");
    EXPECT_EQ(generation(), 0u);
}

TEST_F(FileQUICIdentityStoreTest, errorsReachTheReplyWithTheirTexts) {
    // A key without a binding: the store refuses to guess.
    const auto key = platform::P256SigningKey::generate();
    // The key is stored under the identity's label with its own tag and with no binding record
    // beside it.
    const std::string tag = std::string(LockedHostQUICIdentity::keyLabel) + ".stray";
    ASSERT_EQ(
        keychain->addKey(LockedHostQUICIdentity::keyLabel, std::vector<std::uint8_t>(tag.begin(), tag.end()),
                         key.pkcs8Der().view(), "test"),
        0);
    EXPECT_EQ(run(&FileQUICIdentityStore::rotate), "The QUIC identity binding is invalid.");
    // Reset succeeds even with the stray key present, and afterwards rotation works again.
    EXPECT_EQ(run(&FileQUICIdentityStore::reset), "");
    EXPECT_EQ(run(&FileQUICIdentityStore::rotate), "");
}

}  // namespace
}  // namespace kestrand
