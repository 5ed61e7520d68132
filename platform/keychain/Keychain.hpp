#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/crypto/SecureBytes.hpp"

namespace platform {

// The item store that holds the host's identity: private keys found by label and tag, and small
// data items found by service and account. Every operation answers a status: 0 for success, the
// two keychain codes below, or a positive errno value for a failure of the store itself.
class Keychain {
public:
    static constexpr std::int32_t success = 0;
    static constexpr std::int32_t itemNotFound = -25300;
    static constexpr std::int32_t duplicateItem = -25299;
    static constexpr std::int32_t decodeFailed = -26275;

    struct KeyItem {
        std::vector<std::uint8_t> tag;
        SecureBytes privateKeyDer;  // PKCS#8
    };

    virtual ~Keychain() = default;

    // Makes the store usable (creating its folder when needed) and checks its permissions.
    virtual std::int32_t open() = 0;
    // Keys with `label` (and `tag`, when given), in tag order; itemNotFound when there is none.
    virtual std::int32_t copyKeys(const std::string& label,
                                  const std::optional<std::vector<std::uint8_t>>& tag,
                                  std::vector<KeyItem>& out) = 0;
    virtual std::int32_t addKey(const std::string& label, std::span<const std::uint8_t> tag,
                                std::span<const std::uint8_t> privateKeyDer,
                                const std::string& accessDescription) = 0;
    // Deletes every key with `label` (and `tag`, when given); itemNotFound when there was none.
    // Without a tag it also deletes every item the store knows to be damaged, since it may have
    // been one of them: that is how a damaged store is emptied. An item it could not read for a
    // passing reason (too many open files, an I/O error) fails the delete instead.
    virtual std::int32_t deleteKeys(const std::string& label,
                                    const std::optional<std::vector<std::uint8_t>>& tag) = 0;
    virtual std::int32_t copyBinding(const std::string& service, const std::string& account,
                                     std::vector<std::uint8_t>& out) = 0;
    // duplicateItem when the item exists.
    virtual std::int32_t addBinding(const std::string& service, const std::string& account,
                                    std::span<const std::uint8_t> data,
                                    const std::string& accessDescription) = 0;
    // itemNotFound when the item does not exist; the item's other attributes stay.
    virtual std::int32_t updateBinding(const std::string& service, const std::string& account,
                                       std::span<const std::uint8_t> data) = 0;
    // Deletes the item whether or not it can be read; itemNotFound when there is none.
    virtual std::int32_t deleteBinding(const std::string& service, const std::string& account) = 0;

    // A text for a status: the errno text for the store's own failures, fixed texts for the
    // keychain codes, none for a code the store does not know.
    static std::optional<std::string> describe(std::int32_t status);
};

}  // namespace platform
