/*
 * Checks UTF8's validation, UTF-16 length, repair and truncation helpers against boundary and
 * malformed byte sequences. Valid text must pass isValid and report its UTF-16 unit count.
 * Malformed text must fail isValid, make utf16Length return nullopt and become valid after
 * repairing. repairing is pinned to one replacement sequence per rejected byte.
 * prefixOfWholeCharacters is pinned to cutting only between whole characters, where one character
 * may span several code points.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "olvista/core/UTF8.hpp"

namespace olvista {
namespace {

// Code points below U+10000 count as one UTF-16 unit and those above as two, so the mixed example
// totals 4 + 1 + 2 = 7. The NUL row is built with an explicit length so the NUL stays inside the
// string, and it counts as an ordinary unit.
TEST(UTF8Test, CountsUTF16UnitsOfValidText) {
    const std::vector<std::pair<std::string, std::size_t>> cases{
        {"", 0},
        {"abc", 3},
        {std::string("a\0b", 3), 3},
        {"\xC2\x80", 1},                      // U+0080, smallest two-byte
        {"\xDF\xBF", 1},                      // U+07FF
        {"\xE0\xA0\x80", 1},                  // U+0800, smallest three-byte
        {"\xED\x9F\xBF", 1},                  // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", 1},                  // U+E000, just above them
        {"\xEF\xBF\xBF", 1},                  // U+FFFF
        {"\xF0\x90\x80\x80", 2},              // U+10000, smallest four-byte: a surrogate pair
        {"\xF4\x8F\xBF\xBF", 2},              // U+10FFFF, the last code point
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", 7},  // "café 😀"
    };
    for (const auto& [text, units] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_TRUE(UTF8::isValid(text));
        EXPECT_EQ(UTF8::utf16Length(text), units);
    }
}

// The rows cover stray continuation bytes, overlong forms, surrogates encoded directly, values
// past U+10FFFF, bytes that never occur, truncated sequences and bad continuation bytes, including
// a bad sequence that follows valid text.
TEST(UTF8Test, RefusesMalformedSequences) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\x80", "stray continuation byte"},
        {"a\xBF", "stray continuation byte after ASCII"},
        {"\xC0\x80", "overlong NUL"},
        {"\xC1\xBF", "overlong two-byte"},
        {"\xE0\x80\x80", "overlong three-byte"},
        {"\xE0\x9F\xBF", "overlong U+07FF in three bytes"},
        {"\xF0\x80\x80\x80", "overlong four-byte"},
        {"\xF0\x8F\xBF\xBF", "overlong U+FFFF in four bytes"},
        {"\xED\xA0\x80", "high surrogate U+D800"},
        {"\xED\xBF\xBF", "low surrogate U+DFFF"},
        {"\xED\xA0\xBD\xED\xB8\x80", "surrogate pair encoded as two sequences"},
        {"\xF4\x90\x80\x80", "U+110000"},
        {"\xF5\x80\x80\x80", "lead byte F5"},
        {"\xFF", "byte FF"},
        {"\xFE", "byte FE"},
        {"\xC3", "truncated two-byte"},
        {"\xE2\x82", "truncated three-byte"},
        {"\xF0\x9F\x98", "truncated four-byte"},
        {"\xC3(", "bad continuation"},
        {"\xE2\x28\xA1", "bad second byte"},
        {"\xE2\x82\x28", "bad third byte"},
        {"\xF0\x9F\x98\x28", "bad fourth byte"},
        {"ok\xC3\xA9\xC3", "valid text then a truncated sequence"},
    };
    for (const auto& [text, name] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(UTF8::isValid(text));
        EXPECT_EQ(UTF8::utf16Length(text), std::nullopt);
        // Whatever the shape of the error, the repaired output must itself pass validation.
        EXPECT_TRUE(UTF8::isValid(UTF8::repairing(text)));
    }
}

// Each rejected byte becomes its own replacement sequence rather than one per bad run. The
// overlong pair gives two. A three-byte sequence cut short by '(' gives two and keeps the '('. An
// encoded surrogate gives three. Valid text passes through byte for byte.
TEST(UTF8Test, RepairingReplacesEachBadByteAndKeepsTheRest) {
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {std::string("a\xFF") + "b", "a" + replacement + "b"},
        {"\xC0\x80", replacement + replacement},
        {"ok\xC3", "ok" + replacement},
        {"\xE2\x82(", replacement + replacement + "("},
        {"\xED\xA0\x80x", replacement + replacement + replacement + "x"},
    };
    for (const auto& [text, repaired] : cases) {
        EXPECT_EQ(UTF8::repairing(text), repaired);
    }
}

// The maximum is a byte count, and the result is the longest prefix of whole characters that fits.
// A multi-byte sequence ending past the limit is dropped whole. So is a letter with a combining
// mark, or a joined emoji sequence, since each counts as one character. In the family row a limit
// of 11 leaves only 'a', because 'a' plus the 11-byte sequence needs 12.
TEST(UTF8Test, PrefixOfWholeCharactersNeverSplitsACharacter) {
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman, ZWJ, girl: 11 bytes
    const struct {
        std::string text;
        std::size_t maximum;
        std::string expected;
    } cases[] = {
        {"short", 63, "short"},
        {"abcdef", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"},          // the two-byte é would end past the limit
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},  // exactly at the limit
        {"e\xCC\x81x", 2, ""},            // e with a combining acute is one character of 3 bytes
        {"a" + family, 11, "a"},          // the joined emoji goes whole or not at all
        {"a" + family, 12, "a" + family},
        {"", 0, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(UTF8::prefixOfWholeCharacters(test.text, test.maximum), test.expected);
    }
}

}  // namespace
}  // namespace olvista
