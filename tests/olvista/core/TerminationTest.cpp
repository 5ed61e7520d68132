#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "olvista/core/Termination.hpp"

namespace olvista {
namespace {

using Code = TerminationValidationError::Code;

std::optional<Code> failureOf(const Termination& termination) {
    try {
        termination.validate();
    } catch (const TerminationValidationError& error) {
        return error.code;
    }
    return std::nullopt;
}

std::string repeated(std::string_view piece, int count) {
    std::string text;
    for (int index = 0; index < count; ++index) {
        text += piece;
    }
    return text;
}

TEST(TerminationTest, Validation) {
    struct Case {
        const char* label;
        Termination termination;
        std::optional<Code> expected;
    };
    const auto normal = TerminationCode::normal;
    const auto retryAfterDelay = RetryDisposition::retryAfterDelay;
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
    for (const Case& testCase : cases) {
        EXPECT_EQ(failureOf(testCase.termination), testCase.expected) << testCase.label;
    }
}

TEST(TerminationTest, NamedValuesAndOpenCodes) {
    std::vector<std::uint16_t> codes;
    for (const TerminationCode code : TerminationCode::knownValues) {
        codes.push_back(code.rawValue);
    }
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(TerminationCode::livenessTimeout.rawValue, 7);
    EXPECT_EQ(TerminationCode::notPermitted.rawValue, 10);
    EXPECT_EQ(TerminationCode{4242}.rawValue, 4242);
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
    EXPECT_EQ(CloseIntent::knownValues[3], CloseIntent::endSessionWithoutHostLock);
    EXPECT_EQ(
        std::unordered_set<TerminationCode>({TerminationCode{7}, TerminationCode::livenessTimeout}).size(),
        1u);
}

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

}  // namespace
}  // namespace olvista
