/*
 * Checks the JSON writer through encodeJson, encodeSecretJson and the JsonWriter object API,
 * comparing the exact text produced. Values are written through writers obtained from root(),
 * member(), writeObject(), writeArray() and writeTaggedUnion(). The finished document is taken
 * afterwards from text() or secretText(), with object keys sorted whatever order they were written
 * in. Encoding failures are checked for the code and coding path carried by EncodingError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/JsonWriter.hpp"

namespace olvista {
namespace {

TEST(JsonWriterTest, IntegersAreWrittenWithAllTheirDigits) {
    // Integers are written in full with no exponent: the 64-bit extremes need all 20 digits, and
    // 19 digits plus the sign.
    EXPECT_EQ(encodeJson(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(encodeJson(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(encodeJson(std::int8_t{-5}), "-5");
    EXPECT_EQ(encodeJson(std::uint8_t{200}), "200");
    EXPECT_EQ(encodeJson(std::vector<std::uint16_t>{1, 65535}), "[1,65535]");
    // 0.1 comes out in its shortest form that reads back to the same double, not as 17 significant
    // digits.
    EXPECT_EQ(encodeJson(0.1), "0.1");
    // An empty optional is written as null inside the array.
    EXPECT_EQ(encodeJson(std::vector<std::optional<bool>>{true, std::nullopt}), "[true,null]");
}

TEST(JsonWriterTest, ObjectMembersWrittenInAnyOrderComeOutSorted) {
    JsonWriter writer;
    auto object = writer.root().writeObject();
    object.write("type", std::string_view("ping"));
    object.write("data", std::uint32_t{1});
    object.write("B", true);
    object.write("a1", false);
    object.write("a", 0);
    auto nested = object.member("nested").writeObject();
    nested.write("z", 1);
    nested.write("m", 2);
    // Keys are sorted by byte value: "B" (0x42) comes before "a" (0x61), and "a" before "a1", of
    // which it is a prefix. The nested object is sorted the same way, even though its writer was
    // still in scope when text() was called.
    EXPECT_EQ(writer.text(), R"({"B":true,"a":0,"a1":false,"data":1,"nested":{"m":2,"z":1},"type":"ping"})");
}

TEST(JsonWriterTest, ScalarsHaveTheirFixedForms) {
    const std::array<std::uint8_t, 16> bytes{0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                                             0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};
    // A UUID is written as upper-case hex in the hyphenated form, starting with byte 0xE6.
    EXPECT_EQ(encodeJson(UUID::fromBytes(bytes)), "\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"");
    EXPECT_EQ(encodeJson(std::vector<std::uint8_t>{0xFB, 0xFF}), "\"+/8=\"");
    EXPECT_EQ(encodeJson(std::vector<std::uint8_t>{}), "\"\"");
    EXPECT_EQ(encodeJson(Date{-1.5}), "-1.5");
    EXPECT_EQ(encodeJson(std::string("a/b\"\\\n\x01")), "\"a/b\\\"\\\\\\n\\u0001\"");
    // Non-ASCII text is written as raw UTF-8, not escaped.
    EXPECT_EQ(encodeJson(std::string("caf\xC3\xA9")), "\"caf\xC3\xA9\"");
    // Negative zero keeps its sign and a trailing .0, and a large value uses an exponent with an
    // explicit sign.
    EXPECT_EQ(encodeJson(-0.0), "-0.0");
    EXPECT_EQ(encodeJson(1e300), "1e+300");
}

TEST(JsonWriterTest, SecretTextIsTheSameText) {
    std::map<std::string, std::vector<std::uint8_t>> record{{"key", {0xFB, 0xFF}}, {"a", {}}};
    JsonWriter writer;
    auto object = writer.root().writeObject();
    for (const auto& [key, bytes] : record) {
        object.member(key).writeBytes(bytes);
    }
    const auto secret = writer.secretText();
    // secretText gives the same bytes as text(), and text() still works after secretText() has
    // been taken.
    EXPECT_EQ(std::string(secret.view().begin(), secret.view().end()), R"({"a":"","key":"+/8="})");
    EXPECT_EQ(writer.text(), R"({"a":"","key":"+/8="})");
    const auto encoded = encodeSecretJson(std::vector<std::uint8_t>{0xFB, 0xFF});
    EXPECT_EQ(std::string(encoded.view().begin(), encoded.view().end()), "\"+/8=\"");
}

TEST(JsonWriterTest, ATaggedUnionIsAOneMemberObject) {
    JsonWriter writer;
    // The payload's keys are sorted inside the one-member object, as they are in any object.
    auto values = writer.root().writeTaggedUnion("move");
    values.write("y", 2);
    values.write("x", 1);
    EXPECT_EQ(writer.text(), R"({"move":{"x":1,"y":2}})");

    JsonWriter empty;
    // With nothing written, the payload is an empty object.
    empty.root().writeTaggedUnion("cancel");
    EXPECT_EQ(empty.text(), R"({"cancel":{}})");

    JsonWriter failing;
    try {
        failing.root().writeObject().member("action").writeTaggedUnion("move").write("x", std::nan(""));
        ADD_FAILURE() << "written";
    } catch (const EncodingError& error) {
        // The tag appears as a path component between the member name and the key of the failing
        // value.
        EXPECT_EQ(error.codingPath, "action.move.x");
    }
}

TEST(JsonWriterTest, NonFiniteNumbersFailAtTheirPath) {
    for (const double value :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        JsonWriter writer;
        auto array = writer.root().writeObject().member("points").writeArray();
        array.append(1.0);
        try {
            array.append(value);
            ADD_FAILURE() << "written";
        } catch (const EncodingError& error) {
            EXPECT_EQ(error.code, EncodingError::Code::nonFiniteNumber);
            // Array positions appear as [index]. The first append succeeded at 0, so the failure
            // is at points[1].
            EXPECT_EQ(error.codingPath, "points[1]");
        }
    }
}

}  // namespace
}  // namespace olvista
