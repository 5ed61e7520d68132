/*
 * Derives a client's lookup identifier as an HMAC over a labelled payload of the host identifier
 * and then the client identifier, checks its text form, and builds the host's table from each such
 * identifier to the client identifier and its secret. Because credentials calls identifier once
 * per paired client, a host can match a presented identifier with a single map lookup.
 */
#include "olvista/core/ClientLookupIdentity.hpp"

#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/quic-session/LabeledPayload.hpp"
#include "platform/crypto/HmacSha256.hpp"

namespace olvista::ClientLookupIdentity {
namespace {

constexpr std::size_t pairedSecretByteCount = 32;

}  // namespace

std::string identifier(std::string_view clientIdentifier, std::string_view hostIdentifier,
                       std::span<const std::uint8_t> sharedSecret) {
    const auto payload = labeledPayload(ProtocolIdentifiers::Identity::clientLookupIdentifierLabel,
                                        {textBytes(hostIdentifier), textBytes(clientIdentifier)});
    const auto code = platform::HmacSha256::compute(sharedSecret, payload);
    return std::string(ProtocolIdentifiers::Identity::clientLookupIdentifierPrefix) + Base64URL::encode(code);
}

bool isValid(std::string_view identifier) {
    return SecureIdentifier::isValid(identifier, ProtocolIdentifiers::Identity::clientLookupIdentifierPrefix);
}

std::map<std::string, ClientLookupCredential> credentials(
    std::string_view hostIdentifier,
    const std::map<std::string, platform::SecureBytes>& secretsByClientIdentifier) {
    std::map<std::string, ClientLookupCredential> table;
    for (const auto& [clientIdentifier, secret] : secretsByClientIdentifier) {
        // Skipped entries are dropped without notice, so the table can hold fewer entries than the
        // input map.
        if (!ClientIdentity::isValid(clientIdentifier) || secret.size() != pairedSecretByteCount) {
            continue;
        }
        // If two clients derived the same identifier, the later one in key order replaces the
        // earlier.
        table.insert_or_assign(identifier(clientIdentifier, hostIdentifier, secret.view()),
                               ClientLookupCredential{clientIdentifier, secret.copy()});
    }
    return table;
}

}  // namespace olvista::ClientLookupIdentity
