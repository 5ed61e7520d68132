/*
 * Exercises Termination's validate() rules, the open numeric types TerminationCode,
 * RetryDisposition and CloseIntent, and their JSON coding through encodeJson and decodeJson. The
 * validation table goes through failureOf, which turns a thrown TerminationValidationError into
 * its code, so each row compares one optional value. The JSON tests check several behaviours.
 * Encoding writes members in sorted order and leaves out absent optionals. Decoding accepts nulls,
 * any member order and unknown members. Malformed input raises DecodingError with a code and a
 * coding path. Validation runs on both encode and decode.
 */
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/Termination.hpp"

namespace olvista {
namespace {

using Code = TerminationValidationError::Code;

// Returns the code carried by the TerminationValidationError that validate() throws, or nullopt
// when validate() returns normally; an exception of any other type propagates and fails the test.
std::optional<Code> failureOf(const Termination& termination) {
    try {
        termination.validate();
    } catch (const TerminationValidationError& error) {
        return error.code;
    }
    return std::nullopt;
}

// Concatenates piece count times, and a count of zero or less gives an empty string. It builds a
// diagnostic whose byte length differs from its character count: 129 copies of a two-byte sequence
// make 258 bytes.
std::string repeated(std::string_view piece, int count) {
    std::string text;
    for (int index = 0; index < count; ++index) {
        text += piece;
    }
    return text;
}

// Each row builds a Termination from a code, a retry disposition, an optional retry delay and an
// optional diagnostic, and gives the expected validation code or nullopt for success. The rows pin
// these limits: a diagnostic of at most 256 bytes, counted in bytes, so 129 two-byte characters
// fail at 258; a delay of at most 300000; a delay required for retryAfterDelay and refused for
// doNotRetry, retry and rePair; unknown dispositions accepting a delay or none, up to the same
// cap.
TEST(TerminationTest, Validation) {
    struct Case {
        const char* label;
        Termination termination;
        std::optional<Code> expected;
    };
    const auto normal = TerminationCode::normal;
    const auto retryAfterDelay = RetryDisposition::retryAfterDelay;
    // Where two rules fail at once, the rows fix which one is reported. An over-long delay wins
    // over a delay that is not allowed at all. An over-long diagnostic wins over an over-long
    // delay.
    const Case cases[] = {
        {"plain", {normal, RetryDisposition::doNotRetry, std::nullopt, std::nullopt}, std::nullopt},
        {"256 ASCII bytes",
         {normal, RetryDisposition::retry, std::nullopt, std::string(256, 'd')},
         std::nullopt},
        {"257 ASCII bytes",
         {normal, RetryDisposition::retry, std::nullopt, std::string(257, 'd')},
         Code::diagnosticTooLong},
        {"129 two-byte characters (258 bytes)",
         {normal, RetryDisposition::retry, std::nullopt, repeated("\xC3\xA9", 129)},
         Code::diagnosticTooLong},
        {"delay 300000", {normal, retryAfterDelay, 300'000u, std::nullopt}, std::nullopt},
        {"delay 300001", {normal, retryAfterDelay, 300'001u, std::nullopt}, Code::retryDelayTooLong},
        {"too long before not allowed",
         {normal, RetryDisposition::doNotRetry, 300'001u, std::nullopt},
         Code::retryDelayTooLong},
        {"diagnostic before delay",
         {normal, retryAfterDelay, 300'001u, std::string(300, 'd')},
         Code::diagnosticTooLong},
        {"delayed retry without delay",
         {normal, retryAfterDelay, std::nullopt, std::nullopt},
         Code::retryDelayRequired},
        {"retry with delay 0",
         {normal, RetryDisposition::retry, 0u, std::nullopt},
         Code::retryDelayNotAllowed},
        {"do not retry with delay",
         {normal, RetryDisposition::doNotRetry, 5u, std::nullopt},
         Code::retryDelayNotAllowed},
        {"re-pair with delay",
         {normal, RetryDisposition::rePair, 5u, std::nullopt},
         Code::retryDelayNotAllowed},
        {"newer disposition without delay",
         {normal, RetryDisposition{7}, std::nullopt, std::nullopt},
         std::nullopt},
        {"newer disposition with delay", {normal, RetryDisposition{7}, 1'000u, std::nullopt}, std::nullopt},
        {"newer disposition, delay too long",
         {normal, RetryDisposition{255}, 300'001u, std::nullopt},
         Code::retryDelayTooLong},
        {"newer code",
         {TerminationCode{4242}, RetryDisposition::doNotRetry, std::nullopt, std::nullopt},
         std::nullopt},
        {"largest code",
         {TerminationCode{65535}, RetryDisposition::doNotRetry, std::nullopt, ""},
         std::nullopt},
    };
    // The streamed label names the failing row, because every row reports from this same
    // assertion.
    for (const Case& testCase : cases) {
        EXPECT_EQ(failureOf(testCase.termination), testCase.expected) << testCase.label;
    }
}

// Pins the wire numbers of the named values. TerminationCode's known values run 0 through 10 in
// order, and RetryDisposition has four named values. Any raw number, such as 4242, still makes a
// valid TerminationCode.
TEST(TerminationTest, NamedValuesAndOpenCodes) {
    std::vector<std::uint16_t> codes;
    for (const TerminationCode code : TerminationCode::knownValues) {
        codes.push_back(code.rawValue);
    }
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(TerminationCode::livenessTimeout.rawValue, 7);
    EXPECT_EQ(TerminationCode::notPermitted.rawValue, 10);
    EXPECT_EQ(TerminationCode{4242}.rawValue, 4242);
    // A code built from a raw number equals the named constant with that number, so named and raw
    // values are the same kind of value.
    EXPECT_EQ(TerminationCode{1}, TerminationCode::suspended);

    for (const auto& [value, raw] : {std::pair{RetryDisposition::doNotRetry, 0},
                                     {RetryDisposition::retry, 1},
                                     {RetryDisposition::retryAfterDelay, 2},
                                     {RetryDisposition::rePair, 3}}) {
        EXPECT_EQ(value.rawValue, raw);
    }
    EXPECT_EQ(RetryDisposition::knownValues.size(), 4u);
    for (const auto& [value, raw] : {std::pair{CloseIntent::endSession, 0},
                                     {CloseIntent::returnToHostList, 1},
                                     {CloseIntent::suspend, 2},
                                     {CloseIntent::endSessionWithoutHostLock, 3}}) {
        EXPECT_EQ(value.rawValue, raw);
    }
    // knownValues lists CloseIntent's named values in raw order, so index 3 is the value whose raw
    // number is 3.
    EXPECT_EQ(CloseIntent::knownValues[3], CloseIntent::endSessionWithoutHostLock);
    // Two spellings of raw 7 collapse to one set element, so hashing and equality for
    // TerminationCode agree and both depend only on the raw value.
    EXPECT_EQ(
        std::unordered_set<TerminationCode>({TerminationCode{7}, TerminationCode::livenessTimeout}).size(),
        1u);
}

// Changing any one of the code, the disposition, the delay value, the delay's presence or the
// diagnostic must break equality. The last two checks show that an absent diagnostic and an empty
// one are different values.
TEST(TerminationTest, EqualityComparesAllFourFields) {
    const Termination base{TerminationCode::hostBusy, RetryDisposition::retryAfterDelay, 10u, "busy"};
    EXPECT_EQ(base, (Termination{TerminationCode::hostBusy, RetryDisposition::retryAfterDelay, 10u, "busy"}));
    EXPECT_NE(base,
              (Termination{TerminationCode::internalError, RetryDisposition::retryAfterDelay, 10u, "busy"}));
    EXPECT_NE(base, (Termination{TerminationCode::hostBusy, RetryDisposition{9}, 10u, "busy"}));
    EXPECT_NE(base, (Termination{TerminationCode::hostBusy, RetryDisposition::retryAfterDelay, 11u, "busy"}));
    EXPECT_NE(base, (Termination{TerminationCode::hostBusy, RetryDisposition::retryAfterDelay, std::nullopt,
                                 "busy"}));
    EXPECT_NE(base,
              (Termination{TerminationCode::hostBusy, RetryDisposition::retryAfterDelay, 10u, std::nullopt}));
    EXPECT_NE(base, (Termination{TerminationCode::hostBusy, RetryDisposition::retryAfterDelay, 10u, ""}));
}

// Each row must encode to exactly the given text and decode back to an equal Termination. The
// expected text shows keys in sorted order, absent optionals omitted rather than written as null,
// and an empty diagnostic and a zero delay kept. It also shows non-ASCII diagnostic bytes written
// as they are. Raw numbers outside the named values, up to 65535 for the code and 255 for the
// disposition, pass through unchanged.
TEST(TerminationTest, JsonRoundTripKeepsCodesANewerPeerSends) {
    struct Case {
        const char* label;
        Termination termination;
        const char* json;
    };
    const std::vector<Case> cases{
        {"plain",
         Termination{TerminationCode::normal, RetryDisposition::doNotRetry, std::nullopt, std::nullopt},
         R"({"code":0,"retryDisposition":0})"},
        {"all fields, members sorted",
         Termination{TerminationCode::hostBusy, RetryDisposition::retryAfterDelay, 300'000u, "busy \xC3\xA9"},
         R"({"code":8,"diagnostic":"busy )"
         "\xC3\xA9"
         R"(","retryDelayMilliseconds":300000,"retryDisposition":2})"},
        {"newer code",
         Termination{TerminationCode{4242}, RetryDisposition::rePair, std::nullopt, std::nullopt},
         R"({"code":4242,"retryDisposition":3})"},
        {"largest code and newer disposition with delay",
         Termination{TerminationCode{65535}, RetryDisposition{255}, 0u, std::string()},
         R"({"code":65535,"diagnostic":"","retryDelayMilliseconds":0,"retryDisposition":255})"},
    };
    // Checking both directions on one row keeps writer and reader in step: a change to member
    // names or order fails the encode check even if decoding still accepts the text.
    for (const Case& testCase : cases) {
        EXPECT_EQ(encodeJson(testCase.termination), testCase.json) << testCase.label;
        EXPECT_EQ(decodeJson<Termination>(testCase.json), testCase.termination) << testCase.label;
    }
}

// Explicit nulls for the optional members read the same as leaving them out, member order does not
// matter, and an unknown member with nested content is skipped.
TEST(TerminationTest, JsonReadingAcceptsNullsOrderAndUnknownMembers) {
    const Termination expected{TerminationCode::livenessTimeout, RetryDisposition::retry, std::nullopt,
                               std::nullopt};
    for (const char* json : {
             R"({"code":7,"retryDisposition":1,"retryDelayMilliseconds":null,"diagnostic":null})",
             R"({"retryDisposition":1,"code":7})",
             R"({"code":7,"retryDisposition":1,"future":{"x":[1,2]}})",
         }) {
        EXPECT_EQ(decodeJson<Termination>(json), expected) << json;
    }
}

// Each malformed input must throw DecodingError with the given code and a codingPath naming the
// offending member, or empty for the root. A missing member is keyNotFound and a null required
// member is valueNotFound. Out-of-range numbers are dataCorrupted: a code above 65535 or below 0,
// a disposition above 255, a delay of 2^32. Wrong JSON types, such as a string, an object or an
// array at the root, are typeMismatch. With both required members absent, code is the one
// reported.
TEST(TerminationTest, JsonDecodingFailures) {
    using DecodingCode = DecodingError::Code;
    struct Case {
        const char* json;
        DecodingCode code;
        std::string path;
    };
    const Case cases[] = {
        {R"({"retryDisposition":0})", DecodingCode::keyNotFound, "code"},
        {R"({})", DecodingCode::keyNotFound, "code"},
        {R"({"code":0})", DecodingCode::keyNotFound, "retryDisposition"},
        {R"({"code":null,"retryDisposition":0})", DecodingCode::valueNotFound, "code"},
        {R"({"code":65536,"retryDisposition":0})", DecodingCode::dataCorrupted, "code"},
        {R"({"code":-1,"retryDisposition":0})", DecodingCode::dataCorrupted, "code"},
        {R"({"code":"7","retryDisposition":0})", DecodingCode::typeMismatch, "code"},
        {R"({"code":{"rawValue":7},"retryDisposition":0})", DecodingCode::typeMismatch, "code"},
        {R"({"code":0,"retryDisposition":256})", DecodingCode::dataCorrupted, "retryDisposition"},
        {R"({"code":0,"retryDisposition":2,"retryDelayMilliseconds":4294967296})",
         DecodingCode::dataCorrupted, "retryDelayMilliseconds"},
        {R"({"code":0,"retryDisposition":0,"diagnostic":5})", DecodingCode::typeMismatch, "diagnostic"},
        {R"([0,0])", DecodingCode::typeMismatch, ""},
    };
    for (const Case& testCase : cases) {
        // Reaching ADD_FAILURE means the input decoded; an exception of a type other than
        // DecodingError is not caught here and fails the test on its own.
        try {
            decodeJson<Termination>(testCase.json);
            ADD_FAILURE() << "decoded " << testCase.json;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.code, testCase.code) << testCase.json;
            EXPECT_EQ(error.codingPath, testCase.path) << testCase.json;
        }
    }
}

// Decoding runs validation after reading, so well-formed JSON that breaks a Termination rule
// throws TerminationValidationError rather than DecodingError. Encoding also validates, so an
// invalid value throws before any text is produced.
TEST(TerminationTest, JsonCodingValidatesBothWays) {
    struct Case {
        const char* json;
        TerminationValidationError::Code code;
    };
    const Case cases[] = {
        {R"({"code":0,"retryDisposition":2})", Code::retryDelayRequired},
        {R"({"code":0,"retryDisposition":1,"retryDelayMilliseconds":0})", Code::retryDelayNotAllowed},
        {R"({"code":0,"retryDisposition":2,"retryDelayMilliseconds":300001})", Code::retryDelayTooLong},
    };
    for (const Case& testCase : cases) {
        try {
            decodeJson<Termination>(testCase.json);
            ADD_FAILURE() << "decoded " << testCase.json;
        } catch (const TerminationValidationError& error) {
            EXPECT_EQ(error.code, testCase.code) << testCase.json;
        }
    }

    // written stays nullopt only if encodeJson throws; if it returned text, the final check fails
    // even though no exception was seen.
    const Termination missingDelay{TerminationCode::normal, RetryDisposition::retryAfterDelay, std::nullopt,
                                   std::nullopt};
    std::optional<std::string> written;
    try {
        written = encodeJson(missingDelay);
    } catch (const TerminationValidationError& error) {
        EXPECT_EQ(error.code, Code::retryDelayRequired);
    }
    EXPECT_EQ(written, std::nullopt);
}

// Open code types encode as a bare JSON number rather than an object and decode from one.
// CloseIntent reads 255 but refuses 256, and TerminationCode refuses a fractional number.
TEST(TerminationTest, OpenCodesAreBareNumbers) {
    EXPECT_EQ(encodeJson(CloseIntent{200}), "200");
    EXPECT_EQ(decodeJson<CloseIntent>("3"), CloseIntent::endSessionWithoutHostLock);
    EXPECT_EQ(decodeJson<CloseIntent>("255"), CloseIntent{255});
    EXPECT_THROW(decodeJson<CloseIntent>("256"), DecodingError);
    EXPECT_EQ(decodeJson<TerminationCode>("65535"), TerminationCode{65535});
    EXPECT_THROW(decodeJson<TerminationCode>("7.5"), DecodingError);
}

}  // namespace
}  // namespace olvista
