/*
 * Exercises the JSON coding layer through a Sample record that holds each kind of member: required
 * and optional scalars, a bounded string list, nested Point objects, a text enumeration, bytes, a
 * UUID, a Date and a tagged union. Types take part by defining toJson and fromJson against the
 * writer and reader types, and text enumerations take part by specialising JsonTextEnumeration.
 * The tests check the written text and round trips through text. They also check that every
 * decoding or encoding failure carries its error code and the coding path of the member that
 * failed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <variant>

#include "olvista/core/JsonCoding.hpp"

namespace olvista {
namespace {

using Code = DecodingError::Code;

enum class Shade { light, dark };

}  // namespace

// The specialisation sits in olvista, the template's namespace, which is why the anonymous
// namespace is closed first. The table gives each case its JSON text, and a value that is not
// listed fails to encode with unknownCase.
template <>
struct JsonTextEnumeration<Shade> {
    static constexpr std::array<std::pair<Shade, std::string_view>, 2> cases{{
        {Shade::light, "light"},
        {Shade::dark, "dark"},
    }};
};

namespace {

// An enumeration whose cases carry values, coded as a one-member object.
struct Target {
    struct Display {
        std::uint32_t displayIdentifier = 0;
        bool operator==(const Display&) const = default;
    };
    struct Everything {
        bool operator==(const Everything&) const = default;
    };
    // Exactly one case is held, and its JSON form is {"caseName":{values}}, with an empty object
    // for Everything.
    std::variant<Display, Everything> value;
    bool operator==(const Target&) const = default;

    // writeTaggedUnion writes the case name and returns a writer for the case's values, so members
    // are chained onto it. Everything writes nothing into it and comes out as {"everything":{}}.
    void toJson(JsonValueWriter& out) const {
        if (const auto* display = std::get_if<Display>(&value)) {
            out.writeTaggedUnion("display").write("displayIdentifier", display->displayIdentifier);
        } else {
            out.writeTaggedUnion("everything");
        }
    }
    static Target fromJson(const JsonValue& in) {
        // readTaggedUnion refuses an object that does not have exactly one member, failing with
        // typeMismatch at the union's path.
        const auto tagged = in.readTaggedUnion();
        if (tagged.caseName() == "display") {
            return Target{Display{tagged.values().required<std::uint32_t>("displayIdentifier")}};
        }
        if (tagged.caseName() == "everything") {
            // values() is called though nothing is read from it, so Everything's content gets the
            // same object check that makes {"display":[]} a typeMismatch.
            tagged.values();
            return Target{Everything{}};
        }
        // This is reached for a case name not handled above; it fails with dataCorrupted at
        // "target", as the "window" case shows.
        tagged.failUnknownCase();
    }
};

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;

    void toJson(JsonObjectWriter& out) const {
        out.write("x", x);
        out.write("y", y);
    }
    static Point fromJson(const JsonObjectReader& in) {
        // A missing y in a list element reports points[1].y, so the reader carries both the index
        // and the key into the path.
        return Point{.x = in.required<double>("x"), .y = in.required<double>("y")};
    }
};

struct Sample {
    // requiredArray refuses more than this many names with dataCorrupted, so three names pass and
    // four fail.
    static constexpr std::size_t maximumNames = 3;

    std::uint64_t count = 0;
    std::optional<std::string> label;
    std::vector<std::string> names;
    std::optional<std::vector<Point>> points;
    Shade shade = Shade::light;
    std::vector<std::uint8_t> payload;
    UUID identifier;
    std::optional<Date> issuedAt;
    std::optional<Target> target;
    bool operator==(const Sample&) const = default;

    // Members may be written in any order. The encoder emits them sorted by key, and an empty
    // optional writes nothing.
    void toJson(JsonObjectWriter& out) const {
        out.write("count", count);
        out.write("label", label);
        out.write("names", names);
        out.write("points", points);
        out.write("shade", shade);
        out.write("payload", payload);
        out.write("identifier", identifier);
        out.write("issuedAt", issuedAt);
        out.write("target", target);
    }
    // required fails with keyNotFound when a member is absent and with valueNotFound when it is
    // null. optional turns either into nullopt but still fails on a value of the wrong type.
    static Sample fromJson(const JsonObjectReader& in) {
        return Sample{
            .count = in.required<std::uint64_t>("count"),
            .label = in.optional<std::string>("label"),
            .names = in.requiredArray<std::string>("names", maximumNames),
            .points = in.optional<std::vector<Point>>("points"),
            .shade = in.required<Shade>("shade"),
            .payload = in.required<std::vector<std::uint8_t>>("payload"),
            .identifier = in.required<UUID>("identifier"),
            .issuedAt = in.optional<Date>("issuedAt"),
            .target = in.optional<Target>("target"),
        };
    }
};

// Holds only the required members, with keys sorted. It must equal encodeJson(minimalSample())
// byte for byte, and it is the base that withMember edits.
const std::string minimalText =
    R"({"count":1,"identifier":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","names":[],"payload":"","shade":"light"})";

Sample minimalSample() {
    Sample sample;
    sample.count = 1;
    sample.identifier = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    return sample;
}

// Replaces the member `key` of the minimal sample's text with `json` (or removes it when empty).
std::string withMember(const std::string& key, const std::string& json) {
    auto text = minimalText;
    // Looks for the key followed by a colon. When the key is absent nothing is removed, and the
    // member is only inserted.
    const auto start = text.find("\"" + key + "\":");
    if (start != std::string::npos) {
        auto end = start;
        int depth = 0;
        bool inString = false;
        // Scans the value while tracking quotes and bracket depth, until it meets a comma or a
        // closing bracket at depth zero. For "names":[] the scan steps into and out of the
        // brackets and stops at the comma after them.
        for (end = text.find(':', start) + 1; end < text.size(); ++end) {
            const char c = text[end];
            if (c == '"') {
                inString = !inString;
            } else if (!inString && (c == '[' || c == '{')) {
                ++depth;
            } else if (!inString && (c == ']' || c == '}')) {
                if (depth == 0) {
                    break;
                }
                --depth;
            } else if (!inString && depth == 0 && c == ',') {
                break;
            }
        }
        const bool hadComma = text[end] == ',';
        // Removes the member with its trailing comma. When the member was last there is no
        // trailing comma, so the comma before it goes instead, as withMember("shade", "null") does
        // before reinserting.
        text.erase(start, end - start + (hadComma ? 1 : 0));
        if (!hadComma && text[start - 1] == ',') {
            text.erase(start - 1, 1);
        }
    }
    if (!json.empty()) {
        // Inserts the member right after the opening brace, adding a comma only if the object
        // still has members, so the text stays valid JSON. Decoding looks members up by key, so
        // the new position does not matter.
        text.insert(1, "\"" + key + "\":" + json + (text.size() > 2 ? "," : ""));
    }
    return text;
}

// Returns the DecodingError thrown by decoding the text. If decoding succeeds, it records a test
// failure and returns an empty-path dataCorrupted error so the caller's checks still run.
DecodingError decodingFailure(const std::string& text) {
    try {
        decodeJson<Sample>(text);
    } catch (const DecodingError& error) {
        return error;
    }
    ADD_FAILURE() << "decoded: " << text;
    return DecodingError(Code::dataCorrupted, "", "");
}

TEST(JsonCodingTest, WritesMembersSortedByKeyAndLeavesAbsentOptionalsOut) {
    EXPECT_EQ(encodeJson(minimalSample()), minimalText);

    auto full = minimalSample();
    full.label = "a/b";
    full.names = {"z", "a"};
    full.points = std::vector<Point>{{.x = 0.5, .y = -1}};
    full.shade = Shade::dark;
    full.payload = {0xFB, 0xFF};
    full.issuedAt = Date{725846400.125};
    full.target = Target{Target::Display{7}};
    // The largest uint64 is written as its exact 20 digits.
    full.count = std::numeric_limits<std::uint64_t>::max();
    // Shows the written forms: the payload as padded standard base64, the whole double -1 as -1.0,
    // issuedAt as its seconds number and target as a one-member object. The names keep their own
    // order and are not sorted.
    EXPECT_EQ(
        encodeJson(full),
        R"({"count":18446744073709551615,"identifier":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
        R"("issuedAt":725846400.125,"label":"a/b","names":["z","a"],"payload":"+/8=",)"
        R"("points":[{"x":0.5,"y":-1.0}],"shade":"dark","target":{"display":{"displayIdentifier":7}}})");
    EXPECT_EQ(decodeJson<Sample>(encodeJson(full)), full);
}

TEST(JsonCodingTest, RoundTripsEveryFormThroughText) {
    auto sample = minimalSample();
    // Covers escaping with an empty name, a four-byte UTF-8 sequence, and quotes with a newline.
    sample.names = {"", "\xF0\x9F\x98\x80", "\"quoted\"\n"};
    sample.points = std::vector<Point>{};
    sample.payload = {0, 1, 2, 253, 254, 255, 7};
    sample.issuedAt = Date{-0.1};
    sample.target = Target{Target::Everything{}};
    // 2^53 + 1 has no exact double, so getting it back proves that integers do not pass through
    // double when written or read.
    sample.count = 9007199254740993u;
    const auto text = encodeJson(sample);
    EXPECT_EQ(decodeJson<Sample>(text), sample);
    EXPECT_NE(text.find(R"("target":{"everything":{}})"), std::string::npos);
}

TEST(JsonCodingTest, MissingAndNullMembers) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<Code> code;  // nothing: decodes
        std::string path;
    };
    // Absent and null are told apart for required members, while optional members accept both.
    // List elements and the root report their own paths, and the root's path is empty.
    const std::vector<Case> cases{
        {"required missing", withMember("count", ""), Code::keyNotFound, "count"},
        {"required null", withMember("count", "null"), Code::valueNotFound, "count"},
        {"required record null", withMember("identifier", "null"), Code::valueNotFound, "identifier"},
        {"required list missing", withMember("names", ""), Code::keyNotFound, "names"},
        {"required list null", withMember("names", "null"), Code::valueNotFound, "names"},
        {"optional missing", withMember("label", ""), std::nullopt, ""},
        {"optional null", withMember("label", "null"), std::nullopt, ""},
        {"optional record null", withMember("target", "null"), std::nullopt, ""},
        {"optional wrong type", withMember("label", "5"), Code::typeMismatch, "label"},
        {"null inside a list", withMember("names", "[\"a\",null]"), Code::valueNotFound, "names[1]"},
        {"unknown members ignored", withMember("extra", "{\"deep\":[1,2,{}]}"), std::nullopt, ""},
        {"not an object", "[]", Code::typeMismatch, ""},
        {"null document", "null", Code::valueNotFound, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name + ": " + testCase.text);
        if (!testCase.code) {
            EXPECT_EQ(decodeJson<Sample>(testCase.text), minimalSample());
            continue;
        }
        const auto error = decodingFailure(testCase.text);
        EXPECT_EQ(error.code, *testCase.code);
        EXPECT_EQ(error.codingPath, testCase.path);
    }
}

TEST(JsonCodingTest, BoundedListsAcceptTheMaximumAndRefuseOneMore) {
    auto atMaximum = minimalSample();
    atMaximum.names = {"a", "b", "c"};
    EXPECT_EQ(decodeJson<Sample>(withMember("names", R"(["a","b","c"])")), atMaximum);

    const std::vector<std::string> pastMaximum{
        R"(["a","b","c","d"])",
        R"([1,2,3,4])",  // refused on the count before any element is looked at
        R"([[],[],[],[],[],[],[],[],[],[]])",
    };
    // Each list has more than maximumNames elements, so all three fail at the list's path with the
    // count message, whatever the elements are.
    for (const auto& list : pastMaximum) {
        SCOPED_TRACE(list);
        const auto error = decodingFailure(withMember("names", list));
        EXPECT_EQ(error.code, Code::dataCorrupted);
        EXPECT_STREQ(error.what(), "collection count exceeded");
        EXPECT_EQ(error.codingPath, "names");
    }
}

TEST(JsonCodingTest, FailuresNameTheirPath) {
    struct Case {
        std::string member;
        std::string json;
        Code code;
        std::string path;
    };
    // Paths join members with dots and put list indexes in brackets, and a tagged union adds its
    // case name. A negative count or the shortened UUID is dataCorrupted because the JSON type is
    // right but the value is not. "AQI" fails as standard base64 because it lacks padding.
    const std::vector<Case> cases{
        {"points", R"([{"x":1,"y":2},{"x":1}])", Code::keyNotFound, "points[1].y"},
        {"points", R"([{"x":1,"y":"2"}])", Code::typeMismatch, "points[0].y"},
        {"points", R"({"x":1,"y":2})", Code::typeMismatch, "points"},
        {"shade", R"("Dark")", Code::dataCorrupted, "shade"},
        {"shade", R"(1)", Code::typeMismatch, "shade"},
        {"payload", R"("AQI")", Code::dataCorrupted, "payload"},
        {"identifier", R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5")", Code::dataCorrupted, "identifier"},
        {"count", R"(-1)", Code::dataCorrupted, "count"},
        {"issuedAt", R"("now")", Code::typeMismatch, "issuedAt"},
        {"target", R"({"display":{"displayIdentifier":-1}})", Code::dataCorrupted,
         "target.display.displayIdentifier"},
        {"target", R"({"display":[]})", Code::typeMismatch, "target.display"},
        {"target", R"({"window":{}})", Code::dataCorrupted, "target"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.member + ": " + testCase.json);
        const auto error = decodingFailure(withMember(testCase.member, testCase.json));
        EXPECT_EQ(error.code, testCase.code);
        EXPECT_EQ(error.codingPath, testCase.path);
    }
}

TEST(JsonCodingTest, TaggedUnionsNeedExactlyOneMember) {
    // An empty object and an object with two cases both break the one-member rule and fail with
    // the same message.
    for (const std::string json : {R"({})", R"({"display":{"displayIdentifier":1},"everything":{}})"}) {
        SCOPED_TRACE(json);
        const auto error = decodingFailure(withMember("target", json));
        EXPECT_EQ(error.code, Code::typeMismatch);
        EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        EXPECT_EQ(error.codingPath, "target");
    }
    // Unknown members inside the case's values are ignored like anywhere else.
    auto expected = minimalSample();
    expected.target = Target{Target::Display{4}};
    EXPECT_EQ(decodeJson<Sample>(withMember("target", R"({"display":{"displayIdentifier":4,"other":1}})")),
              expected);
}

TEST(JsonCodingTest, EncodingRefusesWhatJsonCannotCarry) {
    struct Case {
        std::string name;
        std::function<void(Sample&)> change;
        EncodingError::Code code;
        std::string path;
    };
    // Encoding checks each value as it writes it. NaN and both infinities have no JSON number, a
    // name must be valid UTF-8, and a Shade outside JsonTextEnumeration has no text. The path
    // locates the bad value, such as points[1].x for the second point.
    const std::vector<Case> cases{
        {"NaN",
         [](Sample& sample) {
             sample.points = std::vector<Point>{{}, {.x = std::nan("")}};
         },
         EncodingError::Code::nonFiniteNumber, "points[1].x"},
        {"infinity", [](Sample& sample) { sample.issuedAt = Date{std::numeric_limits<double>::infinity()}; },
         EncodingError::Code::nonFiniteNumber, "issuedAt"},
        {"negative infinity",
         [](Sample& sample) {
             sample.points = std::vector<Point>{{.y = -std::numeric_limits<double>::infinity()}};
         },
         EncodingError::Code::nonFiniteNumber, "points[0].y"},
        {"invalid UTF-8",
         [](Sample& sample) {
             sample.names = {"ok", "\xC0\xAF"};
         },
         EncodingError::Code::invalidText, "names[1]"},
        {"unknown case", [](Sample& sample) { sample.shade = static_cast<Shade>(9); },
         EncodingError::Code::unknownCase, "shade"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto sample = minimalSample();
        testCase.change(sample);
        try {
            encodeJson(sample);
            ADD_FAILURE() << "encoded";
        } catch (const EncodingError& error) {
            EXPECT_EQ(error.code, testCase.code);
            EXPECT_EQ(error.codingPath, testCase.path);
        }
    }
}

}  // namespace
}  // namespace olvista
