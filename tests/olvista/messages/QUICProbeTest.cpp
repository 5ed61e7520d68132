/*
 * Tests for the QUIC probe messages: results, offers, session bindings and the probe request. The
 * table-driven cases run each value through its own validate and through ControlMessage's wire
 * validation, and expect the same outcome from both. A session binding checks its rules when it is
 * constructed, and again when it is decoded alone or inside an offer. The result and offer rules
 * are not applied while decoding, so invalid values still survive a JSON round trip.
 */
#include <gtest/gtest.h>

#include "olvista/messages/ControlMessage.hpp"
#include "olvista/messages/QUICProbe.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

using namespace olvista::testing;
using ProbeCode = QUICProbeValidationError::Code;
using Outcome = QUICProbeResult::Outcome;
using Kind = ControlMessageKind;

// The dereference assumes the parse succeeds; the same UUID text appears literally in the JSON
// strings below.
const UUID identifier = *UUID::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
// "bc1_" and the canonical base64url text of 32 zero bytes.
const std::string clientIdentifier = "bc1_" + std::string(43, 'A');

// Both generations are nonzero, since the binding constructor refuses zero for either.
QUICProbeSessionBinding binding() {
    return QUICProbeSessionBinding(clientIdentifier, 3, 4);
}

QUICProbeResult result(Outcome outcome, std::int64_t streams, std::int64_t datagram, std::int64_t usable) {
    return {.identifier = identifier,
            .outcome = outcome,
            .reliableStreamCount = streams,
            .datagramByteCount = datagram,
            .usableDatagramByteCount = usable};
}

