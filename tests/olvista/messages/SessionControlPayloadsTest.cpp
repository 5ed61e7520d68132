/*
 * Tests the session control payloads: ping identifiers across the full unsigned 64-bit range,
 * close and close-acknowledgment checks, and the validation order and JSON form of an operation
 * rejection. The table-driven tests pair each value with an ExpectedError and pass it to
 * expectError, with SCOPED_TRACE naming the failing case. Some checks run on the record, some only
 * in validateForWire, and some also run while encoding or decoding, and the tests pin down which
 * path raises which error.
 */
#include <gtest/gtest.h>

#include "olvista/messages/ControlMessage.hpp"
#include "olvista/messages/SessionControlPayloads.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

using namespace olvista::testing;
using Kind = ControlMessageKind;
using control_message::OperationRejected;
using WireCode = ProtocolWireValidationError::Code;

TEST(Ping, LargestIdentifierRoundTrips) {
    // UINT64_MAX is written as the bare number 18446744073709551615, with no quoting or precision
    // loss, and decodes back to an equal message.
    const auto ping = ControlMessage::make<Kind::ping>({UINT64_MAX});
    const auto text = encodeJson(ping);
    EXPECT_EQ(text, R"({"data":{"identifier":18446744073709551615},"type":"ping"})");
    EXPECT_EQ(decodeJson<ControlMessage>(text), ping);
    // A negative value, a fraction, 2^64 (one past the maximum) and a quoted number are all
    // refused while decoding.
    for (const char* identifier : {"-1", "1.5", "18446744073709551616", "\"1\""}) {
        SCOPED_TRACE(identifier);
        const std::string bad = std::string(R"({"type":"ping","data":{"identifier":)") + identifier + "}}";
        EXPECT_THROW(decodeJson<ControlMessage>(bad), DecodingError);
    }
    // Unlike close, a ping with identifier 0 passes the wire check.
    EXPECT_NO_THROW(ControlMessage::make<Kind::ping>({0}).validateForWire(false));
    // The same identifier under a different kind compares unequal, so the kind takes part in
    // equality.
    EXPECT_NE(ControlMessage::make<Kind::ping>({3}), ControlMessage::make<Kind::pong>({3}));
}

TEST(Close, IdentifierRuleLivesInTheWireCheck) {
    const Termination normal{.code = TerminationCode::normal,
                             .retryDisposition = RetryDisposition::doNotRetry};
    // A retry-after-delay disposition with no delay set is the termination error used throughout
    // these tests.
    const Termination invalid{.code = TerminationCode::normal,
                              .retryDisposition = RetryDisposition::retryAfterDelay};
    struct Case {
        const char* name;
        ControlMessage message;
        ExpectedError expected;
    };
    // The second case shows the identifier check runs before the termination check. The third
    // shows that an intent of 9 is not rejected, so the termination error surfaces instead.
    const Case cases[] = {
        {"close", ControlMessage::make<Kind::close>({1, CloseIntent::suspend, normal}), passes},
        {"close with identifier 0 before its termination",
         ControlMessage::make<Kind::close>({0, CloseIntent::endSession, invalid}),
         ControlMessageValidationError::Code::invalidCloseIdentifier},
        {"close with an invalid termination", ControlMessage::make<Kind::close>({5, CloseIntent{9}, invalid}),
         TerminationValidationError::Code::retryDelayRequired},
        {"close acknowledgment", ControlMessage::make<Kind::closeAck>({1}), passes},
        {"close acknowledgment with identifier 0", ControlMessage::make<Kind::closeAck>({0}),
         ControlMessageValidationError::Code::invalidCloseIdentifier},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each message goes only through validateForWire, because the identifier rule lives there
        // and not in the record.
        expectError(testCase.expected, [&] { testCase.message.validateForWire(false); });
    }
    // The record itself has no rule: a close with identifier 0 decodes.
    const auto zero = decodeJson<ControlMessage>(std::string_view(
        R"({"type":"close","data":{"identifier":0,"intent":255,"termination":{"code":65535,"retryDisposition":7}}})"));
    // Intent 255, code 65535 and disposition 7 all decode as raw values with no enumerator check.
    EXPECT_EQ(zero.payload<Kind::close>().intent, CloseIntent{255});
    EXPECT_EQ(zero.payload<Kind::close>().termination.code, TerminationCode{65535});
    // But its termination checks itself on both ways.
    expectError(TerminationValidationError::Code::retryDelayRequired, [] {
        // Disposition 2 with no delay fails the termination check during decoding, where
        // disposition 7 above did not.
        decodeJson<ControlMessage>(std::string_view(
            R"({"type":"close","data":{"identifier":1,"intent":0,"termination":{"code":0,"retryDisposition":2}}})"));
    });
    expectError(TerminationValidationError::Code::retryDelayRequired, [&] {
        // Encoding runs the termination check as well and throws instead of writing text.
        encodeJson(ControlMessage::make<Kind::close>({1, CloseIntent::endSession, invalid}));
    });
    // An intent of 256 is refused as corrupt data while 255 decodes, so the intent is limited to 0
    // through 255.
    expectError(DecodingError::Code::dataCorrupted, [] {
        decodeJson<ControlMessage>(std::string_view(
            R"({"type":"close","data":{"identifier":1,"intent":256,"termination":{"code":0,"retryDisposition":0}}})"));
    });
}

