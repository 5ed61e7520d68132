// Reads arbitrary bytes as the host's answer to a fixed session request, as a client does. Only
// admission errors may refuse it; forged answers must never be accepted, so anything accepted
// here would be a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/quic-session/QUICDirectAdmissionClientExchange.hpp"
#include "olvista/quic-session/QUICDirectAdmissionError.hpp"
#include "platform/crypto/P256SigningKey.hpp"

namespace {

// Every key, secret and binding value in the exchange is 32 bytes of one repeated value.
std::vector<std::uint8_t> filled(std::uint8_t byte) {
    return std::vector<std::uint8_t>(32, byte);
}

// Built once and reused across inputs. Its host key comes from the scalar 1 to 32, and the client
// identifier from 32 bytes of 0x40. response() is const, so each input sees the same exchange.
const olvista::QUICDirectAdmissionClientExchange& exchange() {
    static const auto instance = [] {
        std::vector<std::uint8_t> scalar(32);
        for (std::size_t index = 0; index < scalar.size(); ++index) {
            scalar[index] = static_cast<std::uint8_t>(index + 1);
        }
        const auto x963 = platform::P256SigningKey::fromRawScalar(scalar).publicKey().x963();
        std::vector<std::uint8_t> publicKey(x963.begin(), x963.end());
        olvista::UUID request;
        request.bytes.fill(0x0F);
        return olvista::QUICDirectAdmissionClientExchange(
            olvista::QUICDirectAdmissionKind::session, request,
            "bc1_" + olvista::Base64URL::encode(filled(0x40)), platform::SecureBytes(filled(0x44)),
            olvista::HostPublicIdentity::identifier(publicKey), publicKey,
            olvista::QUICEndpointRole::lockedAccess, filled(0x11), {}, filled(0x55));
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using olvista::QUICDirectAdmissionHeader;
    const std::span<const std::uint8_t> input(data, size);
    // Without a whole header there is nothing to decode, so short inputs are skipped.
    if (size < QUICDirectAdmissionHeader::byteCount) {
        return 0;
    }
    try {
        const auto header =
            QUICDirectAdmissionHeader::decode(input.first(QUICDirectAdmissionHeader::byteCount));
        (void)exchange().response(header, input.subspan(QUICDirectAdmissionHeader::byteCount));
        // Reaching here means response() accepted fuzzed bytes as a genuine answer. The host's
        // signature should make that impossible, so this counts as a finding.
        std::abort();
    } catch (const olvista::QUICDirectAdmissionError&) {
    }
    return 0;
}
