/*
 * Gives the tests a shared credential store and signature counter through shared_ptr, so the
 * closures handed to the host and the test body see the same map and counts. The store can be
 * edited after construction, and the next resolver call observes the change. makeHost and
 * makeClient use matching golden inputs, with the client's secret equal to the stored credential,
 * so an unchanged run reaches verified. The host and client generations differ (3 and 4), so a
 * stale generation on one side cannot be mistaken for the other.
 */
#pragma once

// A client handshake and a host handshake wired together in memory, with a credential store the
// test can change while the host waits for its local approval.

#include <map>
#include <memory>

#include "olvista/quic-session/QUICClientHandshake.hpp"
#include "olvista/quic-session/QUICHostHandshake.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace quictest {

struct CredentialStore {
    // std::less<> allows find with a string_view without building a std::string. The default 0x44
    // entry equals the secret makeClient passes, so proofs verify.
    std::map<std::string, Bytes, std::less<>> secrets{{clientIdentifier(), filled(0x44)}};
    // Counts resolver calls; the tests use it to show which steps consult the store.
    int lookups = 0;
};

struct HandshakeRun {
    static constexpr std::uint64_t hostGeneration = 3;
    static constexpr std::uint64_t clientGeneration = 4;
    using VideoCodec = olvista::control_message::VideoCodec;

    std::shared_ptr<CredentialStore> store = std::make_shared<CredentialStore>();
    std::shared_ptr<int> signatures = std::make_shared<int>(0);

    olvista::QUICHostHandshake::CredentialResolver resolver() const {
        // The closure copies the shared_ptr, so edits to the map made during the handshake are
        // seen at the next call. A missing client gives nullopt, and each hit copies the stored
        // bytes into fresh SecureBytes.
        return [store = store](std::string_view client) -> std::optional<platform::SecureBytes> {
            ++store->lookups;
            const auto found = store->secrets.find(client);
            if (found == store->secrets.end()) {
                return std::nullopt;
            }
            return platform::SecureBytes(found->second);
        };
    }
    olvista::QUICHostHandshake::IdentitySigner signer() const {
        // Each call is counted before signing with hostKey(), whose public half is inside
        // binding(), so the host's proof verifies against the client's trusted binding.
        return [count = signatures](std::span<const std::uint8_t> payload) {
            ++*count;
            return hostKey().sign(payload);
        };
    }

    olvista::QUICHostHandshake makeHost(
        olvista::QUICHostHandshake::IdentitySigner identitySigner = nullptr) const {
        return olvista::QUICHostHandshake(
            sessionIdentifier(), clientIdentifier(), olvista::QUICHandshakePurpose::normalSession,
            {true, false}, binding(), secret(0x33), hostGeneration, {VideoCodec::hevc, VideoCodec::h264},
            {olvista::SystemAudioCodec::linearPCMInt16}, goldenFeatures(), resolver(),
            identitySigner ? identitySigner : signer(), [] { return filled(0x22); });
    }

    // This is static because the client never reads the store. secret(0x44) equals the stored
    // credential and secret(0x33) equals the host's, and the reversed codec order still ends in
    // hevc because the host decides.
    static olvista::QUICClientHandshake makeClient(
        olvista::QUICTransportBinding trusted = binding(),
        olvista::QUICClientHello hello = ClientHelloFields{}.make()) {
        return olvista::QUICClientHandshake(std::move(hello), std::move(trusted), secret(0x44), secret(0x33),
                                            clientGeneration, {VideoCodec::h264, VideoCodec::hevc},
                                            {olvista::SystemAudioCodec::linearPCMInt16}, goldenFeatures());
    }
};

}  // namespace quictest
