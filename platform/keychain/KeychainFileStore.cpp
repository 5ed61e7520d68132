#include "platform/keychain/KeychainFileStore.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "olvista/core/ByteReader.hpp"

namespace platform {
namespace {

constexpr char magic[] = "BRVKC1";
constexpr std::size_t magicSize = sizeof(magic) - 1;
constexpr std::uint8_t keyKind = 1;
constexpr std::uint8_t bindingKind = 2;

// Any failure of the store itself carries its errno value as the status.
struct StoreFailure {
    std::int32_t status;
};

[[noreturn]] void fail(int error) {
    throw StoreFailure{error == 0 ? EIO : error};
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Owned by us and closed to everyone else; anything else may have been planted or read by another
// user and is refused.
void checkOwnership(const struct stat& status, mode_t allowedBits) {
    if (status.st_uid != ::geteuid() || (status.st_mode & ~S_IFMT & ~allowedBits) != 0)
        fail(EACCES);
}

void ensureDirectory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        fail(errno);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        fail(errno);
    if (!S_ISDIR(status.st_mode))
        fail(ENOTDIR);
    checkOwnership(status, 0700);
}

void syncDirectory(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        fail(errno);
}

// Holds the store's exclusive lock for one operation, after checking its folders.
class StoreLock {
public:
    explicit StoreLock(const std::filesystem::path& root) : fd_(-1) {
        ensureDirectory(root);
        FileDescriptor fd(::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            fail(errno);
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                fail(errno);
        }
        fd_ = fd.release();
        ensureDirectory(root / "keys");
        ensureDirectory(root / "binding");
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock() {
        if (fd_ >= 0)
            ::close(fd_);  // closing releases the lock
    }

private:
    int fd_;
};

std::vector<std::uint8_t> readFile(const std::filesystem::path& path, bool& missing) {
    missing = false;
    // Non-blocking, so that a FIFO planted in place of an item cannot hang the store.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            missing = true;
            return {};
        }
        fail(errno == ELOOP ? EACCES : errno);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        fail(errno);
    if (!S_ISREG(status.st_mode))
        fail(EACCES);
    checkOwnership(status, 0600);
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > KeychainFileStore::maximumFileSize)
        fail(EFBIG);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto count = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            fail(count == 0 ? EIO : errno);
        done += static_cast<std::size_t>(count);
    }
    return bytes;
}

void writeAtomically(const std::filesystem::path& directory, const std::string& name,
                     std::span<const std::uint8_t> bytes) {
    const auto target = directory / name;
    const auto temporary = directory / ("." + name + ".tmp");
    ::unlink(temporary.c_str());
    {
        FileDescriptor fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            fail(errno);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto count = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                const int error = errno;
                ::unlink(temporary.c_str());
                fail(error);
            }
            done += static_cast<std::size_t>(count);
        }
        if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            fail(error);
        }
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(error);
    }
    syncDirectory(directory);
}

void removeFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0)
        fail(errno);
}

// Removes whatever is at `path`: a file, a link (never what it points to) or a whole folder. False
// when there was nothing.
bool removeEntry(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    if (errno != EISDIR)
        fail(errno);
    // remove_all looks at each entry without following links, so nothing outside the folder goes.
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        fail(error.value());
    return true;
}

struct Item {
    std::uint8_t kind = 0;
    std::string first;                 // label, or service
    std::vector<std::uint8_t> second;  // tag, or account
    std::string accessDescription;
    SecureBytes data;  // key DER, or binding data
};

void appendField(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
    if (field.size() > 0xFFFF)
        fail(EINVAL);
    out.push_back(static_cast<std::uint8_t>(field.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
}

SecureBytes encodeItem(std::uint8_t kind, std::span<const std::uint8_t> first,
                       std::span<const std::uint8_t> second, const std::string& accessDescription,
                       std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(magic, magic + magicSize);
    out.push_back(kind);
    appendField(out, first);
    appendField(out, second);
    appendField(out, bytesOf(accessDescription));
    if (data.size() > KeychainFileStore::maximumFileSize)
        fail(EFBIG);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(data.size() >> shift));
    out.insert(out.end(), data.begin(), data.end());
    SecureBytes encoded(out);
    std::fill(out.begin(), out.end(), 0);
    return encoded;
}

std::optional<Item> decodeItem(std::span<const std::uint8_t> bytes) {
    try {
        olvista::ByteReader reader(bytes);
        const auto head = reader.readBytes(magicSize);
        if (!std::equal(head.begin(), head.end(), magic))
            return std::nullopt;
        Item item;
        item.kind = reader.readU8();
        const auto first = reader.readBytes(reader.readU16());
        const auto second = reader.readBytes(reader.readU16());
        const auto description = reader.readBytes(reader.readU16());
        const auto data = reader.readBytes(reader.readU32());
        if (!reader.atEnd())
            return std::nullopt;
        item.first.assign(first.begin(), first.end());
        item.second.assign(second.begin(), second.end());
        item.accessDescription.assign(description.begin(), description.end());
        item.data = SecureBytes(data);
        return item;
    } catch (const olvista::ByteReader::Truncated&) {
        return std::nullopt;
    }
}

std::string bindingName(const std::string& service, const std::string& account) {
    return hex(bytesOf(service)) + "-" + hex(bytesOf(account));
}

// The names in the key folder, in tag order, with or without the temporary files of interrupted
// writes (their names start with a full stop).
std::vector<std::string> keyFileNames(const std::filesystem::path& root, bool withTemporaries) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root / "keys", error)) {
        const auto name = entry.path().filename().string();
        if (!withTemporaries && !name.empty() && name.front() == '.')
            continue;
        names.push_back(name);
    }
    if (error)
        fail(error.value());
    std::sort(names.begin(), names.end());
    return names;
}

