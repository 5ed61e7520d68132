// The host's admission of a request as a client sends it: a genuine client's request with bytes
// changed as the input says (or not at all), read the way the host reads it, admitted against the
// host's paired clients and answered with a grant or a refusal. Only admission errors may refuse
// it; whatever is admitted names one of the paired clients.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/FuzzInput.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/quic-session/QUICDirectAdmissionClientExchange.hpp"
#include "olvista/quic-session/QUICDirectAdmissionError.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHostExchange.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

using namespace olvista;
using namespace quictest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::FuzzInput input(data, size);
    const auto exporter = filled(0x55);
    const auto kind = input.flag() ? QUICDirectAdmissionKind::identity : QUICDirectAdmissionKind::session;
    const QUICSessionPolicy policy =
        kind == QUICDirectAdmissionKind::identity ? QUICSessionPolicy{} : QUICSessionPolicy{true, true};
    const QUICDirectAdmissionClientExchange client(
        kind, uuid("0F0E0D0C-0B0A-0908-0706-050403020100"), clientIdentifier(), secret(0x44),
        hostIdentifier(), hostPublicKey(), QUICEndpointRole::lockedAccess, filled(0x11), policy, exporter);
    auto bytes = client.request().encoded();
    // Changes: (position, xor) pairs, then bytes appended or the record cut short.
    for (auto count = input.u8() % 8; count > 0; --count) {
        const auto position = input.u16() % bytes.size();
        bytes[position] ^= input.u8();
    }
    if (input.flag()) {
        bytes.resize(input.u16() % (bytes.size() + 1));
    }
    const auto extra = input.rest();
    bytes.insert(bytes.end(), extra.begin(), extra.end());

    QUICDirectAdmissionHostExchange::Credentials credentials;
    credentials.emplace(clientIdentifier(), secret(0x44));
    credentials.emplace(otherClientIdentifier(), secret(0x45));
    const auto signer = [](std::span<const std::uint8_t> payload) { return hostKey().sign(payload); };
    try {
        if (bytes.size() < QUICDirectAdmissionHeader::byteCount) {
            return 0;
        }
        const std::span<const std::uint8_t> record(bytes);
        const auto header =
            QUICDirectAdmissionHeader::decode(record.first(QUICDirectAdmissionHeader::byteCount));
        const auto request =
            QUICDirectAdmissionRequest::decode(header, record.subspan(QUICDirectAdmissionHeader::byteCount));
        const QUICDirectAdmissionHostExchange host(request, hostIdentifier(), QUICEndpointRole::lockedAccess,
                                                   exporter, credentials);
        if (!credentials.contains(host.clientIdentifier())) {
            std::abort();
        }
        if (request.kind() == QUICDirectAdmissionKind::session) {
            host.grant(QUICDirectAdmissionGrant(uuid("A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF"), 3,
                                                transportKeyDigest(), 4, QUICEndpointRole::lockedAccess,
                                                request.policy(), filled(0x66)),
                       signer);
        }
        host.refusal(
            Termination{TerminationCode::hostBusy, RetryDisposition::retryAfterDelay, 300'000, "busy"},
            signer);
    } catch (const QUICDirectAdmissionError&) {
    }
    return 0;
}
