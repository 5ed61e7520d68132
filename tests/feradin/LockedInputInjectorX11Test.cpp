#include <gtest/gtest.h>

#include "InputTestSupport.hpp"
#include "feradin/LockedInputInjector.hpp"
#include "platform/events/X11EventPoster.hpp"
#include "platform/keyboard/XkbKeyboardLayoutSource.hpp"
#include "tests/fakes/X11TestWindow.hpp"
#include "tests/fakes/XvfbServer.hpp"

namespace feradin {
namespace {

using namespace feradin::testing;

// The injector against a real X server: text typed in each layout, clicks, and a reset.
struct X11InjectionFixture {
    explicit X11InjectionFixture(const std::string& layout) {
        server = fakes::XvfbServer::start(320, 240);
        if (!server)
            return;
        if (!fakes::runProgram({"setxkbmap", "-display", server->displayName(), layout}))
            return;
        window = std::make_unique<fakes::X11TestWindow>(server->displayName(), 40, 30, 200, 100);
        layouts = std::make_unique<platform::XkbKeyboardLayoutSource>(server->displayName());
        poster = std::make_unique<platform::X11EventPoster>(server->displayName());
        injector = std::make_unique<LockedInputInjector>(
            std::make_unique<ThreadSerialQueue>(LockedInputInjector::queueLabel), *poster, rules,
            TextKeyLayoutCache::create(*layouts), [] { return 0.0; });
    }
    bool ready() const { return injector != nullptr; }

    void type(const std::string& text) {
        injector->submit(key(0, true, 0, text), std::nullopt);
        injector->submit(key(0, false, 0, text), std::nullopt);
    }
    bool waitForText(const std::string& expected) {
        return window->waitUntil([&] { return window->text.size() >= expected.size(); });
    }

    TestInputRules rules;
    std::unique_ptr<fakes::XvfbServer> server;
    std::unique_ptr<fakes::X11TestWindow> window;
    std::unique_ptr<platform::XkbKeyboardLayoutSource> layouts;
    std::unique_ptr<platform::X11EventPoster> poster;
    std::unique_ptr<LockedInputInjector> injector;
};

TEST(LockedInputInjectorX11Test, TextArrivesInEachLayout) {
    const struct {
        const char* layout;
        std::string text;
    } cases[] = {
        // The euro sign and sharp s are not on the us layout.
        {"us", "Hello, World! 123 ~\xE2\x82\xAC\xC3\x9F"},
        // Umlauts on their keys, @ and the euro sign through AltGr, y and z swapped, and n with tilde
        // that the layout lacks.
        {"de",
         "Gr\xC3\xBC\xC3\x9F"
         "e @\xE2\x82\xAC yz \xC3\xB1"},
        // Accented letters on the digit row, @ and the euro sign through AltGr, a and q swapped.
        {"fr", "\xC3\xA0\xC3\xA9@\xE2\x82\xAC aq M\xC3\xB1"},
    };
    for (const auto& c : cases) {
        X11InjectionFixture f(c.layout);
        if (!f.server)
            GTEST_SKIP() << "Xvfb is not available";
        ASSERT_TRUE(f.ready()) << c.layout;
        f.type(c.text);
        EXPECT_TRUE(f.waitForText(c.text)) << c.layout << ": " << f.window->text;
        EXPECT_EQ(f.window->text, c.text) << c.layout;
        f.window->drain();
        EXPECT_TRUE(f.window->keysDown.empty()) << c.layout;
    }
}

TEST(LockedInputInjectorX11Test, ClicksLandAndAResetLeavesNothingHeld) {
    X11InjectionFixture f("us");
    if (!f.server)
        GTEST_SKIP() << "Xvfb is not available";
    ASSERT_TRUE(f.ready());
    f.injector->submit(
        InputEvent::MouseButton{InputEvent::MouseButtonType::left, true, 60, 70, {}, false, {}},
        DisplayBounds{0, 0, 320, 240});
    f.injector->submit(
        InputEvent::MouseButton{InputEvent::MouseButtonType::left, false, 60, 70, {}, false, {}},
        DisplayBounds{0, 0, 320, 240});
    // Held keys: a shifted letter and Right Option, left down by the client.
    f.injector->submit(key(230, true, option), std::nullopt);
    f.injector->submit(key(5, true, shift | option), std::nullopt);
    f.injector->submit(
        InputEvent::MouseButton{InputEvent::MouseButtonType::left, true, 100, 80, {}, false, {}},
        std::nullopt);
    EXPECT_TRUE(
        f.window->waitUntil([&] { return f.window->clicks.size() >= 2 && f.window->keysDown.size() >= 3; }));
    EXPECT_EQ(f.window->clicks.front(), (fakes::X11TestWindow::Click{1, 20, 40}));

    f.injector->resetInputState();
    EXPECT_TRUE(f.window->waitUntil([&] { return f.window->keysDown.empty(); }));
}

}  // namespace
}  // namespace feradin