// The cases bound a success at two streams, with usable bytes from the datagram size up to 65,535.
// Outside success they bound the stream count at 0 to 2, the datagram size at 339 and the usable
// size at 0 to 65,535. Every invalid value maps to invalidResult.
TEST(QUICProbeResult, Validation) {
    struct Case {
        const char* name;
        QUICProbeResult value;
        bool valid;
    };
    const Case cases[] = {
        {"full success", result(Outcome::success, 2, 339, 339), true},
        {"success with the largest usable size", result(Outcome::success, 2, 339, 65535), true},
        {"success one usable byte short", result(Outcome::success, 2, 339, 338), false},
        {"success with one stream", result(Outcome::success, 1, 339, 1200), false},
        {"datagrams unavailable", result(Outcome::datagramUnavailable, 2, 0, 0), true},
        {"three streams", result(Outcome::connectionFailed, 3, 0, 0), false},
        {"negative count", result(Outcome::cancelled, -1, 0, 0), false},
        {"340 datagram bytes", result(Outcome::protocolViolation, 0, 340, 0), false},
        {"65,536 usable bytes", result(Outcome::deadlineExceeded, 0, 0, 65536), false},
        {"negative usable bytes", result(Outcome::invalidOffer, 0, 0, -5), false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const ExpectedError expected = testCase.valid ? ExpectedError(passes) : ProbeCode::invalidResult;
        expectError(expected, [&] { testCase.value.validate(); });
        expectError(expected, [&] {
            ControlMessage::make<Kind::quicProbeResult>(testCase.value).validateForWire(false);
        });
        // This round trip also covers the invalid cases, so decoding a result does not apply these
        // rules.
        EXPECT_EQ(decodeJson<QUICProbeResult>(encodeJson(testCase.value)), testCase.value);
    }
    // An outcome string outside the enumeration fails as dataCorrupted.
    expectError(DecodingError::Code::dataCorrupted, [] {
        decodeJson<QUICProbeResult>(std::string_view(
            R"({"identifier":"00112233-4455-6677-8899-AABBCCDDEEFF","outcome":"failed","reliableStreamCount":0,"datagramByteCount":0,"usableDatagramByteCount":0})"));
    });
}

TEST(QUICProbeOffer, Validation) {
    // The valid offer has port 1 and a 32-byte all-zero ticket; the cases change exactly one of
    // these.
    const QUICProbeOffer valid{.identifier = identifier,
                               .port = 1,
                               .ticket = std::vector<std::uint8_t>(32),
                               .sessionBinding = binding()};
    auto changed = [&](auto change) {
        auto offer = valid;
        change(offer);
        return offer;
    };
    struct Case {
        const char* name;
        QUICProbeOffer value;
        bool valid;
    };
    // The last case assigns listenerGeneration after construction, skipping the constructor's
    // check, so validate must refuse the zero again.
    const Case cases[] = {
        {"valid", valid, true},
        {"port 0", changed([](auto& o) { o.port = 0; }), false},
        {"31-byte ticket", changed([](auto& o) { o.ticket.pop_back(); }), false},
        {"33-byte ticket", changed([](auto& o) { o.ticket.push_back(0); }), false},
        {"binding changed after it was made",
         changed([](auto& o) { o.sessionBinding.listenerGeneration = 0; }), false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const ExpectedError expected = testCase.valid ? ExpectedError(passes) : ProbeCode::invalidOffer;
        expectError(expected, [&] { testCase.value.validate(); });
        expectError(expected, [&] {
            ControlMessage::make<Kind::quicProbeOffer>(testCase.value).validateForWire(false);
        });
    }
    // Port and ticket are not checked while decoding; the wire check catches them.
    auto text = encodeJson(changed([](auto& o) { o.port = 0; }));
    // Decoding keeps port 0 unchanged, and only a later validation refuses it.
    EXPECT_EQ(decodeJson<QUICProbeOffer>(text).port, 0);
}

TEST(QUICProbeSessionBinding, CannotBeMadeInvalid) {
    struct Case {
        const char* name;
        std::string clientIdentifier;
        std::uint64_t transportKeyGeneration;
        std::uint64_t listenerGeneration;
        bool valid;
    };
    // UINT64_MAX is accepted, so there is no upper bound on either generation. Any fault in the
    // identifier text or a zero generation gives invalidOffer.
    const Case cases[] = {
        {"valid", clientIdentifier, 1, UINT64_MAX, true},
        {"zero transport key generation", clientIdentifier, 0, 1, false},
        {"zero listener generation", clientIdentifier, 1, 0, false},
        {"host prefix", "bh1_" + std::string(43, 'A'), 1, 1, false},
        {"padded text", clientIdentifier + "=", 1, 1, false},
        {"empty", "", 1, 1, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const ExpectedError expected = testCase.valid ? ExpectedError(passes) : ProbeCode::invalidOffer;
        expectError(expected, [&] {
            QUICProbeSessionBinding(testCase.clientIdentifier, testCase.transportKeyGeneration,
                                    testCase.listenerGeneration);
        });
        // The JSON is built by hand so that invalid values reach the decoder without going through
        // the constructor.
        const std::string json =
            R"({"clientIdentifier":")" + testCase.clientIdentifier + R"(","transportKeyGeneration":)" +
            std::to_string(testCase.transportKeyGeneration) + R"(,"listenerGeneration":)" +
            std::to_string(testCase.listenerGeneration) + "}";
        expectError(expected, [&] { decodeJson<QUICProbeSessionBinding>(json); });
        // Inside an offer the binding's rule fails the whole decoding.
        const std::string offer =
            R"({"identifier":"00112233-4455-6677-8899-AABBCCDDEEFF","port":0,"ticket":"",)"
            R"("sessionBinding":)" +
            json + "}";
        expectError(expected, [&] { decodeJson<QUICProbeOffer>(offer); });
    }
}

TEST(QUICProbeRequest, JsonForm) {
    const auto message =
        ControlMessage::make<Kind::quicProbeRequest>({.identifier = identifier, .cancels = true});
    // The keys come out in sorted order, "cancels" before "identifier".
    EXPECT_EQ(encodeJson(message.payload<Kind::quicProbeRequest>()),
              R"({"cancels":true,"identifier":"00112233-4455-6677-8899-AABBCCDDEEFF"})");
    EXPECT_NO_THROW(message.validateForWire(false));
}

}  // namespace
}  // namespace olvista
