/*
 * Checks the JSON reader through decodeJson, decodeSecretJson and the two document parsers,
 * JsonDocument::parse and parseSecret. Table-driven tests run each text through a reader and
 * compare either the value printed back or the DecodingError's code, message and coding path. The
 * parsers table feeds the same garbage and nesting inputs to both parsers, so the two must agree
 * on what they accept and how they fail. The residue tests first build a document holding a
 * generated secret in a buffer reserved up front. They then parse it, wipe their own copies, and
 * search the process's memory and the error text for pieces of the secret's Base64 form.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <variant>

#include "olvista/core/Base64.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/JsonReader.hpp"
#include "tests/support/SecretResidue.hpp"

namespace olvista {
namespace {

using Code = DecodingError::Code;

// Decodes `text` as `T` and prints the value, so that one table can cover every integer type.
template <typename T>
std::string decodeAndPrint(std::string_view text) {
    // std::to_string has no 8-bit overload, so int8_t and uint8_t promote to int and print as
    // numbers: UInt8 255 gives "255", not a character.
    return std::to_string(decodeJson<T>(text));
}

// Maps each type name used in the case tables to its decoder. Lookup with at() throws for a name
// not listed here, which fails the test rather than quietly skipping the case.
const std::map<std::string, std::function<std::string(std::string_view)>> integerReaders{
    {"Int8", decodeAndPrint<std::int8_t>},   {"UInt8", decodeAndPrint<std::uint8_t>},
    {"Int16", decodeAndPrint<std::int16_t>}, {"UInt16", decodeAndPrint<std::uint16_t>},
    {"Int32", decodeAndPrint<std::int32_t>}, {"UInt32", decodeAndPrint<std::uint32_t>},
    {"Int64", decodeAndPrint<std::int64_t>}, {"UInt64", decodeAndPrint<std::uint64_t>},
};

// One row of the integer table: the type name selects a reader from integerReaders, and the text
// is the whole JSON document.
struct IntegerCase {
    std::string type;
    std::string text;
    std::variant<std::string, Code> expected;  // the value printed back, or the failure
};

TEST(JsonReaderTest, IntegersAreReadExactlyWithinTheirTypesRange) {
    // Each type is probed at its extremes and one past them. Doubles above 2^53 are two apart, so
    // a reader that went through a double would turn 9007199254740993 into 9007199254740992 and
    // fail those rows. "-0" is accepted as zero even for unsigned types, while "-1" is refused.
    const std::vector<IntegerCase> cases{
        {"UInt64", "18446744073709551615", "18446744073709551615"},
        {"UInt64", "18446744073709551616", Code::dataCorrupted},
        {"UInt64", "9007199254740993", "9007199254740993"},  // 2^53 + 1: no double in between
        {"UInt64", "0", "0"},
        {"UInt64", "-1", Code::dataCorrupted},
        {"UInt64", "-0", "0"},
        {"Int64", "9223372036854775807", "9223372036854775807"},
        {"Int64", "-9223372036854775808", "-9223372036854775808"},
        {"Int64", "9223372036854775808", Code::dataCorrupted},
        {"Int64", "-9223372036854775809", Code::dataCorrupted},
        {"Int64", "-9007199254740993", "-9007199254740993"},
        {"Int32", "2147483647", "2147483647"},
        {"Int32", "-2147483648", "-2147483648"},
        {"Int32", "2147483648", Code::dataCorrupted},
        {"Int32", "-2147483649", Code::dataCorrupted},
        {"UInt32", "4294967295", "4294967295"},
        {"UInt32", "4294967296", Code::dataCorrupted},
        {"UInt32", "-1", Code::dataCorrupted},
        {"Int16", "-32768", "-32768"},
        {"Int16", "32768", Code::dataCorrupted},
        {"UInt16", "65535", "65535"},
        {"UInt16", "65536", Code::dataCorrupted},
        {"Int8", "-128", "-128"},
        {"Int8", "127", "127"},
        {"Int8", "128", Code::dataCorrupted},
        {"Int8", "-129", Code::dataCorrupted},
        {"UInt8", "255", "255"},
        {"UInt8", "256", Code::dataCorrupted},
        // Fractions and exponents are refused even when the value is whole.
        {"UInt32", "1.5", Code::dataCorrupted},
        {"UInt32", "1.0", Code::dataCorrupted},
        {"UInt32", "1e2", Code::dataCorrupted},
        {"Int64", "-2.5", Code::dataCorrupted},
        {"UInt64", "1e19", Code::dataCorrupted},
        // Wrong JSON types.
        {"UInt32", "\"1\"", Code::typeMismatch},
        {"Int32", "true", Code::typeMismatch},
        {"Int32", "[1]", Code::typeMismatch},
        {"UInt8", "null", Code::valueNotFound},
    };
    // SCOPED_TRACE labels any failure inside the loop with the row's type and text, since one test
    // body checks every row.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.type + " " + testCase.text);
        const auto& read = integerReaders.at(testCase.type);
        // A string expectation means the text must decode and print back exactly. A Code
        // expectation means the decode must throw.
        if (const auto* value = std::get_if<std::string>(&testCase.expected)) {
            EXPECT_EQ(read(testCase.text), *value);
        } else {
            try {
                read(testCase.text);
                // Reached only when the read did not throw. An exception other than DecodingError
                // escapes the catch and fails the test as well.
                ADD_FAILURE() << "decoded";
            } catch (const DecodingError& error) {
                EXPECT_EQ(error.code, std::get<Code>(testCase.expected));
                // The integer is the document's root, so the failure carries an empty coding path.
                EXPECT_EQ(error.codingPath, "");
            }
        }
    }
}

TEST(JsonReaderTest, BooleansAreOnlyTrueAndFalse) {
    EXPECT_TRUE(decodeJson<bool>("true"));
    EXPECT_FALSE(decodeJson<bool>("false"));
    // null is told apart from the other wrong types: it yields valueNotFound, while numbers,
    // strings and objects yield typeMismatch.
    const std::vector<std::pair<std::string, Code>> refused{
        {"1", Code::typeMismatch},  {"0", Code::typeMismatch},     {"\"true\"", Code::typeMismatch},
        {"{}", Code::typeMismatch}, {"null", Code::valueNotFound},
    };
    for (const auto& [text, code] : refused) {
        SCOPED_TRACE(text);
        try {
            decodeJson<bool>(text);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.code, code);
        }
    }
}

TEST(JsonReaderTest, ScalarsOfTheOtherTypes) {
    EXPECT_EQ(decodeJson<double>("1"), 1.0);
    EXPECT_EQ(decodeJson<double>("-2.5e-3"), -0.0025);
    // The literal and the decoded text both round to the same nearest double, 2^64. The reader
    // must therefore round a large integer exactly as the compiler does.
    EXPECT_EQ(decodeJson<double>("18446744073709551615"), 18446744073709551615.0);
    EXPECT_EQ(decodeJson<std::string>("\"caf\\u00e9 \\ud83d\\ude00\""), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    // Bytes are read from standard padded Base64 text; "AQID" decodes to 1, 2, 3.
    EXPECT_EQ(decodeJson<std::vector<std::uint8_t>>("\"AQID\""), (std::vector<std::uint8_t>{1, 2, 3}));
    // An empty string gives an empty byte vector, not an error.
    EXPECT_EQ(decodeJson<std::vector<std::uint8_t>>("\"\""), std::vector<std::uint8_t>{});
    // A date is read from a plain JSON number, with fractions and negative values allowed.
    EXPECT_EQ(decodeJson<Date>("-1.25"), Date{-1.25});
    EXPECT_EQ(decodeJson<Date>("725846400"), Date{725846400.0});

    // UUID hex digits are read without regard to case. The first two digits give the first of the
    // 16 bytes, so E6 lands in bytes[0].
    const auto upper = decodeJson<UUID>("\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"");
    const auto lower = decodeJson<UUID>("\"e621e1f8-c36c-495a-93fc-0c247a3e6e5f\"");
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(upper.bytes[0], 0xE6);
}

TEST(JsonReaderTest, ScalarsOfTheWrongFormAreRefused) {
    struct Case {
        std::string name;
        std::function<void()> decode;
        Code code;
    };
    // Each case wraps one decode in a lambda, so decoders of different result types fit one table.
    // "AQI" is refused because it is not padded to a multiple of four characters. The URL-safe
    // alphabet is refused outright, and a UUID must be the hyphenated form without braces.
    const std::vector<Case> cases{
        {"double from string", [] { decodeJson<double>("\"1\""); }, Code::typeMismatch},
        {"double from null", [] { decodeJson<double>("null"); }, Code::valueNotFound},
        {"string from number", [] { decodeJson<std::string>("5"); }, Code::typeMismatch},
        {"bytes not Base64", [] { decodeJson<std::vector<std::uint8_t>>("\"AQI\""); }, Code::dataCorrupted},
        {"bytes URL alphabet", [] { decodeJson<std::vector<std::uint8_t>>("\"-_8=\""); },
         Code::dataCorrupted},
        {"bytes from array", [] { decodeJson<std::vector<std::uint8_t>>("[1,2]"); }, Code::typeMismatch},
        {"UUID without hyphens", [] { decodeJson<UUID>("\"E621E1F8C36C495A93FC0C247A3E6E5F\""); },
         Code::dataCorrupted},
        {"UUID in braces", [] { decodeJson<UUID>("\"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}\""); },
         Code::dataCorrupted},
        {"UUID from number", [] { decodeJson<UUID>("1"); }, Code::typeMismatch},
        {"date from string", [] { decodeJson<Date>("\"2001-01-01\""); }, Code::typeMismatch},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        try {
            // Only DecodingError is caught, so a decoder that threw some other exception would
            // still fail the case.
            testCase.decode();
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.code, testCase.code);
        }
    }
}

// Both ways of parsing, which must accept and refuse the same texts.
const std::vector<std::pair<std::string, std::function<JsonDocument(std::string_view, std::size_t)>>> parsers{
    {"parse", [](std::string_view text, std::size_t depth) { return JsonDocument::parse(text, depth); }},
    {"parseSecret",
     [](std::string_view text, std::size_t depth) {
         // parseSecret takes bytes, so the text's own characters are viewed as uint8_t without
         // copying. The span refers to the caller's text only for the length of the call.
         return JsonDocument::parseSecret(
             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), depth);
     }},
};

TEST(JsonReaderTest, TextThatIsNotJsonIsADecodingError) {
    // Every entry must fail in both parsers with dataCorrupted and the invalidJSON message.
    // Entries that hold a NUL are built with an explicit length, because a plain literal would end
    // at the NUL and lose the bytes after it.
    const std::vector<std::string> garbage{
        "",
        " ",
        "{",
        "nul",
        "{\"a\":1}x",
        "{\"a\":1}{}",
        "[1,]",
        "{'a':1}",
        "NaN",
        "Infinity",
        "1e400",  // overflows a double
        "01",
        "\"\\ud800\"",  // unpaired surrogate escape
        "\"\xFF\"",
        "\"\xC0\xAF\"",          // overlong "/"
        "\"\xED\xA0\x80\"",      // surrogate in UTF-8
        "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
        "/* comment */ 1",
        std::string("\"a\0b\"", 5),  // raw control character inside a string
        std::string("{}\0", 3),      // a NUL after a whole document
        std::string("{}\0xyz", 6),   // and anything after it
        std::string("1\0", 2),
        // Texts that would join the array a secret document is read in, or end it early.
        "1,2",
        "1,\"",
        "\"a",
        "1],[1",
        "1,\"   \"",
        // A byte-order mark is skipped only at the very start, and only whole.
        "\xEF\xBB\xBF",
        "\xEF\xBB{}",
        "\xEF{}",
        " \xEF\xBB\xBF{}",
        "{}\xEF\xBB\xBF",
        "\xEF\xBB\xBF\xEF\xBB\xBF{}",
        // Strings and tokens cut or bent at every point a reader of them can stop.
        "\"\\ud83d\\u0041\"",  // a high surrogate followed by another character
        "\"\\ud83d\\n\"",
        "\"\\ud83d\"",
        "\"\\ude00\"",  // a low surrogate alone
        "\"\\u12\"",
        "\"\\u12",
        "\"\\u",
        "\"\\",
        "\"\\x\"",
        "\"\xE0\x9F\x80\"",      // overlong in three bytes
        "\"\xF0\x8F\xBF\xBF\"",  // overlong in four
        "\"\xC3\"",
        "\"\xE2\x82",
        "\"\x80\"",
        "[\"a\x01\",[[[[1]]]]]",
        "tru",
        "truex",
        "nulll",
        "-",
        "1.",
        ".5",
        "1e",
        "-01",
        "{\"a\" 1}",
        "{1:2}",
        "[1 2]",
        "\xC3\xA9",
    };
    for (const auto& [name, parse] : parsers) {
        for (const auto& text : garbage) {
            SCOPED_TRACE(name + ": " + text);
            try {
                // Garbage is parsed with the default depth limit, so syntax alone decides the
                // outcome, not nesting.
                parse(text, JsonDocument::defaultMaximumDepth);
                ADD_FAILURE() << "parsed";
            } catch (const DecodingError& error) {
                EXPECT_EQ(error.code, Code::dataCorrupted);
                // EXPECT_STREQ compares the text of what() with the invalidJSON constant, so every
                // syntax fault reports the one shared message.
                EXPECT_STREQ(error.what(), JsonDocument::invalidJSON);
                // A syntax fault is reported at the root, never at the path of the value where it
                // occurred.
                EXPECT_EQ(error.codingPath, "");
            }
        }
    }
}