// A request identifier that is empty is reported ahead of an empty operation. The diagnostic limit
// is 256 bytes and is reported as a termination error, not a wire error.
TEST(OperationRejected, ValidationInOrder) {
    struct Case {
        const char* name;
        OperationRejected value;
        ExpectedError expected;
    };
    const Case cases[] = {
        {"letters, digits, full stops, underscores and hyphens", {.operation = "drag.Transfer_2-a"}, passes},
        {"blank in the operation",
         {.operation = "drag transfer"},
         wire(WireCode::invalidOperationIdentifier)},
        {"non-ASCII letter", {.operation = "caf\xC3\xA9"}, wire(WireCode::invalidOperationIdentifier)},
        {"empty operation", {.operation = ""}, wire(WireCode::operationIdentifierEmpty)},
        {"65 letters", {.operation = std::string(65, 'a')}, wire(WireCode::operationIdentifierTooLong)},
        {"empty request identifier before the operation",
         {.requestIdentifier = "", .operation = ""},
         wire(WireCode::requestIdentifierEmpty)},
        {"request identifier of 129 bytes",
         {.requestIdentifier = std::string(129, 'r'), .operation = "x"},
         wire(WireCode::requestIdentifierTooLong)},
        {"diagnostic of 256 bytes", {.operation = "x", .diagnostic = std::string(256, 'd')}, passes},
        {"diagnostic of 257 bytes",
         {.operation = "x", .diagnostic = std::string(257, 'd')},
         TerminationValidationError::Code::diagnosticTooLong},
    };
    // Every case must give the same outcome on three paths: the record's own validate, encoding,
    // and the wire check of a wrapping control message.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        expectError(testCase.expected, [&] { testCase.value.validate(); });
        expectError(testCase.expected, [&] { encodeJson(testCase.value); });
        expectError(testCase.expected, [&] {
            ControlMessage::make<Kind::operationRejected>(testCase.value).validateForWire(false);
        });
    }
}

TEST(OperationRejected, JsonForm) {
    // Decoding needs the operation key, while a null diagnostic reads the same as an absent one.
    // When the other fields are left at their defaults, encoding writes only the operation.
    expectError(DecodingError::Code::keyNotFound,
                [] { decodeJson<OperationRejected>(std::string_view(R"({"diagnostic":"x"})")); });
    const auto decoded =
        decodeJson<OperationRejected>(std::string_view(R"({"operation":"lock","diagnostic":null})"));
    EXPECT_EQ(decoded, (OperationRejected{.operation = "lock"}));
    EXPECT_EQ(encodeJson(decoded), R"({"operation":"lock"})");
    // Decoding also validates, so an empty operation fails with the wire error and not a
    // DecodingError.
    expectError(wire(WireCode::operationIdentifierEmpty),
                [] { decodeJson<OperationRejected>(std::string_view(R"({"operation":""})")); });
}

}  // namespace
}  // namespace olvista
