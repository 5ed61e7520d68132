// Reads the input as a control-stream message from either side, with every feature and an audio
// codec selected. Whatever decodes must encode again into a form that reads back to itself; everything
// else must fail with one of the library's own errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "olvista/core/Error.hpp"
#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/quic-session/QUICControlCodec.hpp"
#include "olvista/quic-session/QUICTransportBinding.hpp"
#include "platform/crypto/P256SigningKey.hpp"

namespace {

using namespace olvista;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::vector<std::uint8_t> range(std::uint8_t first, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t index = 0; index < count; ++index) {
        bytes[index] = static_cast<std::uint8_t>(first + index);
    }
    return bytes;
}

QUICHostHello negotiatedHello() {
    const auto key = platform::P256SigningKey::fromRawScalar(range(1, 32));
    const auto x963 = key.publicKey().x963();
    const std::vector<std::uint8_t> publicKey(x963.begin(), x963.end());
    QUICTransportBinding binding(HostPublicIdentity::identifier(publicKey), publicKey, range(0x30, 32), 7, 9,
                                 QUICEndpointRole::lockedAccess);
    return QUICHostHello(QUICHandshakePurpose::normalSession,
                         *UUID::parse("00112233-4455-6677-8899-AABBCCDDEEFF"),
                         "bc1_" + Base64URL::encode(range(0x40, 32)), std::vector<std::uint8_t>(32, 0x22),
                         std::move(binding), 1, control_message::VideoCodec::hevc,
                         SystemAudioCodec::linearPCMInt16, ProtocolFeature::all(), QUICSessionPolicy{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QUICControlCodec codec(negotiatedHello());
    const std::span<const std::uint8_t> bytes(data, size);
    for (const QUICStreamOpener sender : {QUICStreamOpener::client, QUICStreamOpener::host}) {
        try {
            const QUICControlMessage message = codec.decode(bytes, sender);
            // Re-encoding may choose another form (sorted compact JSON, a compact body, which
            // drops the inverted-scroll mark), but that form must then be stable.
            const std::vector<std::uint8_t> encoded = codec.encode(message, sender);
            require(codec.encode(codec.decode(encoded, sender), sender) == encoded);
        } catch (const Error&) {
        }
    }
    return 0;
}