// The key item in the key file `name`, or none when there is no such file; a file that cannot be
// read as a key item named after its tag fails.
std::optional<Item> readKey(const std::filesystem::path& root, const std::string& name) {
    bool missing = false;
    auto bytes = readFile(root / "keys" / name, missing);
    if (missing)
        return std::nullopt;
    auto item = decodeItem(bytes);
    std::fill(bytes.begin(), bytes.end(), 0);
    if (!item || item->kind != keyKind || hex(item->second) != name)
        throw StoreFailure{Keychain::decodeFailed};
    return item;
}

// The keys with `label` (and `tag`, when given). A lookup by tag reads only that tag's file; one
// without reads the whole folder, and any file in it that cannot be read fails it.
std::vector<Item> readKeys(const std::filesystem::path& root, const std::string& label,
                           const std::optional<std::vector<std::uint8_t>>& tag) {
    const auto names = tag ? std::vector<std::string>{hex(*tag)} : keyFileNames(root, false);
    std::vector<Item> items;
    for (const auto& name : names) {
        // No file can have an empty name or one longer than the system allows: no such key.
        if (name.empty() || name.size() > NAME_MAX)
            continue;
        auto item = readKey(root, name);
        if (item && item->first == label)
            items.push_back(std::move(*item));
    }
    return items;
}

// Whether what stands at a key's name is known not to be an item of this store, by what it is: not
// a plain file (a link, a folder, a fifo, a socket), another user's or open to others, or longer
// than any item.
bool isDamaged(const struct stat& status) {
    return !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
           (status.st_mode & ~S_IFMT & ~mode_t{0600}) != 0 || status.st_size < 0 ||
           static_cast<std::uint64_t>(status.st_size) > KeychainFileStore::maximumFileSize;
}

// Whether the key file `name` is to go in an untagged delete of `label`: it holds a key of that
// label, or it is known not to be a key (an interrupted write, a file that reads as no key item,
// or one damaged by what it is). A file that could not be read for a passing reason (too many open
// files, an I/O error) may well be a key of another label: that failure fails the delete.
bool removableUnderLabel(const std::filesystem::path& root, const std::string& name,
                         const std::string& label) {
    if (name.front() == '.')
        return true;
    try {
        const auto item = readKey(root, name);
        return item && item->first == label;
    } catch (const StoreFailure& failure) {
        if (failure.status == Keychain::decodeFailed)
            return true;
        struct stat status {};
        if (::lstat((root / "keys" / name).c_str(), &status) != 0) {
            if (errno == ENOENT)
                return false;
            fail(errno);
        }
        if (isDamaged(status))
            return true;
        throw;
    }
}

