/*
 * Tests KeychainFileStore, which keeps keys and bindings as files under a root folder. Keys are
 * found by label and an optional tag, bindings by service and account, and results come back as 0,
 * Keychain codes or errno values. Each test opens a fresh store in a store subfolder of a new
 * temporary directory, so files can be planted both beside the store and inside it. Transient open
 * failures are injected with a seccomp filter inside a forked child, so the filter never applies
 * to the test process itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>

#include "platform/keychain/KeychainFileStore.hpp"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

class KeychainFileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the array must be writable. The store sits one
        // level down so tests can place files outside it.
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
    // A tag with path separators and a control byte. Its 14 bytes become 28 lowercase hex digits,
    // so the file name holds no slash and stays in keys.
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
    // Without a tag, every key of the label matches. Tag 0xC exists only under other, so asking
    // for it under label finds nothing.
    ASSERT_EQ(store->copyKeys("label", std::nullopt, keys), 0);
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(store->copyKeys("label", Bytes{0xC}, keys), Keychain::itemNotFound);
    // An untagged delete removes both keys of label. A second delete then finds nothing, while
    // other's key is untouched.
    EXPECT_EQ(store->deleteKeys("label", std::nullopt), 0);
    EXPECT_EQ(store->copyKeys("label", std::nullopt, keys), Keychain::itemNotFound);
    EXPECT_EQ(store->deleteKeys("label", std::nullopt), Keychain::itemNotFound);
    EXPECT_EQ(store->copyKeys("other", std::nullopt, keys), 0);
}

TEST_F(KeychainFileStoreTest, bindingsAreAddedUpdatedAndDeleted) {
    Bytes data;
    // Both lookup and update need an existing binding, and add refuses one that already exists.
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
    // A binding's file name is the hex of the service, a hyphen, then the hex of the account.
    const auto file = directory / "store" / "binding" / "73657276696365-7072696d617279";
    ASSERT_TRUE(std::filesystem::exists(file));
    Bytes data;
    // Group read, other read and an owner execute bit are each refused with EACCES. Only owner
    // read and write bits may be set, as 0600 and 0400 show.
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
    // Cut to ten bytes, the item no longer decodes, and the lookup reports decodeFailed instead of
    // skipping it.
    std::filesystem::resize_file(file, 10);
    std::vector<Keychain::KeyItem> keys;
    EXPECT_EQ(store->copyKeys("label", std::nullopt, keys), Keychain::decodeFailed);
}

TEST_F(KeychainFileStoreTest, aLookupByTagReadsOnlyThatTagsFile) {
    ASSERT_EQ(store->addKey("label", Bytes{0xA}, key, "access"), 0);
    ASSERT_EQ(store->addKey("label", Bytes{0xB}, key, "access"), 0);
    std::filesystem::resize_file(directory / "store" / "keys" / "0a", 10);
    std::vector<Keychain::KeyItem> keys;
    // This succeeds although 0a is damaged, which shows that a tagged lookup opens only the file
    // named after its tag.
    EXPECT_EQ(store->copyKeys("label", Bytes{0xB}, keys), 0);
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(store->copyKeys("label", Bytes{0xC}, keys), Keychain::itemNotFound);
    // A 300-byte tag would need a 600-character file name, and the lookup still answers
    // itemNotFound rather than a file name error.
    EXPECT_EQ(store->copyKeys("label", Bytes(300, 0xC), keys), Keychain::itemNotFound);  // no such name
    EXPECT_EQ(store->copyKeys("label", Bytes{0xA}, keys), Keychain::decodeFailed);
    EXPECT_EQ(store->deleteKeys("label", Bytes{0xB}), 0);
    // The whole folder is still read as damaged.
    EXPECT_EQ(store->copyKeys("label", std::nullopt, keys), Keychain::decodeFailed);
}

// Whatever stands in the key folder and is known not to be a key (by what it is, or by what it
// holds) goes with an untagged delete, so a damaged store can always be emptied; links go, what
// they point to stays; readable keys of other labels stay.
TEST_F(KeychainFileStoreTest, anUntaggedDeleteRemovesWhatItCannotReadAndNoLinkTarget) {
    const auto keys = directory / "store" / "keys";
    const auto outside = directory / "outside";
    std::filesystem::create_directory(outside);
    std::ofstream(outside / "file") << "keep";
    // Adds a key of label with a one-byte tag, whose file name is that byte in two hex digits; 0x1
    // gives 01.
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
             // Changing a file's owner needs root, so this damage is planted only when the
             // effective user is root.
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
        // A readable key of label and one of other are added beside each damage. The delete must
        // remove the former and keep the latter.
        ASSERT_EQ(store->addKey("label", Bytes{0xF0}, key, "access"), 0);
        ASSERT_EQ(store->addKey("other", Bytes{0xF1}, key, "access"), 0);
        std::vector<Keychain::KeyItem> found;
        // Reading the whole folder reports the damage (and does not hang on a fifo); an interrupted
        // write's temporary file is no key and is not read.
        const bool temporary = damage.name == std::string("interrupted write");
        EXPECT_EQ(store->copyKeys("label", std::nullopt, found) == 0, temporary);

        // The delete succeeds despite the damage and leaves only f1, other's key, in the folder.
        EXPECT_EQ(store->deleteKeys("label", std::nullopt), 0);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(keys))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"f1"});
        EXPECT_EQ(store->copyKeys("other", std::nullopt, found), 0);
        EXPECT_EQ(store->copyKeys("label", std::nullopt, found), Keychain::itemNotFound);
        // The file behind the planted links survives, so links are removed themselves and not
        // followed.
        EXPECT_TRUE(std::filesystem::exists(outside / "file"));
        // Removing other's key empties the folder, so the next damage is tested on its own.
        ASSERT_EQ(store->deleteKeys("other", std::nullopt), 0);
    }
}

#if defined(__x86_64__)
// From now on in this process, every open as the store opens an item to read it (read-only, not
// following links, not blocking) fails with `error`, as it does when the process has too many files
// open or the disk fails; every other open goes through.
bool failItemOpens(int error) {
    // The exact flags an item open uses. An open with other flags, such as one that creates a
    // file, is let through.
    constexpr std::uint32_t itemOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    constexpr std::uint32_t largeFile = 0100000;  // the kernel's O_LARGEFILE, which a caller may add
    // Calls from another architecture, and every call but openat, are allowed. For openat, the
    // flags argument with O_LARGEFILE masked off is compared with itemOpen, and a match returns
    // the errno. A jump's two counts are the instructions skipped when true and when false, so the
    // 4 after the openat test lands on the final allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~largeFile),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, itemOpen, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // No-new-privileges lets an unprivileged process install the filter. The filter cannot be
    // removed afterwards, which is why it is installed only in a forked child.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}
#endif

// A key file that cannot be read for a passing reason may be a key of another label: an untagged
// delete then fails with that reason and removes nothing, not even what it knows to be damaged.
// Once the reason has passed, the same delete goes through.
TEST_F(KeychainFileStoreTest, anUntaggedDeleteFailsOnAPassingErrorAndRemovesNothing) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the open failure is injected on x86-64 only";
#else
    const auto keys = directory / "store" / "keys";
    ASSERT_EQ(store->addKey("label", Bytes{0xA}, key, "access"), 0);
    ASSERT_EQ(store->addKey("other", Bytes{0xB}, key, "access"), 0);
    // A dangling link that an untagged delete otherwise removes, as the last check shows. If it
    // survives, nothing at all was removed.
    std::filesystem::create_symlink(directory / "elsewhere", keys / "0c");
    const auto left = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(keys))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // Failures that may pass: too many files open in the process or in the system, an I/O error,
    // and no memory.
    for (const int error : {EMFILE, ENFILE, EIO, ENOMEM}) {
        SCOPED_TRACE(std::strerror(error));
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Stays -1 if the filter cannot be installed, so the parent's comparison with the
            // errno then fails.
            std::int32_t status = -1;
            if (failItemOpens(error))
                status = store->deleteKeys("label", std::nullopt);
            (void)!::write(channel[1], &status, sizeof status);
            ::_exit(0);
        }
        ::close(channel[1]);
        std::int32_t status = 0;
        EXPECT_EQ(::read(channel[0], &status, sizeof status), static_cast<ssize_t>(sizeof status));
        ::close(channel[0]);
        int exit = 0;
        ASSERT_EQ(::waitpid(child, &exit, 0), child);
        EXPECT_EQ(status, error);
        // All three entries, the damaged link included, must remain after the failed delete.
        EXPECT_EQ(left(), (std::vector<std::string>{"0a", "0b", "0c"}));
    }
    // In the parent, without the filter, the same delete removes label's key and the link but
    // keeps other's key.
    EXPECT_EQ(store->deleteKeys("label", std::nullopt), 0);
    EXPECT_EQ(left(), std::vector<std::string>{"0b"});
#endif
}

TEST_F(KeychainFileStoreTest, aBindingIsDeletedWhateverStandsAtItsName) {
    const auto file = directory / "store" / "binding" / "73657276696365-7072696d617279";
    // A folder with contents stands at the binding's file name. Reading refuses it, and the delete
    // removes it with everything inside.
    std::filesystem::create_directories(file / "inner");
    Bytes data;
    EXPECT_EQ(store->copyBinding("service", "primary", data), EACCES);
    EXPECT_EQ(store->deleteBinding("service", "primary"), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(store->addBinding("service", "primary", Bytes{1}, "access"), 0);
}

TEST_F(KeychainFileStoreTest, theDefaultRootFollowsTheStateDirectory) {
    ::setenv("STATE_DIRECTORY", "/srv/state:/srv/other", 1);
    // STATE_DIRECTORY may list several folders separated by colons; only the first is used, with
    // quic-identity appended.
    EXPECT_EQ(KeychainFileStore::defaultRoot(), std::filesystem::path("/srv/state/quic-identity"));
    ::unsetenv("STATE_DIRECTORY");
    // Without the variable, a fixed system path is used.
    EXPECT_EQ(KeychainFileStore::defaultRoot(), std::filesystem::path("/var/lib/brivon/quic-identity"));
}

}  // namespace
}  // namespace platform
