/*
 * Drives XkbKeyboardLayoutSource against a private Xvfb server, switching its keyboard layout with
 * setxkbmap and checking the text each virtual key code gives at each level. After each switch the
 * source must report a change through its handler, and currentLayout must then translate by the
 * new layout. The Xvfb tests skip when the server cannot be started.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/keyboard/XkbKeyboardLayoutSource.hpp"
#include "tests/fakes/X11TestWindow.hpp"
#include "tests/fakes/XvfbServer.hpp"

namespace platform {
namespace {

// One expectation: the text a key gives at a level, or nullopt when it gives none.
struct LayoutCase {
    std::uint16_t virtualKeyCode;
    KeyLevel level;
    std::optional<std::string> text;
};

// Keys by virtual key code: 0 is the A key, 12 Q, 6 Z, 14 E, 19 the digit 2, 50 the key left of 1,
// 36 Return.
TEST(XkbKeyboardLayoutSourceTest, TranslatesTheActiveLayoutAndFollowsChanges) {
    const auto server = fakes::XvfbServer::start(64, 64);
    if (!server)
        GTEST_SKIP() << "Xvfb is not available";
    // Sets a known layout before the source is created, so the first pass of the loop does not
    // depend on the server's default.
    ASSERT_TRUE(fakes::runProgram({"setxkbmap", "-display", server->displayName(), "us"}));
    XkbKeyboardLayoutSource source(server->displayName());
    // Atomic because the wait loop below only sleeps while the handler raises it, so the
    // increments come from another thread.
    std::atomic<int> changes{0};
    source.setLayoutChangedHandler([&] { ++changes; });

    const struct {
        const char* layout;
        std::vector<LayoutCase> cases;
    } layouts[] = {
        {"us",
         {{0, KeyLevel::base, "a"},
          {0, KeyLevel::shift, "A"},
          {6, KeyLevel::base, "z"},
          {19, KeyLevel::shift, "@"},
          {50, KeyLevel::base, "`"},
          {36, KeyLevel::base, "\r"}}},
        {"de",
         {{6, KeyLevel::base, "y"},
          {16, KeyLevel::base, "z"},
          {12, KeyLevel::levelThree, "@"},
          {14, KeyLevel::levelThree, "\xE2\x82\xAC"},
          {19, KeyLevel::shift, "\""},
          {50, KeyLevel::base, std::nullopt}}},  // a dead key
        {"fr",
         {{12, KeyLevel::base, "a"},
          {0, KeyLevel::base, "q"},
          {19, KeyLevel::base, "\xC3\xA9"},
          {14, KeyLevel::levelThree, "\xE2\x82\xAC"},
          {19, KeyLevel::shift, "2"}}},
    };
    for (const auto& layout : layouts) {
        if (std::string_view(layout.layout) != "us") {
            // Each switch must raise the counter within five seconds before the layout is read
            // again. Otherwise the translations could still come from the previous layout.
            const int before = changes;
            ASSERT_TRUE(fakes::runProgram({"setxkbmap", "-display", server->displayName(), layout.layout}));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (changes == before && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_GT(changes, before) << layout.layout;
        }
        // Fetched anew for every layout, so each check uses the layout reported after the latest
        // switch.
        const auto current = source.currentLayout();
        ASSERT_TRUE(current) << layout.layout;
        for (const auto& c : layout.cases) {
            EXPECT_EQ(current->translate(c.virtualKeyCode, c.level), c.text)
                << layout.layout << " vk " << c.virtualKeyCode << " level " << static_cast<int>(c.level);
        }
        // A virtual key code without an X keycode translates to nothing.
        EXPECT_EQ(current->translate(63, KeyLevel::base), std::nullopt);
    }
}

// The agent reaches the third level by pressing the right Alt key; where that key is plain Alt,
// the third level must not be offered, or text would be typed as Alt shortcuts.
TEST(XkbKeyboardLayoutSourceTest, NoThirdLevelWhenRightAltDoesNotSelectIt) {
    const auto server = fakes::XvfbServer::start(64, 64);
    if (!server)
        GTEST_SKIP() << "Xvfb is not available";
    // lv3:ralt_alt keeps the de layout but makes right Alt plain Alt. Base and shift still
    // translate, as the checks below show.
    ASSERT_TRUE(
        fakes::runProgram({"setxkbmap", "-display", server->displayName(), "de", "-option", "lv3:ralt_alt"}));
    XkbKeyboardLayoutSource source(server->displayName());
    const auto layout = source.currentLayout();
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->translate(12, KeyLevel::base), "q");
    EXPECT_EQ(layout->translate(12, KeyLevel::shift), "Q");
    EXPECT_EQ(layout->translate(12, KeyLevel::levelThree), std::nullopt);
    EXPECT_EQ(layout->translate(14, KeyLevel::shiftLevelThree), std::nullopt);
}

TEST(XkbKeyboardLayoutSourceTest, RefusesADisplayThatCannotBeOpened) {
    // Construction itself throws, so no source exists for a display it could not open.
    EXPECT_THROW(XkbKeyboardLayoutSource(":4095"), KeyboardError);
}

}  // namespace
}  // namespace platform
