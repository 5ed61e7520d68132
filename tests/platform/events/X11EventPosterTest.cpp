#include <gtest/gtest.h>

#include "platform/events/X11EventPoster.hpp"
#include "tests/fakes/X11TestWindow.hpp"
#include "tests/fakes/XvfbServer.hpp"

namespace platform {
namespace {

SyntheticEvent key(std::uint16_t vk, bool down, std::u16string text = {}) {
    SyntheticEvent event;
    event.type = down ? SyntheticEvent::Type::keyDown : SyntheticEvent::Type::keyUp;
    event.virtualKeyCode = vk;
    event.keyDown = down;
    event.unicodeString = std::move(text);
    return event;
}

SyntheticEvent modifier(std::uint16_t vk, bool down) {
    auto event = key(vk, down);
    event.type = SyntheticEvent::Type::flagsChanged;
    return event;
}

SyntheticEvent pointer(SyntheticEvent::Type type, double x, double y) {
    SyntheticEvent event;
    event.type = type;
    event.x = x;
    event.y = y;
    return event;
}

struct PosterFixture : ::testing::Test {
    void SetUp() override {
        server = fakes::XvfbServer::start(320, 240);
        if (!server)
            GTEST_SKIP() << "Xvfb is not available";
        window = std::make_unique<fakes::X11TestWindow>(server->displayName(), 40, 30, 200, 100);
        poster = std::make_unique<X11EventPoster>(server->displayName());
    }
    void postAll(const std::vector<SyntheticEvent>& events) {
        for (const auto& event : events)
            poster->post(event);
        poster->sync();
    }

    std::unique_ptr<fakes::XvfbServer> server;
    std::unique_ptr<fakes::X11TestWindow> window;
    std::unique_ptr<X11EventPoster> poster;
};

TEST_F(PosterFixture, KeysShiftAndTextArrive) {
    postAll({key(4, true), key(4, false),                                           // h
             modifier(56, true), key(0, true), key(0, false), modifier(56, false),  // A
             key(0, true, u"\u00E9\U0001F600"), key(0, false, u"\u00E9\U0001F600"), key(49, true),
             key(49, false)});
    EXPECT_TRUE(window->waitUntil([&] { return window->text.size() >= 9; }));
    EXPECT_EQ(window->text, "hA\xC3\xA9\xF0\x9F\x98\x80 ");
    EXPECT_TRUE(window->keysDown.empty());
}

// A new keymap (a layout switch) takes back the spare keycodes' characters: text typed after it
// must not rely on what the poster had mapped before.
TEST_F(PosterFixture, TextStillArrivesAfterALayoutChange) {
    postAll({key(0, true, u"\u00E9\u20AC\u00E9"), key(0, false, u"\u00E9\u20AC\u00E9")});
    ASSERT_TRUE(window->waitUntil([&] { return window->text.size() >= 7; }));
    ASSERT_TRUE(fakes::runProgram({"setxkbmap", "-display", server->displayName(), "de"}));
    postAll({key(0, true, u"\u20AC\u00E9!"), key(0, false, u"\u20AC\u00E9!")});
    EXPECT_TRUE(window->waitUntil([&] { return window->text.size() >= 13; }, std::chrono::seconds(2)));
    EXPECT_EQ(window->text, "\xC3\xA9\xE2\x82\xAC\xC3\xA9\xE2\x82\xAC\xC3\xA9!");
}

TEST_F(PosterFixture, CapsLockFollowsTheWantedState) {
    postAll({modifier(57, true), key(0, true), key(0, false), modifier(57, true), key(0, true), key(0, false),
             modifier(57, false), key(0, true), key(0, false)});
    EXPECT_TRUE(window->waitUntil([&] { return window->text.size() >= 3; }));
    EXPECT_EQ(window->text, "AAa");
}

TEST_F(PosterFixture, ClicksLandWhereAimed) {
    postAll({pointer(SyntheticEvent::Type::mouseMoved, 5, 5),
             pointer(SyntheticEvent::Type::leftMouseDown, 60, 70),
             pointer(SyntheticEvent::Type::leftMouseUp, 60, 70),
             pointer(SyntheticEvent::Type::leftMouseDown, 239, 129),
             pointer(SyntheticEvent::Type::leftMouseDragged, 100, 50),
             pointer(SyntheticEvent::Type::leftMouseUp, 100, 50)});
    EXPECT_TRUE(window->waitUntil([&] { return window->clicks.size() >= 2; }));
    EXPECT_EQ(window->clicks, (std::vector<fakes::X11TestWindow::Click>{{1, 20, 40}, {1, 199, 99}}));
}

TEST_F(PosterFixture, WheelStepsBecomeButtons) {
    SyntheticEvent lines = pointer(SyntheticEvent::Type::scrollWheel, 50, 50);
    lines.wheel1 = 2;
    lines.wheel2 = -1;
    SyntheticEvent pixels = lines;
    pixels.scrollUnit = SyntheticEvent::ScrollUnit::pixel;
    pixels.wheel1 = -6;
    pixels.wheel2 = 0;
    postAll({lines, pixels, pixels});
    EXPECT_TRUE(window->waitUntil([&] { return window->clicks.size() >= 4; }));
    EXPECT_EQ(window->clicks,
              (std::vector<fakes::X11TestWindow::Click>{{4, 10, 20}, {4, 10, 20}, {7, 10, 20}, {5, 10, 20}}));
}

}  // namespace
}  // namespace platform
