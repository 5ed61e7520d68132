#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/events/X11DisplayPowerBackend.hpp"
#include "tests/fakes/FakePowerBackend.hpp"
#include "tests/fakes/XvfbServer.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A display whose screen saver the test sets and reads back on its own connection. (Xvfb has no
// DPMS, so the screen saver is what shows the backend's effect here.)
struct DisplayFixture : ::testing::Test {
    void SetUp() override {
        server = fakes::XvfbServer::start(320, 240);
        if (!server)
            GTEST_SKIP() << "Xvfb is not available";
        connection = xcb_connect(server->displayName().c_str(), nullptr);
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        backend = std::make_unique<X11DisplayPowerBackend>(machine, server->displayName());
    }
    void TearDown() override {
        backend.reset();
        if (connection != nullptr)
            xcb_disconnect(connection);
    }

    bool screenSaverIsOn() {
        auto* reply = xcb_screensaver_query_info_reply(connection,
                                                       xcb_screensaver_query_info(connection, root), nullptr);
        const bool on = reply != nullptr && reply->state == XCB_SCREENSAVER_STATE_ON;
        std::free(reply);
        return on;
    }
    // The X server starts its screen saver after `seconds` without input, on its own clock.
    void blankAfter(std::int16_t seconds) {
        xcb_set_screen_saver(connection, seconds, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED);
        xcb_force_screen_saver(connection, XCB_SCREEN_SAVER_RESET);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

    fakes::FakePowerBackend machine;
    std::unique_ptr<fakes::XvfbServer> server;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::unique_ptr<X11DisplayPowerBackend> backend;
};

TEST_F(DisplayFixture, AssertionsAreTheMachinesOwn) {
    const auto identifier = backend->createAssertion("PreventUserIdleDisplaySleep", 255, "streaming");
    ASSERT_TRUE(identifier);
    backend->releaseAssertion(*identifier);
    EXPECT_EQ(machine.calls, (std::vector<fakes::FakePowerBackend::Call>{
                                 {"createAssertion", "PreventUserIdleDisplaySleep", 255},
                                 {"releaseAssertion", {}, *identifier}}));
}

TEST_F(DisplayFixture, DeclaringUserActivityEndsTheScreenSaver) {
    blankAfter(600);
    xcb_force_screen_saver(connection, XCB_SCREEN_SAVER_ACTIVE);
    ASSERT_TRUE(screenSaverIsOn());
    EXPECT_EQ(backend->displayIsOn(), false);
    backend->declareUserActivity();
    EXPECT_FALSE(screenSaverIsOn());
    EXPECT_EQ(backend->displayIsOn(), true);
}

// The one test here that waits on the X server's own clock: blanking is a timeout of the server.
TEST_F(DisplayFixture, AnActivityKeepsTheScreenFromBlankingUntilItsLastOneEnds) {
    const auto first = backend->beginActivity(0, "streaming");
    const auto second = backend->beginActivity(0, "streaming");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    blankAfter(1);
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(screenSaverIsOn());

    backend->endActivity(*first);
    backend->endActivity(*first);  // ending twice changes nothing
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(screenSaverIsOn()) << "one activity is still held";

    backend->endActivity(*second);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!screenSaverIsOn() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(screenSaverIsOn());
}

TEST(X11DisplayPowerBackendTest, WithoutADisplayActivitiesAreRefusedAndNothingFails) {
    fakes::FakePowerBackend machine;
    X11DisplayPowerBackend backend(machine, "/nonexistent/brivon-test-display:0");
    EXPECT_FALSE(backend.beginActivity(0, "streaming"));
    EXPECT_EQ(backend.displayIsOn(), std::nullopt);
    backend.declareUserActivity();
    EXPECT_TRUE(backend.createAssertion("PreventUserIdleDisplaySleep", 255, "streaming"));
}

}  // namespace
}  // namespace platform
