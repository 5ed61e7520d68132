#pragma once

#include <cstdint>
#include <string>

#include "olvista/core/Error.hpp"

namespace kestrand {

// Only the namespace of the key-pair check's error.
namespace HostIdentityKeyStore {

struct StoreError : olvista::Error {
    enum class Code { unexpectedStatus, invalidStoredIdentity };

    static StoreError unexpectedStatus(std::int32_t status) {
        return StoreError(Code::unexpectedStatus, status);
    }
    static StoreError invalidStoredIdentity() { return StoreError(Code::invalidStoredIdentity, 0); }

    // No key store here has message texts of its own, so a status is always described by number.
    static std::string describe(Code code, std::int32_t status) {
        if (code == Code::unexpectedStatus) {
            return "Keychain returned status " + std::to_string(status) + ".";
        }
        return "The stored host identity is invalid.";
    }

    bool operator==(const StoreError& other) const {
        return code == other.code && (code != Code::unexpectedStatus || status == other.status);
    }

    Code code;
    std::int32_t status;

private:
    StoreError(Code code, std::int32_t status)
        : olvista::Error(describe(code, status)), code(code), status(status) {}
};

}  // namespace HostIdentityKeyStore

}  // namespace kestrand
