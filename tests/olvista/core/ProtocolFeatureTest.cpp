/*
 * Tests ProtocolFeature, the feature-negotiation rules. These cover the fixed canonical list of
 * known identifiers and offer validation (identifier count, total bytes, identifier syntax,
 * duplicates, canonical order). They also cover choosing features common to two lists, validating
 * a selection against offer, known list and dependencies, and dropping features whose
 * QUIC-transport dependency is missing. Failures are ProtocolNegotiationError values compared
 * whole. Each case therefore pins both the error code and which check fires first when an input
 * breaks several rules.
 */
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolNegotiationError.hpp"

namespace olvista {
namespace {

using Code = ProtocolNegotiationError::Code;
using List = std::vector<std::string>;

// Returns the negotiation error that check throws, or nullopt if it returns; other exception types
// are not caught here.
std::optional<ProtocolNegotiationError> failureOf(const std::function<void()>& check) {
    try {
        check();
    } catch (const ProtocolNegotiationError& error) {
        return error;
    }
    return std::nullopt;
}

// `count` distinct, well-formed identifiers of `length` bytes, in canonical order.
List canonicalIdentifiers(std::size_t count, std::size_t length) {
    List identifiers;
    for (std::size_t index = 0; index < count; ++index) {
        // The first two bytes spell the index in base 26 and the rest is 'x', so names stay
        // distinct and ascending; e.g. index 27 gives "bb" followed by x's. This needs length ≥ 2
        // and count ≤ 676.
        std::string identifier(length, 'x');
        identifier[0] = static_cast<char>('a' + index / 26);
        identifier[1] = static_cast<char>('a' + index % 26);
        identifiers.push_back(identifier);
    }
    return identifiers;
}

TEST(ProtocolFeatureTest, AllIsTheKnownListInCanonicalOrder) {
    const List expected{
        "appearance-change-failures",
        "appearance-sync",
        "client-app-switcher",
        "clipboard-transfer",
        "compact-control-encoding",
        "drag-and-drop",
        "drag-transfer-resume",
        "focus-context",
        "focused-input-context",
        "focused-window-moving",
        "focused-window-resizing",
        "hdr-video",
        "host-app-switcher-transition",
        "host-appearance",
        "host-display-hiding",
        "pulled-window-visibility",
        "pulled-windows",
        "quic-audio-datagrams",
        "quic-direct-admission",
        "quic-priority-control",
        "quic-probe",
        "quic-video-datagrams",
        "screenshot-capture",
        "scroll-state",
        "shared-clipboard",
        "system-audio-playback-availability",
        "system-audio-playback-latency",
        "system-audio-routing",
        "transient-cursor-interactions",
        "video-chunks",
    };
    // all() must return the same list object on every call.
    const List& all = ProtocolFeature::all();
    EXPECT_EQ(all, expected);
    EXPECT_EQ(&all, &ProtocolFeature::all());
    // Thirty identifiers totalling 584 bytes, the longest 34, sit well inside the 64-identifier
    // and 2,048-byte offer limits checked below.
    const std::size_t totalBytes =
        std::accumulate(all.begin(), all.end(), std::size_t{0},
                        [](std::size_t sum, const std::string& feature) { return sum + feature.size(); });
    EXPECT_EQ(totalBytes, 584u);
    EXPECT_EQ(std::max_element(all.begin(), all.end(),
                               [](const std::string& a, const std::string& b) { return a.size() < b.size(); })
                  ->size(),
              34u);
    // The built-in list must itself be a valid offer.
    EXPECT_EQ(failureOf([&] { ProtocolFeature::validateOffer(all); }), std::nullopt);
}

TEST(ProtocolFeatureTest, ValidateOffer) {
    struct Case {
        const char* label;
        List features;
        std::optional<ProtocolNegotiationError> expected;
    };
    // Sixty-five empty strings: the count limit must fire before any identifier is read, or the
    // empty-identifier error would win.
    List sixtyFiveEmpty(65, "");
    // Identifiers must be 1 to 64 bytes of lowercase ASCII letters, digits and single inner
    // hyphens, starting with a letter. Offers allow at most 64 identifiers and 2,048 bytes. For
    // example, 64 × 33 = 2,112 bytes is rejected while 64 × 32 = 2,048 passes. Length is checked
    // before characters, and duplicates are reported before order.
    const Case cases[] = {
        {"empty offer", {}, std::nullopt},
        {"unknown but well formed", {"zz-top"}, std::nullopt},
        {"one letter", {"a"}, std::nullopt},
        {"letter hyphen letter", {"a-b"}, std::nullopt},
        {"letter digit", {"a1"}, std::nullopt},
        {"64 bytes", {std::string(64, 'a')}, std::nullopt},
        {"64 of 32 bytes, 2048 in all", canonicalIdentifiers(64, 32), std::nullopt},
        {"65 identifiers before any is read", sixtyFiveEmpty,
         ProtocolNegotiationError(Code::tooManyFeatures)},
        {"64 of 33 bytes", canonicalIdentifiers(64, 33),
         ProtocolNegotiationError(Code::featureBytesExceeded)},
        {"empty identifier", {""}, ProtocolNegotiationError(Code::featureIdentifierEmpty)},
        {"65 bytes", {std::string(65, 'a')}, ProtocolNegotiationError(Code::featureIdentifierTooLong)},
        {"65 bad bytes: length first",
         {std::string(65, '_')},
         ProtocolNegotiationError(Code::featureIdentifierTooLong)},
        {"starts with digit", {"1a"}, ProtocolNegotiationError::invalidFeatureIdentifier("1a")},
        {"starts with hyphen", {"-a"}, ProtocolNegotiationError::invalidFeatureIdentifier("-a")},
        {"ends with hyphen", {"a-"}, ProtocolNegotiationError::invalidFeatureIdentifier("a-")},
        {"two hyphens", {"a--b"}, ProtocolNegotiationError::invalidFeatureIdentifier("a--b")},
        {"upper case", {"Drag"}, ProtocolNegotiationError::invalidFeatureIdentifier("Drag")},
        {"underscore", {"a_b"}, ProtocolNegotiationError::invalidFeatureIdentifier("a_b")},
        {"blank", {"a b"}, ProtocolNegotiationError::invalidFeatureIdentifier("a b")},
        {"non-ASCII", {"caf\xC3\xA9"}, ProtocolNegotiationError::invalidFeatureIdentifier("caf\xC3\xA9")},
        {"descending",
         {"hdr-video", "drag-and-drop"},
         ProtocolNegotiationError(Code::noncanonicalFeatureOrder)},
        {"same twice", {"hdr-video", "hdr-video"}, ProtocolNegotiationError::duplicateFeature("hdr-video")},
        {"duplicate reported before order", {"b", "c", "b"}, ProtocolNegotiationError::duplicateFeature("b")},
        {"hyphen sorts before letters", {"pulled-window-visibility", "pulled-windows"}, std::nullopt},
        {"prefix sorts first", {"a", "a-b", "ab"}, std::nullopt},
    };
    // The whole optional error, code and payload alike, must match.
    for (const Case& testCase : cases) {
        EXPECT_EQ(failureOf([&] { ProtocolFeature::validateOffer(testCase.features); }), testCase.expected)
            << testCase.label;
    }
}

TEST(ProtocolFeatureTest, ErrorTextsEscapeWhatThePeerSent) {
    // The message quotes the identifier and writes newline, quote and non-ASCII bytes as \xHH with
    // upper-case hex.
    EXPECT_STREQ(ProtocolNegotiationError::invalidFeatureIdentifier("a\n\"\xC3").what(),
                 "invalid feature identifier: \"a\\x0A\\x22\\xC3\"");
    EXPECT_STREQ(
        ProtocolNegotiationError::missingFeatureDependency("pulled-window-visibility", "pulled-windows")
            .what(),
        "missing feature dependency: \"pulled-window-visibility\" needs \"pulled-windows\"");
    // The payload itself is kept as sent.
    EXPECT_EQ(ProtocolNegotiationError::invalidFeatureIdentifier("a\n").feature, "a\n");
}

TEST(ProtocolFeatureTest, BytesExceededIsReportedAtTheSixtyThirdIdentifier) {
    // 62 × 33 = 2,046 bytes pass; the 63rd brings the total to 2,079.
    List features = canonicalIdentifiers(63, 33);
    // Index 62 would begin with 'c', so 33 'z' bytes still sort last.
    features.back() = std::string(33, 'z');  // still canonical, distinct
    EXPECT_EQ(failureOf([&] { ProtocolFeature::validateOffer(features); }),
              ProtocolNegotiationError(Code::featureBytesExceeded));
    // With 62 identifiers (2,046 bytes) the offer passes, so it was the byte total and not the
    // count that failed.
    features.pop_back();
    EXPECT_EQ(failureOf([&] { ProtocolFeature::validateOffer(features); }), std::nullopt);
}

TEST(ProtocolFeatureTest, CanonicalizedSortsByUnsignedBytesAndKeepsDuplicates) {
    // Sorting is bytewise and duplicates are kept: '-' (0x2D) sorts before 's', putting
    // "pulled-window-visibility" ahead of "pulled-windows".
    EXPECT_EQ(ProtocolFeature::canonicalized(List{"pulled-windows", "b", "pulled-window-visibility", "b"}),
              (List{"b", "b", "pulled-window-visibility", "pulled-windows"}));
    // A byte above 0x7F sorts after every ASCII byte, whatever the signedness of char.
    EXPECT_EQ(ProtocolFeature::canonicalized(List{"\xC3\xA9", "z"}), (List{"z", "\xC3\xA9"}));
}

TEST(ProtocolFeatureTest, Select) {
    // The result keeps only identifiers present in both lists.
    EXPECT_EQ(ProtocolFeature::select(List{"clipboard-transfer", "drag-and-drop"},
                                      List{"drag-and-drop", "hdr-video"}),
              List{"drag-and-drop"});
    // Dependencies are not applied when selecting.
    EXPECT_EQ(ProtocolFeature::select(List{"pulled-window-visibility"}, List{"pulled-window-visibility"}),
              List{"pulled-window-visibility"});
    // The second list is out of order, and select reports that instead of returning a result.
    EXPECT_EQ(failureOf([] {
                  ProtocolFeature::select(List{"a"}, List{"hdr-video", "drag-and-drop"});
              }),
              ProtocolNegotiationError(Code::noncanonicalFeatureOrder));
    // The first list is out of order and the second holds an upper-case identifier; the order
    // error is what comes back.
    EXPECT_EQ(failureOf([] {
                  ProtocolFeature::select(List{"b", "a"}, List{"A"});
              }),
              ProtocolNegotiationError(Code::noncanonicalFeatureOrder));
}

TEST(ProtocolFeatureTest, ValidateSelection) {
    struct Case {
        const char* label;
        List selected;
        List offered;
        List known;
        std::optional<ProtocolNegotiationError> expected;
    };
    // Already canonical, because '-' sorts before 's'.
    const List pulled{"pulled-window-visibility", "pulled-windows"};
    // A selection must be in canonical order, meet every dependency within itself, be offered, and
    // be known. A dependency is not met by being merely offered, as the host-appearance case
    // shows. A missing dependency is reported even when the offer and known lists are both empty.
    // Only the known list goes unvalidated.
    const Case cases[] = {
        {"subset of offer and known",
         {"drag-and-drop"},
         {"drag-and-drop", "hdr-video"},
         {"drag-and-drop"},
         std::nullopt},
        {"empty selection", {}, {"hdr-video"}, {}, std::nullopt},
        {"with its dependency", pulled, pulled, pulled, std::nullopt},
        {"missing dependency although offered and known",
         {"pulled-window-visibility"},
         pulled,
         pulled,
         ProtocolNegotiationError::missingFeatureDependency("pulled-window-visibility", "pulled-windows")},
        {"appearance dependency",
         {"appearance-change-failures"},
         {"appearance-change-failures", "host-appearance"},
         {"appearance-change-failures"},
         ProtocolNegotiationError::missingFeatureDependency("appearance-change-failures", "host-appearance")},
        {"not offered",
         {"hdr-video"},
         {"drag-and-drop"},
         {"hdr-video"},
         ProtocolNegotiationError::selectedFeatureNotOffered("hdr-video")},
        {"not known",
         {"zz-new"},
         {"zz-new"},
         {"hdr-video"},
         ProtocolNegotiationError::selectedFeatureUnknown("zz-new")},
        {"selection must be canonical",
         {"hdr-video", "drag-and-drop"},
         {"drag-and-drop", "hdr-video"},
         {},
         ProtocolNegotiationError(Code::noncanonicalFeatureOrder)},
        {"offer checked after selection",
         {"hdr-video"},
         {"hdr-video", "hdr-video"},
         {},
         ProtocolNegotiationError::duplicateFeature("hdr-video")},
        {"dependency checked before offer membership",
         {"pulled-window-visibility"},
         {},
         {},
         ProtocolNegotiationError::missingFeatureDependency("pulled-window-visibility", "pulled-windows")},
        {"known list is not validated", {"hdr-video"}, {"hdr-video"}, {"hdr-video", "B", "B"}, std::nullopt},
    };
    // Each case is validated with its own selected, offered and known lists.
    for (const Case& testCase : cases) {
        EXPECT_EQ(failureOf([&] {
                      ProtocolFeature::validateSelection(testCase.selected, testCase.offered, testCase.known);
                  }),
                  testCase.expected)
            << testCase.label;
    }
}

TEST(ProtocolFeatureTest, AdditionalDependenciesAreCheckedAfterTheFixedOnes) {
    // Extra dependency pairs are given as (feature, required feature), the same shape as the fixed
    // pairs.
    const ProtocolFeature::Dependency extra[] = {{"hdr-video", "video-chunks"}};
    EXPECT_EQ(failureOf([&] { ProtocolFeature::validateDependencies(List{"hdr-video"}, extra); }),
              ProtocolNegotiationError::missingFeatureDependency("hdr-video", "video-chunks"));
    // Both a fixed pair and the extra pair fail here; the fixed pair is reported.
    EXPECT_EQ(
        failureOf([&] {
            ProtocolFeature::validateDependencies(List{"hdr-video", "pulled-window-visibility"}, extra);
        }),
        ProtocolNegotiationError::missingFeatureDependency("pulled-window-visibility", "pulled-windows"));
    // Including the required feature satisfies the extra pair.
    EXPECT_EQ(failureOf([&] {
                  ProtocolFeature::validateDependencies(List{"hdr-video", "video-chunks"}, extra);
              }),
              std::nullopt);
}

// Only direct requirements from the fixed pairs are returned; a feature with none, or an unknown
// name, gives an empty list.
TEST(ProtocolFeatureTest, RequiredFeatures) {
    EXPECT_EQ(ProtocolFeature::requiredFeatures("pulled-window-visibility"), List{"pulled-windows"});
    EXPECT_EQ(ProtocolFeature::requiredFeatures("appearance-change-failures"), List{"host-appearance"});
    EXPECT_EQ(ProtocolFeature::requiredFeatures("quic-probe"), List{});
    EXPECT_EQ(ProtocolFeature::requiredFeatures("pulled-windows"), List{});
    EXPECT_EQ(ProtocolFeature::requiredFeatures("not-a-feature"), List{});
}

TEST(ProtocolFeatureTest, SatisfyingQUICTransportDependencies) {
    // Without quic-video-datagrams, pulled-windows is dropped, and pulled-window-visibility goes
    // with it because it needs pulled-windows.
    EXPECT_EQ(ProtocolFeature::satisfyingQUICTransportDependencies(
                  List{"hdr-video", "pulled-window-visibility", "pulled-windows"}),
              List{"hdr-video"});
    const List withDatagrams{"hdr-video", "pulled-window-visibility", "pulled-windows",
                             "quic-video-datagrams"};
    // With the datagram feature present nothing is removed.
    EXPECT_EQ(ProtocolFeature::satisfyingQUICTransportDependencies(withDatagrams), withDatagrams);
    // Order is kept as given, even when not canonical.
    EXPECT_EQ(ProtocolFeature::satisfyingQUICTransportDependencies(List{"zz", "pulled-windows", "aa"}),
              (List{"zz", "aa"}));
    // An empty list stays empty.
    EXPECT_EQ(ProtocolFeature::satisfyingQUICTransportDependencies(List{}), List{});
}

TEST(ProtocolFeatureTest, FixedFamilies) {
    // Membership tests are exact and case-sensitive: "QUIC-priority-control" and "pulled-window"
    // do not match.
    EXPECT_TRUE(ProtocolFeature::isQUICSessionOnlyFeature("quic-priority-control"));
    EXPECT_TRUE(ProtocolFeature::isQUICSessionOnlyFeature("quic-direct-admission"));
    EXPECT_FALSE(ProtocolFeature::isQUICSessionOnlyFeature("quic-probe"));
    EXPECT_FALSE(ProtocolFeature::isQUICSessionOnlyFeature("QUIC-priority-control"));
    EXPECT_TRUE(ProtocolFeature::isPulledWindowFeature("pulled-windows"));
    EXPECT_TRUE(ProtocolFeature::isPulledWindowFeature("pulled-window-visibility"));
    EXPECT_FALSE(ProtocolFeature::isPulledWindowFeature("pulled-window"));
    // Two fixed dependency pairs exist; only the first is compared here.
    ASSERT_EQ(ProtocolFeature::dependencies().size(), 2u);
    EXPECT_EQ(ProtocolFeature::dependencies()[0],
              (ProtocolFeature::Dependency{"pulled-window-visibility", "pulled-windows"}));
    // One QUIC-transport pair: pulled-windows needs quic-video-datagrams.
    ASSERT_EQ(ProtocolFeature::quicTransportDependencies().size(), 1u);
    EXPECT_EQ(ProtocolFeature::quicTransportDependencies()[0],
              (ProtocolFeature::Dependency{"pulled-windows", "quic-video-datagrams"}));
    // scrollStallFeedback names the same identifier as "scroll-state" in the known list.
    EXPECT_EQ(ProtocolFeature::scrollStallFeedback, "scroll-state");
}

}  // namespace
}  // namespace olvista
