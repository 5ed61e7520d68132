/*
 * Checks how typed text becomes key events. A layout is scanned into a map from each character to
 * a key code and modifier flags. Text-carrying presses are then expanded through that map into
 * press and release pairs. Helpers are also checked for fallback virtual key codes,
 * control-character detection and splitting text into grapheme clusters.
 */
#include <gtest/gtest.h>

#include "InputTestSupport.hpp"
#include "feradin/CharacterKeyMapping.hpp"
#include "tests/fakes/FakeKeyboardLayout.hpp"

namespace feradin {
namespace {

using namespace feradin::testing;
using platform::FakeKeyboardLayout;
using platform::KeyLevel;
using TextKey = CharacterKeyMapping::TextKey;

// A few keys of a layout with a third level: a/A on the a key (vk 0), b/B (vk 11), the euro sign
// at level three of e (vk 14), a dead key on the grave key (vk 50), control characters on Return
// and Tab, and a second key that also types "a" (vk 12, the q key) which must lose to the a key.
FakeKeyboardLayout sampleLayout() {
    return FakeKeyboardLayout({
        {{0, KeyLevel::base}, "a"},
        {{0, KeyLevel::shift}, "A"},
        {{11, KeyLevel::base}, "b"},
        {{11, KeyLevel::shift}, "B"},
        {{14, KeyLevel::base}, "e"},
        {{14, KeyLevel::levelThree}, "\xE2\x82\xAC"},
        {{14, KeyLevel::shiftLevelThree}, "E"},
        {{12, KeyLevel::base}, "q"},
        {{12, KeyLevel::levelThree}, "a"},
        {{36, KeyLevel::base}, "\r"},
        {{48, KeyLevel::base}, "\t"},
        {{18, KeyLevel::shift}, "ab"},
    });
}

// The a key's "a" wins over the level-three "a" on vk 12. Return and Tab, whose entries are
// control characters, leave no entry, and neither does vk 18, whose entry types two characters.
// Level three becomes option, and shift plus level three becomes shift | option. Vk 0, 11, 14 and
// 12 land on codes 4, 5, 8 and 20.
TEST(CharacterKeyMappingTest, LayoutMapKeepsTheFirstKeyPerCharacter) {
    const auto map = CharacterKeyMapping::layoutMap(sampleLayout());
    const CharacterKeyMapping::LayoutMap expected{
        {"a", TextKey{4, Flags{}}},
        {"A", TextKey{4, Flags{shift}}},
        {"b", TextKey{5, Flags{}}},
        {"B", TextKey{5, Flags{shift}}},
        {"e", TextKey{8, Flags{}}},
        {"\xE2\x82\xAC", TextKey{8, Flags{option}}},
        {"E", TextKey{8, Flags{shift | option}}},
        {"q", TextKey{20, Flags{}}},
    };
    EXPECT_EQ(map, expected);
}

TEST(CharacterKeyMappingTest, ExpandsTextIntoLayoutKeys) {
    const auto map = CharacterKeyMapping::layoutMap(sampleLayout());
    // A press with code 0 and text, without command or option, is expanded: each grapheme cluster
    // becomes a press and a release on its mapped key, caps lock is dropped and shift is combined
    // with the layout's flags. For example, shifted "A" plus the level-three character gives code
    // 4 with shift, then code 8 with shift | option. A text release is dropped and every other key
    // passes through unchanged.
    const struct {
        const char* name;
        Key input;
        std::vector<Key> output;
    } cases[] = {
        {"caps lock is dropped from text keys",
         key(0, true, capsLock, "ab"),
         {key(4, true, 0, "a"), key(4, false, 0, "a"), key(5, true, 0, "b"), key(5, false, 0, "b")}},
        {"shift is kept and the layout's modifiers added",
         key(0, true, shift, "A\xE2\x82\xAC"),
         {key(4, true, shift, "A"), key(4, false, shift, "A"), key(8, true, shift | option, "\xE2\x82\xAC"),
          key(8, false, shift | option, "\xE2\x82\xAC")}},
        {"a character missing from the map has code 0",
         key(0, true, 0, "\xC3\xA9"),
         {key(0, true, 0, "\xC3\xA9"), key(0, false, 0, "\xC3\xA9")}},
        {"a grapheme cluster stays one character",
         key(0, true, 0, "e\xCC\x81"),
         {key(0, true, 0, "e\xCC\x81"), key(0, false, 0, "e\xCC\x81")}},
        {"a text release gives nothing", key(0, false, 0, "ab"), {}},
        {"command text is not expanded", key(0, true, command, "a"), {key(0, true, command, "a")}},
        {"option text is not expanded", key(0, true, option, "a"), {key(0, true, option, "a")}},
        {"a key code is not expanded", key(4, true, shift, "A"), {key(4, true, shift, "A")}},
        {"code 0 without text is not expanded", key(0, true), {key(0, true)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CharacterKeyMapping::expandedKeys(c.input, map), c.output) << c.name;
}

// No layout is involved: case is folded first, so "A" and the Kelvin sign find their lower-case
// keys. An unlisted character such as "!", two characters or an empty string give no code.
TEST(CharacterKeyMappingTest, FallbackVirtualKeyCodes) {
    const struct {
        const char* character;
        std::optional<std::uint16_t> vk;
    } cases[] = {
        {"a", 0},
        {"A", 0},
        {"b", 11},
        {"6", 22},
        {"5", 23},
        {" ", 49},
        {"`", 50},
        {"'", 39},
        {"\\", 42},
        {"]", 30},
        {"=", 24},
        {"\xE2\x84\xAA" /* Kelvin sign lower-cases to k */, 40},
        {"\xC3\xA9", std::nullopt},
        {"!", std::nullopt},
        {"ab", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CharacterKeyMapping::fallbackVirtualKeyCode(c.character), c.vk) << c.character;
    }
}

// NUL, 0x1B, 0x1F and 0x7F each count, an embedded NUL included, which is why that case is built
// with an explicit length of 3; space, the two-byte sequence and the empty string do not.
TEST(CharacterKeyMappingTest, ControlCharacters) {
    const struct {
        std::string text;
        bool control;
    } cases[] = {{"abc", false},      {std::string("a\0b", 3), true},
                 {"\x1F", true},      {"\x7F", true},
                 {"\x1B", true},      {" ", false},
                 {"\xC2\x80", false}, {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(CharacterKeyMapping::containsControlCharacter(c.text), c.control);
}

// The four-byte sequence, and the e with the two bytes after it, each stay one element; an empty
// string gives an empty vector.
TEST(CharacterKeyMappingTest, CharactersAreGraphemeClusters) {
    EXPECT_EQ(CharacterKeyMapping::characters("ab\xF0\x9F\x98\x80"
                                              "e\xCC\x81"),
              (std::vector<std::string>{"a", "b", "\xF0\x9F\x98\x80", "e\xCC\x81"}));
    EXPECT_TRUE(CharacterKeyMapping::characters("").empty());
}

}  // namespace
}  // namespace feradin
