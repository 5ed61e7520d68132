/*
 * Checks that firstUserVisibleCharacters counts grapheme clusters rather than bytes or code
 * points: a combining accent stays with its letter, a flag's two regional indicators stay
 * together, and a zero-width-joined emoji sequence counts as one. Plain text is cut at the count,
 * and short or empty text comes back whole.
 */
#include <gtest/gtest.h>

#include "kestrand/daemon/UserVisibleCharacters.hpp"

namespace kestrand {
namespace {

TEST(UserVisibleCharactersTest, CutsBetweenCharactersAsPeopleSeeThem) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::string(600, 'e'), 512, std::string(512, 'e')},
        {"short", 512, "short"},
        {"e\u0301tude", 1, "e\u0301"},  // letter with a combining accent
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 1, "\U0001F1E9\U0001F1EA"},  // two flags
        {"\U0001F469\u200D\U0001F4BB!", 1, "\U0001F469\u200D\U0001F4BB"},         // a joined emoji sequence
        {"", 3, ""},
    };
    for (const auto& [text, count, expected] : cases) {
        EXPECT_EQ(firstUserVisibleCharacters(text, count), expected) << text;
    }
}

}  // namespace
}  // namespace kestrand
