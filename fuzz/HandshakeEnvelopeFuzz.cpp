// Opens arbitrary bytes as a sealed hello on a host context and as a sealed helloAck on a client
// context that has sealed its hello. Foreign or broken records may only be refused with the
// library's errors; a hello the host cannot attribute must come back as a substitute that records
// nothing.
//
// Input layout: byte 0 picks the side (bit 0: client); the rest is the record's JSON. The pairing
// is the client "bc1_QEFC..." with the secret 44 44 ... of the known-answer tests, paired with the
// host of P-256 scalar 01 02 ... 20.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "olvista/core/ClientLookupIdentity.hpp"
#include "olvista/framed/FrameCodec.hpp"
#include "olvista/framed/HandshakeEnvelopeContext.hpp"

namespace {

using namespace olvista;

constexpr const char* clientIdentifier = "bc1_QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8";
constexpr const char* hostIdentifier = "bh1_fMm9gZNbPI-N-rrgdo_4J0xKmlhIA7lonQPF3XAFjt0";

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

platform::SecureBytes secret() {
    return platform::SecureBytes(std::vector<std::uint8_t>(32, 0x44));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::span<const std::uint8_t> json(data + 1, size - 1);
    try {
        if ((data[0] & 1) == 0) {
            const std::string lookup =
                ClientLookupIdentity::identifier(clientIdentifier, hostIdentifier, secret().view());
            HandshakeEnvelopeContext host(
                [&](std::string_view candidate) -> std::optional<ClientLookupCredential> {
                    if (candidate != lookup) {
                        return std::nullopt;
                    }
                    return ClientLookupCredential{clientIdentifier, secret()};
                });
            const auto hello = host.openHello(json);
            if (host.recordedClientIdentifier()) {
                require(hello.clientIdentifier == clientIdentifier);
                require(host.authenticatedCredential(clientIdentifier).has_value());
            } else {
                require(!host.holdsDurableSecret());
                require(hello.clientName == hello.clientIdentifier);
            }
        } else {
            HandshakeEnvelopeContext client(secret(), hostIdentifier);
            control_message::Hello hello;
            hello.supportedVersions = {1};
            hello.clientName = "Client";
            hello.clientIdentifier = clientIdentifier;
            hello.clientNonce = std::vector<std::uint8_t>(32, 0x11);
            client.seal(hello, std::vector<std::uint8_t>{1, '{', '}'});
            client.openHelloAck(json);
        }
    } catch (const Error&) {
    }
    return 0;
}
