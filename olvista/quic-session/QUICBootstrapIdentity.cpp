/*
 * Holds a host's QUIC identity as a client keeps it and rejects any invalid combination in the
 * constructor. Direct construction and fromJson both run validate(), so no instance exists with
 * fields that fail it. toJson writes the seven fields under fixed keys, and fromJson reads them
 * back and rebuilds the object through the constructor.
 */
#include "olvista/quic-session/QUICBootstrapIdentity.hpp"

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/ProtocolVersion.hpp"
#include "olvista/quic-session/QUICHandshakeError.hpp"
#include "olvista/quic-session/QUICHandshakeFieldRules.hpp"

namespace olvista {
namespace {
// These are the JSON field names; renaming one makes objects written under the old name unreadable
// by fromJson.
constexpr std::string_view endpointRoleKey = "endpointRole";
constexpr std::string_view hostIdentifierKey = "hostIdentifier";
constexpr std::string_view hostPublicKeyKey = "hostPublicKey";
constexpr std::string_view transportPublicKeySHA256Key = "transportPublicKeySHA256";
constexpr std::string_view transportKeyGenerationKey = "transportKeyGeneration";
constexpr std::string_view chosenVersionKey = "chosenVersion";
constexpr std::string_view applicationProtocolKey = "applicationProtocol";
}  // namespace

QUICBootstrapIdentity::QUICBootstrapIdentity(std::string hostIdentifier,
                                             std::vector<std::uint8_t> hostPublicKey,
                                             std::vector<std::uint8_t> transportPublicKeySHA256,
                                             std::uint64_t transportKeyGeneration,
                                             std::uint16_t chosenVersion, std::string applicationProtocol,
                                             QUICEndpointRole endpointRole)
    : endpointRole_(endpointRole),
      hostIdentifier_(std::move(hostIdentifier)),
      hostPublicKey_(std::move(hostPublicKey)),
      transportPublicKeySHA256_(std::move(transportPublicKeySHA256)),
      transportKeyGeneration_(transportKeyGeneration),
      chosenVersion_(chosenVersion),
      applicationProtocol_(std::move(applicationProtocol)) {
    // Running here means every constructed value, decoded ones included, has passed validate().
    validate();
}

void QUICBootstrapIdentity::validate() const {
    using Code = QUICHandshakeError::Code;
    // A key of the wrong length and a key that does not match the identifier are both reported as
    // invalidHostIdentity.
    if (hostPublicKey_.size() != QUICHandshakeFieldRules::hostPublicKeyByteCount ||
        !HostPublicIdentity::isValid(hostIdentifier_, hostPublicKey_)) {
        throw QUICHandshakeError(Code::invalidHostIdentity);
    }
    // Three separate conditions share invalidTransportBinding: the digest length, a zero
    // generation and any application protocol other than the QUIC one.
    if (transportPublicKeySHA256_.size() != QUICHandshakeFieldRules::transportKeyDigestByteCount ||
        transportKeyGeneration_ == 0 ||
        applicationProtocol_ != ProtocolIdentifiers::QUIC::applicationProtocol) {
        throw QUICHandshakeError(Code::invalidTransportBinding);
    }
    // Checked last, so an object with both a bad key and a bad version reports
    // invalidHostIdentity.
    if (chosenVersion_ != ProtocolVersion::v1.rawValue()) {
        throw QUICHandshakeError(Code::unsupportedVersion);
    }
}

void QUICBootstrapIdentity::toJson(JsonObjectWriter& out) const {
    out.write(endpointRoleKey, endpointRole_);
    out.write(hostIdentifierKey, hostIdentifier_);
    out.write(hostPublicKeyKey, hostPublicKey_);
    out.write(transportPublicKeySHA256Key, transportPublicKeySHA256_);
    out.write(transportKeyGenerationKey, transportKeyGeneration_);
    out.write(chosenVersionKey, chosenVersion_);
    out.write(applicationProtocolKey, applicationProtocol_);
}

QUICBootstrapIdentity QUICBootstrapIdentity::fromJson(const JsonObjectReader& in) {
    // The reader's own per-field checks run here, before the constructor applies validate() to the
    // decoded values.
    auto hostIdentifier = in.required<std::string>(hostIdentifierKey);
    auto hostPublicKey = in.required<std::vector<std::uint8_t>>(hostPublicKeyKey);
    auto keyDigest = in.required<std::vector<std::uint8_t>>(transportPublicKeySHA256Key);
    const auto keyGeneration = in.required<std::uint64_t>(transportKeyGenerationKey);
    const auto chosenVersion = in.required<std::uint16_t>(chosenVersionKey);
    auto applicationProtocol = in.required<std::string>(applicationProtocolKey);
    const auto role = in.required<QUICEndpointRole>(endpointRoleKey);
    // Values that pass the reader can still be rejected here with a QUICHandshakeError from
    // validate().
    return QUICBootstrapIdentity(std::move(hostIdentifier), std::move(hostPublicKey), std::move(keyDigest),
                                 keyGeneration, chosenVersion, std::move(applicationProtocol), role);
}

}  // namespace olvista