TEST(JsonReaderTest, BothReadersSkipALeadingByteOrderMark) {
    for (const auto& [name, parse] : parsers) {
        SCOPED_TRACE(name);
        // The mark is dropped before parsing, and the two bytes of é inside the string come back
        // as they stand.
        const auto document =
            parse("\xEF\xBB\xBF{\"a\":[1,\"\xC3\xA9\"]}", JsonDocument::defaultMaximumDepth);
        const auto array = document.root().readObject().requiredValue("a").readArray();
        EXPECT_EQ(array[0].readInteger<int>(), 1);
        EXPECT_EQ(array[1].readString(), "\xC3\xA9");
        // Whitespace after the mark and around a scalar root is accepted.
        EXPECT_NO_THROW(parse("\xEF\xBB\xBF 7 ", JsonDocument::defaultMaximumDepth));
    }
}

// Builds depth opening brackets followed by as many closing ones; nested(2) is "[[]]", two levels
// deep.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReaderTest, NestingIsLimited) {
    for (const auto& [name, parse] : parsers) {
        SCOPED_TRACE(name);
        // Exactly the limit passes. Depth counts open containers, so the three-container object
        // needs a limit of 3, and a scalar root like "7" needs none, even with a limit of 0.
        EXPECT_NO_THROW(parse(nested(JsonDocument::defaultMaximumDepth), JsonDocument::defaultMaximumDepth));
        EXPECT_NO_THROW(parse("{\"a\":{\"b\":[1]}}", 3));
        EXPECT_NO_THROW(parse("7", 0));
    }

    // One level past each limit must fail with nestingTooDeep rather than invalidJSON, and "{}"
    // alone already exceeds a limit of 0. The unterminated run of 100,000 brackets, and the
    // control character met only at depth 4, show that the check fires as a container opens,
    // before the rest of the text is read.
    const std::vector<std::pair<std::string, std::size_t>> tooDeep{
        {nested(JsonDocument::defaultMaximumDepth + 1), JsonDocument::defaultMaximumDepth},
        {"{\"a\":{\"b\":[1]}}", 2},
        {"[[1],[[2]]]", 2},
        {"{}", 0},
        {nested(100'000), JsonDocument::defaultMaximumDepth},
        {std::string(100'000, '['), JsonDocument::defaultMaximumDepth},  // deep and unterminated
        {"[[[\"\x01\"]]]", 2},                                           // too deep before the fault
    };
    for (const auto& [name, parse] : parsers) {
        for (const auto& [text, maximumDepth] : tooDeep) {
            // Only the first 40 characters go into the trace, since some of these texts are
            // 200,000 characters long.
            SCOPED_TRACE(name + ": " + text.substr(0, 40));
            try {
                parse(text, maximumDepth);
                ADD_FAILURE() << "parsed";
            } catch (const DecodingError& error) {
                EXPECT_EQ(error.code, Code::dataCorrupted);
                EXPECT_STREQ(error.what(), JsonDocument::nestingTooDeep);
            }
        }
    }
}

// A secret document reads as any other: the same values, and failures at the same paths.
TEST(JsonReaderTest, ASecretDocumentReadsAsAnyOther) {
    // Whitespace around the root is skipped, but whitespace inside strings is kept, so the string
    // "  " reads back as two spaces.
    const std::string text = R"( {"a":[1,"  "],"b":null,"c":"x y"} )";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // parseSecret is called without a depth, so it uses its default limit.
    const auto document = JsonDocument::parseSecret(bytes);
    const auto object = document.root().readObject();
    EXPECT_EQ(object.size(), 3u);
    EXPECT_EQ(object.requiredValue("a").readArray()[1].readString(), "  ");
    EXPECT_EQ(object.required<std::string>("c"), "x y");
    try {
        // Reading a number as a string fails. Its coding path must equal the path that the
        // ordinary parser gives the same element.
        object.requiredValue("a").readArray()[0].readString();
        ADD_FAILURE() << "read";
    } catch (const DecodingError& error) {
        EXPECT_EQ(
            error.codingPath,
            JsonDocument::parse(text).root().readObject().requiredValue("a").readArray()[0].codingPath());
    }
    // parseSecret accepts any kind of root value, including a bare number, an empty container and
    // null, not only objects.
    for (const std::string scalar : {"7", "\"    \"", "[]", "{}", "null"}) {
        SCOPED_TRACE(scalar);
        EXPECT_NO_THROW(JsonDocument::parseSecret(
            std::span(reinterpret_cast<const std::uint8_t*>(scalar.data()), scalar.size())));
    }
    // Strings with every kind of character and escape read the same.
    for (const std::string string :
         {"\"\\ud83d\\ude00\"", "\"\\u0000\"", "\"\\u00E9\\u20ac\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
          "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"",
          "\"\x7F ~\""}) {
        SCOPED_TRACE(string);
        const auto secret = JsonDocument::parseSecret(
            std::span(reinterpret_cast<const std::uint8_t*>(string.data()), string.size()));
        // Each string is checked against the ordinary parser's reading of the same text rather
        // than against a fixed value.
        EXPECT_EQ(secret.root().readString(), JsonDocument::parse(string).root().readString());
    }
    // The standard alphabet's + and / are accepted in secret decoding too, giving 0xFB, 0xFF.
    EXPECT_EQ(decodeSecretJson<std::vector<std::uint8_t>>(
                  std::span(reinterpret_cast<const std::uint8_t*>("\"+/8=\""), 6)),
              (std::vector<std::uint8_t>{0xFB, 0xFF}));
}

// The parser gathers each token's raw text in a buffer of its own that grows as the token is read
// and is freed unwiped, as is each smaller one it outgrows. A secret that is the longest token read
// so far would leave its first part in those: no piece of its text may be left anywhere.
TEST(JsonReaderTest, ASecretReadFirstLeavesNoPieceOfItsText) {
    // Skipped when testsupport::deadStackKeepsParsedText is set; the skip message ties that flag
    // to sanitizer builds.
    if (testsupport::deadStackKeepsParsedText) {
        GTEST_SKIP() << "not under the sanitizers";
    }
    std::vector<std::uint8_t> secret(32);
    for (std::size_t index = 0; index < secret.size(); ++index) {
        // Bytes follow 0x4D + 71 * index, cut to eight bits: index 4 gives 77 + 284 = 361, stored
        // as 105.
        secret[index] = static_cast<std::uint8_t>(0x4D + 71 * index);
    }
    // Computed outside the block, so the pieces outlive the buffers wiped inside it and can be
    // searched for afterwards.
    const auto pieces = testsupport::MaskedText::base64Pieces("secret", secret, 8, 4);
    {
        auto encoded = Base64::encode(secret);
        std::string text;
        // The reserve covers the 6-character prefix, the encoded text and the 2-character suffix
        // exactly. The string therefore never reallocates, and never frees a block that holds part
        // of the secret.
        text.reserve(encoded.size() + 8);
        text.append("{\"k\":\"");
        text.append(encoded);
        text.append("\"}");
        ::explicit_bzero(encoded.data(), encoded.size());
        const auto document = JsonDocument::parseSecret(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        // The bytes read back are compared, then wiped before the vector is destroyed.
        auto read = document.root().readObject().required<std::vector<std::uint8_t>>("k");
        EXPECT_EQ(read, secret);
        ::explicit_bzero(read.data(), read.size());
        ::explicit_bzero(text.data(), text.size());
    }
    // By this point every buffer the test owned has been wiped or destroyed, so any piece found
    // must have been left by the parser or the decoder.
    EXPECT_EQ(testsupport::findInOwnMemory(pieces), std::vector<std::string>{});
}

struct SecretRecord {
    std::vector<std::uint8_t> k;
    // Reads the one required member k as Base64 bytes. A document that parses can therefore still
    // fail while decoding, as the not Base64 case does.
    static SecretRecord fromJson(const JsonObjectReader& in) {
        return SecretRecord{in.required<std::vector<std::uint8_t>>("k")};
    }
};

// A secret document that is refused, wherever the fault lies (inside the secret, after it, a
// document cut short), leaves no piece of the secret anywhere: not in the buffers the parser frees,
// not in the error's text. Nor does one that parses but fails to decode.
TEST(JsonReaderTest, ARefusedSecretDocumentLeavesNoPieceOfTheSecret) {
    if (testsupport::deadStackKeepsParsedText) {
        GTEST_SKIP() << "not under the sanitizers";
    }
    std::vector<std::uint8_t> secret(600);
    for (std::size_t index = 0; index < secret.size(); ++index) {
        // 600 bytes encode to 800 Base64 characters, so cases that stop at 400 or 500 characters
        // end well inside the secret's text. The index / 7 term makes bytes 256 apart differ; with
        // the odd step of 89 alone, values repeat every 256 indices.
        secret[index] = static_cast<std::uint8_t>(0xB7 + 89 * index + index / 7);
    }
    const auto pieces = testsupport::MaskedText::base64Pieces("secret", secret, 8, 4);
    struct Case {
        const char* name;
        const char* before;  // the document: `before`, the secret's text from `from` to `to`, `after`
        std::size_t from;
        std::size_t to;  // 0 for the end of the text
        const char* after;
        std::size_t maximumDepth = JsonDocument::defaultMaximumDepth;
    };
    // Each case puts part or all of the secret's text into a document that must be refused. All
    // but the last are refused by the parser; the last is refused by Base64 decoding. The nesting
    // case sets a limit of 3, so the deep array after the secret is what fails.
    const Case cases[] = {
        {"cut short inside the secret", "{\"k\":\"", 0, 500, ""},
        {"cut short after the secret", "{\"k\":\"", 0, 0, "\""},
        {"a fault after the secret", "{\"k\":\"", 0, 0, "\",}"},
        {"text after the document", "{\"k\":\"", 0, 0, "\"} x"},
        {"a control character inside the secret", "{\"k\":\"", 0, 400, "\x01\"}"},
        {"a bad escape inside the secret", "{\"k\":\"", 0, 400, "\\q\"}"},
        {"a lone surrogate inside the secret", "{\"k\":\"", 0, 400, "\\uD800x\"}"},
        {"bad UTF-8 inside the secret", "{\"k\":\"", 0, 400, "\xC0\xAF\"}"},
        {"the secret as a key of a document cut short", "{\"", 0, 0, "\":1"},
        {"the secret without quotes", "{\"k\":", 0, 0, "}"},
        {"nesting too deep after the secret", "{\"k\":\"", 0, 0, "\",\"d\":[[[[1]]]]}", 3},
        {"not Base64", "{\"k\":\"", 0, 400, "*\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        {
            auto encoded = Base64::encode(secret);
            // A to of 0 copies the whole 800-character encoding. Otherwise the copy stops at that
            // index: 500, for example, leaves the document cut off inside the string.
            const std::size_t to = c.to == 0 ? encoded.size() : c.to;
            std::string text;
            // Reserved to the exact final length, so appending never reallocates and frees an
            // unwiped partial copy.
            text.reserve(std::strlen(c.before) + encoded.size() + std::strlen(c.after));
            text.append(c.before);
            // One character at a time: a vectorised copy leaves runs of the secret in registers,
            // which the next call through the dynamic linker saves on the stack.
            for (std::size_t index = c.from; index < to; ++index) {
                text.push_back(encoded[index]);
            }
            text.append(c.after);
            ::explicit_bzero(encoded.data(), encoded.size());
            try {
                // A successful read is itself the failure. Its bytes are still wiped, so they do
                // not turn up in the memory search.
                auto read = decodeSecretJson<SecretRecord>(
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                    c.maximumDepth);
                ADD_FAILURE() << "read";
                ::explicit_bzero(read.k.data(), read.k.size());
            } catch (const DecodingError& failure) {
                // The message and the coding path are joined into one string and scanned below;
                // they are the only text the failure carries out of the block.
                error = std::string(failure.what()) + " at " + failure.codingPath;
            }
            ::explicit_bzero(text.data(), text.size());
        }
        for (const auto& piece : pieces) {
            // Every start offset is tried, so a piece appearing anywhere in the message or the
            // path is caught.
            for (std::size_t at = 0; at + piece.size() <= error.size(); ++at) {
                EXPECT_FALSE(piece.matches(reinterpret_cast<const std::uint8_t*>(error.data() + at)))
                    << piece.name() << " in the error: " << error.substr(0, 200);
            }
        }
        // Memory is searched after each case, so any residue is tied to the case that left it.
        EXPECT_EQ(testsupport::findInOwnMemory(pieces), std::vector<std::string>{});
    }
}

TEST(JsonReaderTest, ParsesBytesAsWellAsText) {
    const std::string text = "{\"a\":[true]}";
    // parse also takes a span of bytes directly, and a vector<bool> decodes from an array of JSON
    // booleans.
    const auto document = JsonDocument::parse(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const auto object = document.root().readObject();
    EXPECT_TRUE(object.required<std::vector<bool>>("a").at(0));
}

}  // namespace
}  // namespace olvista