template <typename Operation>
std::int32_t guarded(Operation&& operation) {
    try {
        return operation();
    } catch (const StoreFailure& failure) {
        return failure.status;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

}  // namespace

std::optional<std::string> Keychain::describe(std::int32_t status) {
    switch (status) {
        case success:
            return std::string("No error.");
        case itemNotFound:
            return std::string("The specified item could not be found in the keychain.");
        case duplicateItem:
            return std::string("The specified item already exists in the keychain.");
        case decodeFailed:
            return std::string("Unable to decode the provided data.");
        default:
            break;
    }
    if (status > 0 && status < 4096)
        return std::string(std::strerror(status));
    return std::nullopt;
}

KeychainFileStore::KeychainFileStore(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path KeychainFileStore::defaultRoot() {
    const char* state = std::getenv("STATE_DIRECTORY");
    std::filesystem::path base =
        state != nullptr && *state != '\0' ? std::filesystem::path(state) : "/var/lib/brivon";
    // systemd may hand over several folders separated by colons; the first is ours.
    const auto text = base.string();
    if (const auto colon = text.find(':'); colon != std::string::npos)
        base = text.substr(0, colon);
    return base / "quic-identity";
}

std::int32_t KeychainFileStore::open() {
    return guarded([&] {
        StoreLock lock(root_);
        return success;
    });
}

std::int32_t KeychainFileStore::copyKeys(const std::string& label,
                                         const std::optional<std::vector<std::uint8_t>>& tag,
                                         std::vector<KeyItem>& out) {
    out.clear();
    return guarded([&] {
        StoreLock lock(root_);
        for (auto& item : readKeys(root_, label, tag))
            out.push_back({std::move(item.second), std::move(item.data)});
        return out.empty() ? itemNotFound : success;
    });
}

std::int32_t KeychainFileStore::addKey(const std::string& label, std::span<const std::uint8_t> tag,
                                       std::span<const std::uint8_t> privateKeyDer,
                                       const std::string& accessDescription) {
    return guarded([&] {
        StoreLock lock(root_);
        if (tag.empty())
            fail(EINVAL);
        const auto name = hex(tag);
        struct stat status {};
        if (::lstat((root_ / "keys" / name).c_str(), &status) == 0)
            return duplicateItem;
        const auto encoded = encodeItem(keyKind, bytesOf(label), tag, accessDescription, privateKeyDer);
        writeAtomically(root_ / "keys", name, encoded.view());
        return success;
    });
}

std::int32_t KeychainFileStore::deleteKeys(const std::string& label,
                                           const std::optional<std::vector<std::uint8_t>>& tag) {
    return guarded([&] {
        StoreLock lock(root_);
        bool deleted = false;
        if (tag) {
            for (const auto& item : readKeys(root_, label, tag)) {
                removeFile(root_ / "keys" / hex(item.second));
                deleted = true;
            }
        } else {
            // Every file is judged before any goes: a delete that fails removes nothing.
            std::vector<std::string> removable;
            for (const auto& name : keyFileNames(root_, true)) {
                if (removableUnderLabel(root_, name, label))
                    removable.push_back(name);
            }
            for (const auto& name : removable)
                deleted = removeEntry(root_ / "keys" / name) || deleted;
        }
        if (deleted)
            syncDirectory(root_ / "keys");
        return deleted ? success : itemNotFound;
    });
}

std::int32_t KeychainFileStore::copyBinding(const std::string& service, const std::string& account,
                                            std::vector<std::uint8_t>& out) {
    out.clear();
    return guarded([&] {
        StoreLock lock(root_);
        bool missing = false;
        const auto bytes = readFile(root_ / "binding" / bindingName(service, account), missing);
        if (missing)
            return itemNotFound;
        auto item = decodeItem(bytes);
        if (!item || item->kind != bindingKind || item->first != service ||
            std::string(item->second.begin(), item->second.end()) != account)
            return decodeFailed;
        out.assign(item->data.view().begin(), item->data.view().end());
        return success;
    });
}

std::int32_t KeychainFileStore::addBinding(const std::string& service, const std::string& account,
                                           std::span<const std::uint8_t> data,
                                           const std::string& accessDescription) {
    return guarded([&] {
        StoreLock lock(root_);
        const auto name = bindingName(service, account);
        struct stat status {};
        if (::lstat((root_ / "binding" / name).c_str(), &status) == 0)
            return duplicateItem;
        const auto encoded =
            encodeItem(bindingKind, bytesOf(service), bytesOf(account), accessDescription, data);
        writeAtomically(root_ / "binding", name, encoded.view());
        return success;
    });
}

std::int32_t KeychainFileStore::updateBinding(const std::string& service, const std::string& account,
                                              std::span<const std::uint8_t> data) {
    return guarded([&] {
        StoreLock lock(root_);
        const auto name = bindingName(service, account);
        bool missing = false;
        const auto bytes = readFile(root_ / "binding" / name, missing);
        if (missing)
            return itemNotFound;
        const auto item = decodeItem(bytes);
        if (!item || item->kind != bindingKind)
            return decodeFailed;
        const auto encoded =
            encodeItem(bindingKind, bytesOf(service), bytesOf(account), item->accessDescription, data);
        writeAtomically(root_ / "binding", name, encoded.view());
        return success;
    });
}

std::int32_t KeychainFileStore::deleteBinding(const std::string& service, const std::string& account) {
    return guarded([&] {
        StoreLock lock(root_);
        // Whatever stands at the item's name goes, readable or not.
        if (!removeEntry(root_ / "binding" / bindingName(service, account)))
            return itemNotFound;
        syncDirectory(root_ / "binding");
        return success;
    });
}

}  // namespace platform
