#pragma once

#include <filesystem>

#include "platform/keychain/Keychain.hpp"

namespace platform {

// The keychain as a root-only folder: <root>/keys/<hex tag> and <root>/binding/<hex service>-<hex
// account>, each file 0600 and owned by the running user, the folders 0700. A looser or foreign
// file or folder is refused (EACCES). Writes go to a temporary file that is synced and renamed
// into place, then the folder is synced; an exclusive lock on <root>/.lock spans each operation.
// Key files hold the private key in clear: the folder's permissions are its only protection.
// A lookup or delete by tag reads only that tag's file, so a damaged file does not hide the other
// keys; an untagged delete removes what is known not to be a key (links themselves, never their
// targets), and fails, removing nothing, when a file could not be read for a passing reason.
class KeychainFileStore final : public Keychain {
public:
    explicit KeychainFileStore(std::filesystem::path root);

    // $STATE_DIRECTORY (or /var/lib/brivon when unset) followed by "quic-identity".
    static std::filesystem::path defaultRoot();

    const std::filesystem::path& root() const noexcept { return root_; }

    std::int32_t open() override;
    std::int32_t copyKeys(const std::string& label, const std::optional<std::vector<std::uint8_t>>& tag,
                          std::vector<KeyItem>& out) override;
    std::int32_t addKey(const std::string& label, std::span<const std::uint8_t> tag,
                        std::span<const std::uint8_t> privateKeyDer,
                        const std::string& accessDescription) override;
    std::int32_t deleteKeys(const std::string& label,
                            const std::optional<std::vector<std::uint8_t>>& tag) override;
    std::int32_t copyBinding(const std::string& service, const std::string& account,
                             std::vector<std::uint8_t>& out) override;
    std::int32_t addBinding(const std::string& service, const std::string& account,
                            std::span<const std::uint8_t> data,
                            const std::string& accessDescription) override;
    std::int32_t updateBinding(const std::string& service, const std::string& account,
                               std::span<const std::uint8_t> data) override;
    std::int32_t deleteBinding(const std::string& service, const std::string& account) override;

    // The largest file the store reads; anything longer is refused before it is read.
    static constexpr std::size_t maximumFileSize = 65'536;

private:
    std::filesystem::path root_;
};

}  // namespace platform
