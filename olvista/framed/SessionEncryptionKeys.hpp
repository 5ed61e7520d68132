#pragma once

#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

class HostHandshake;
class ClientHandshake;
struct SessionHandshakeSecurity;

// The two 256-bit record keys of one framed session, one per direction. Only the handshakes make
// them; both sides hold both keys.
class SessionEncryptionKeys {
public:
    const platform::SecureBytes& clientToHost() const noexcept { return clientToHost_; }
    const platform::SecureBytes& hostToClient() const noexcept { return hostToClient_; }

    SessionEncryptionKeys copy() const { return {clientToHost_.copy(), hostToClient_.copy()}; }

    friend bool operator==(const SessionEncryptionKeys&, const SessionEncryptionKeys&) = default;

private:
    friend struct SessionHandshakeSecurity;

    SessionEncryptionKeys(platform::SecureBytes clientToHost, platform::SecureBytes hostToClient)
        : clientToHost_(std::move(clientToHost)), hostToClient_(std::move(hostToClient)) {}

    platform::SecureBytes clientToHost_;
    platform::SecureBytes hostToClient_;
};

}  // namespace olvista
