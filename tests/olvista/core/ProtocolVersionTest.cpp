/*
 * Tests the known-version set, its JSON form, negotiation and the helpers that handle raw `uint16`
 * version offers. Those helpers validate, sort, select from, format and parse version lists as
 * discovery text. Most tests are case tables whose expected result is an optional error.
 * `failureOf` turns a thrown `ProtocolNegotiationError` into that value, so the exact error code
 * and payload are compared. Several cases are built so that two rules are broken at once, fixing
 * which check runs first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/ProtocolVersion.hpp"

namespace olvista {
namespace {

using Code = ProtocolNegotiationError::Code;
using Offer = std::vector<std::uint16_t>;

// Only `ProtocolNegotiationError` is caught; any other exception escapes the lambda and fails the
// test outright instead of comparing as "no error".
std::optional<ProtocolNegotiationError> failureOf(const std::function<void()>& check) {
    try {
        check();
    } catch (const ProtocolNegotiationError& error) {
        return error;
    }
    return std::nullopt;
}

// Builds `count` down to 1, for example 3 gives {3, 2, 1}, and 0 gives an empty offer. The loop
// ends because decrementing 1 gives 0, which fails the `>= 1` test.
Offer descending(std::uint16_t count) {
    Offer offer;
    for (std::uint16_t version = count; version >= 1; --version) {
        offer.push_back(version);
    }
    return offer;
}

// Only 1 maps to a known version. Hashing `v1` and `current` into one `unordered_set` leaves one
// element, so they are the same value with a `std::hash` specialisation.
TEST(ProtocolVersionTest, KnownVersions) {
    EXPECT_EQ(ProtocolVersion::fromRawValue(1), ProtocolVersion::v1);
    EXPECT_EQ(ProtocolVersion::fromRawValue(0), std::nullopt);
    EXPECT_EQ(ProtocolVersion::fromRawValue(2), std::nullopt);
    EXPECT_EQ(ProtocolVersion::current, ProtocolVersion::v1);
    EXPECT_EQ(ProtocolVersion::v1.rawValue(), 1);
    ASSERT_EQ(ProtocolVersion::allCases().size(), 1u);
    EXPECT_EQ(ProtocolVersion::allCases()[0], ProtocolVersion::v1);
    EXPECT_EQ(std::unordered_set<ProtocolVersion>({ProtocolVersion::v1, ProtocolVersion::current}).size(),
              1u);
}

// JSON is the bare number. A quoted number, a fraction, an unknown version and 65536, which does
// not fit 16 bits, are all rejected with `DecodingError`.
TEST(ProtocolVersionTest, JsonIsTheRawValue) {
    EXPECT_EQ(encodeJson(ProtocolVersion::v1), "1");
    EXPECT_EQ(decodeJson<ProtocolVersion>("1"), ProtocolVersion::v1);
    for (const char* json : {"2", "0", "65536", "\"1\"", "1.5"}) {
        EXPECT_THROW(decodeJson<ProtocolVersion>(json), DecodingError) << json;
    }
}

// The result is `v1` only when both lists contain it; an empty list on either side yields no
// version.
TEST(ProtocolVersionTest, NegotiateNeedsV1OnBothSides) {
    const std::vector<ProtocolVersion> withV1{ProtocolVersion::v1};
    const std::vector<ProtocolVersion> none;
    EXPECT_EQ(ProtocolVersion::negotiate(withV1, withV1), ProtocolVersion::v1);
    EXPECT_EQ(ProtocolVersion::negotiate(withV1, none), std::nullopt);
    EXPECT_EQ(ProtocolVersion::negotiate(none, withV1), std::nullopt);
    EXPECT_EQ(ProtocolVersion::negotiate(none, none), std::nullopt);
}

// The cases fix the order of checks: empty, then more than 16 entries, then duplicates, then
// strictly descending order. Numbers are not checked against known versions here, so 0, 7 and
// 65535 pass.
TEST(ProtocolVersionTest, ValidateOffers) {
    struct Case {
        const char* label;
        Offer offer;
        std::optional<ProtocolNegotiationError> expected;
    };
    // Seventeen copies of version 1, so the list is both too long and full of duplicates; the
    // count check must win.
    Offer seventeenWithDuplicates(17, 1);
    const Case cases[] = {
        {"single", {1}, std::nullopt},
        {"unknown numbers are fine", {65535, 7, 0}, std::nullopt},
        {"16 entries", descending(16), std::nullopt},
        {"empty", {}, ProtocolNegotiationError(Code::emptyVersionOffer)},
        {"17 entries", descending(17), ProtocolNegotiationError(Code::tooManyVersions)},
        {"17 duplicates: count first", seventeenWithDuplicates,
         ProtocolNegotiationError(Code::tooManyVersions)},
        {"same twice", {1, 1}, ProtocolNegotiationError::duplicateVersion(1)},
        {"ascending", {1, 2}, ProtocolNegotiationError(Code::noncanonicalVersionOrder)},
        {"duplicate before order", {3, 2, 3}, ProtocolNegotiationError::duplicateVersion(3)},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(failureOf([&] { ProtocolVersionOffer::validate(testCase.offer); }), testCase.expected)
            << testCase.label;
    }
}

// Sorting keeps duplicates, so {1, 3, 2, 3} becomes {3, 3, 2, 1}, which `validate` would still
// reject.
TEST(ProtocolVersionTest, CanonicalizedSortsDescendingAndKeepsDuplicates) {
    EXPECT_EQ(ProtocolVersionOffer::canonicalized(Offer{1, 3, 2, 3}), (Offer{3, 3, 2, 1}));
    EXPECT_EQ(ProtocolVersionOffer::canonicalized(Offer{}), Offer{});
}

// The offer must already be in descending order, or the call throws. It returns the first offered
// version that is in `supported`: for {7, 1} that is `v1`. When nothing matches, or `supported` is
// empty, it returns no version.
TEST(ProtocolVersionTest, SelectHighestKnown) {
    const std::vector<ProtocolVersion> v1{ProtocolVersion::v1};
    EXPECT_EQ(ProtocolVersionOffer::selectHighestKnown(Offer{7, 1}, v1), ProtocolVersion::v1);
    EXPECT_EQ(ProtocolVersionOffer::selectHighestKnown(Offer{7}, v1), std::nullopt);
    EXPECT_EQ(ProtocolVersionOffer::selectHighestKnown(Offer{1}, {}), std::nullopt);
    EXPECT_EQ(failureOf([&] {
                  ProtocolVersionOffer::selectHighestKnown(Offer{1, 7}, v1);
              }),
              ProtocolNegotiationError(Code::noncanonicalVersionOrder));
}

// Checks run in order: the offer itself is validated, then the selection must appear in the offer,
// then it must be a known version this side supports. Hence the empty offer with selection 5
// reports the empty offer, and version 1 with an empty supported list counts as unknown.
TEST(ProtocolVersionTest, ValidateSelection) {
    struct Case {
        const char* label;
        std::uint16_t selected;
        Offer offered;
        std::vector<ProtocolVersion> supported;
        std::optional<ProtocolNegotiationError> expected;
    };
    const std::vector<ProtocolVersion> v1{ProtocolVersion::v1};
    const Case cases[] = {
        {"highest known", 1, {2, 1}, v1, std::nullopt},
        {"not offered", 2, {1}, v1, ProtocolNegotiationError::selectedVersionNotOffered(2)},
        {"offered but unknown", 2, {2, 1}, v1, ProtocolNegotiationError::selectedVersionUnknown(2)},
        {"known but not supported here", 1, {2, 1}, {}, ProtocolNegotiationError::selectedVersionUnknown(1)},
        {"invalid offer first", 5, {}, v1, ProtocolNegotiationError(Code::emptyVersionOffer)},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(failureOf([&] {
                      ProtocolVersionOffer::validateSelection(testCase.selected, testCase.offered,
                                                              testCase.supported);
                  }),
                  testCase.expected)
            << testCase.label;
    }
}

// Decimal numbers joined by commas with no spaces, in the offer's own order; an ascending offer is
// refused rather than re-sorted.
TEST(ProtocolVersionTest, DiscoveryValue) {
    EXPECT_EQ(ProtocolVersionOffer::discoveryValue(Offer{2, 1}), "2,1");
    EXPECT_EQ(ProtocolVersionOffer::discoveryValue(Offer{65535, 0}), "65535,0");
    EXPECT_EQ(failureOf([] {
                  ProtocolVersionOffer::discoveryValue(Offer{1, 2});
              }),
              ProtocolNegotiationError(Code::noncanonicalVersionOrder));
}

// Parsing accepts only the exact text `discoveryValue` would produce. Signs, blanks, leading
// zeros, empty pieces, values above 65535 and letters all report a noncanonical order error rather
// than a separate syntax error.
TEST(ProtocolVersionTest, ParseDiscoveryValue) {
    struct Case {
        const char* label;
        std::string text;
        std::optional<Offer> offer;
        std::optional<ProtocolNegotiationError> expected;
    };
    // Builds "17,16,...,1" without a trailing comma; cutting through the first comma then leaves
    // "16,...,1" for the sixteen-entry case.
    std::string seventeen;
    for (int version = 17; version >= 1; --version) {
        seventeen += std::to_string(version) + (version > 1 ? "," : "");
    }
    std::string sixteen = seventeen.substr(seventeen.find(',') + 1);
    const auto noncanonical = ProtocolNegotiationError(Code::noncanonicalVersionOrder);
    // Sixteen commas split into seventeen empty pieces, and the result is `tooManyVersions`, so
    // the piece count is checked before any piece is parsed.
    const Case cases[] = {
        {"one", "1", Offer{1}, std::nullopt},
        {"two", "2,1", Offer{2, 1}, std::nullopt},
        {"largest and zero", "65535,0", Offer{65535, 0}, std::nullopt},
        {"sixteen", sixteen, descending(16), std::nullopt},
        {"empty", "", std::nullopt, ProtocolNegotiationError(Code::emptyVersionOffer)},
        {"seventeen", seventeen, std::nullopt, ProtocolNegotiationError(Code::tooManyVersions)},
        {"seventeen empty pieces", std::string(16, ','), std::nullopt,
         ProtocolNegotiationError(Code::tooManyVersions)},
        {"leading zero", "01", std::nullopt, noncanonical},
        {"plus", "+1", std::nullopt, noncanonical},
        {"minus", "-1", std::nullopt, noncanonical},
        {"blank", " 1", std::nullopt, noncanonical},
        {"trailing blank", "1 ", std::nullopt, noncanonical},
        {"65536", "65536", std::nullopt, noncanonical},
        {"huge", "99999999999999999999", std::nullopt, noncanonical},
        {"trailing comma", "1,", std::nullopt, noncanonical},
        {"leading comma", ",1", std::nullopt, noncanonical},
        {"two commas", "2,,1", std::nullopt, noncanonical},
        {"letters", "v1", std::nullopt, noncanonical},
        {"ascending", "1,2", std::nullopt, noncanonical},
        {"duplicate", "1,1", std::nullopt, ProtocolNegotiationError::duplicateVersion(1)},
    };
    // `parsed` stays empty when the call throws, so failing cases also check that no partial offer
    // leaks out.
    for (const Case& testCase : cases) {
        std::optional<Offer> parsed;
        EXPECT_EQ(failureOf([&] { parsed = ProtocolVersionOffer::parseDiscoveryValue(testCase.text); }),
                  testCase.expected)
            << testCase.label;
        EXPECT_EQ(parsed, testCase.offer) << testCase.label;
    }
}

// Every valid canonical offer, including the extremes 65535 and 0, must come back unchanged after
// formatting and parsing.
TEST(ProtocolVersionTest, DiscoveryValueRoundTrips) {
    for (const Offer& offer : {Offer{1}, Offer{9, 5, 1}, descending(16), Offer{65535, 1000, 10, 0}}) {
        EXPECT_EQ(ProtocolVersionOffer::parseDiscoveryValue(ProtocolVersionOffer::discoveryValue(offer)),
                  offer);
    }
}

// Errors are equal only when both the case and its version payload match. `what()` puts the
// payload into the message text.
TEST(ProtocolVersionTest, ErrorsCompareCaseAndPayload) {
    EXPECT_EQ(ProtocolNegotiationError::duplicateVersion(1), ProtocolNegotiationError::duplicateVersion(1));
    EXPECT_FALSE(ProtocolNegotiationError::duplicateVersion(1) ==
                 ProtocolNegotiationError::duplicateVersion(2));
    EXPECT_FALSE(ProtocolNegotiationError::selectedVersionUnknown(1) ==
                 ProtocolNegotiationError::selectedVersionNotOffered(1));
    EXPECT_STREQ(ProtocolNegotiationError::duplicateVersion(3).what(), "duplicate version 3");
}

}  // namespace
}  // namespace olvista
