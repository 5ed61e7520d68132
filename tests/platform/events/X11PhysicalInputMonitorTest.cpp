#include <gtest/gtest.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/events/X11EventPoster.hpp"
#include "platform/events/X11PhysicalInputMonitor.hpp"
#include "tests/fakes/XvfbServer.hpp"

namespace platform {
namespace {

struct Counts {
    std::atomic<int> synthetic{0};
    std::atomic<int> hardware{0};
};

bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A client whose XTest input goes through a second master device: its XTEST pointer is a device
// the agent does not post through, so the monitor takes its events for hardware.
class SecondDeviceClient {
public:
    explicit SecondDeviceClient(const std::string& displayName) {
        connection_ = xcb_connect(displayName.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        std::free(xcb_input_xi_query_version_reply(connection_, xcb_input_xi_query_version(connection_, 2, 2),
                                                   nullptr));
        struct {
            xcb_input_hierarchy_change_t head;
            std::uint16_t nameLength;
            std::uint8_t sendCore;
            std::uint8_t enable;
            char name[8];
        } addMaster{};
        addMaster.head.type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_ADD_MASTER;
        addMaster.head.len = sizeof addMaster / 4;
        addMaster.nameLength = 6;
        addMaster.sendCore = 1;
        addMaster.enable = 1;
        std::memcpy(addMaster.name, "second", 6);
        xcb_input_xi_change_hierarchy(connection_, 1, &addMaster.head);

        auto* devices = xcb_input_xi_query_device_reply(
            connection_, xcb_input_xi_query_device(connection_, XCB_INPUT_DEVICE_ALL), nullptr);
        for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem > 0;
             xcb_input_xi_device_info_next(&it)) {
            const std::string name(xcb_input_xi_device_info_name(it.data),
                                   static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
            if (name == "second pointer")
                masterPointer_ = it.data->deviceid;
        }
        std::free(devices);
        xcb_input_xi_set_client_pointer(connection_, XCB_NONE, masterPointer_);
        sync();
    }
    ~SecondDeviceClient() { xcb_disconnect(connection_); }

    bool ok() const { return masterPointer_ != 0; }
    void move(std::int16_t x, std::int16_t y) {
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
        sync();
    }
    void sync() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    std::uint16_t masterPointer_ = 0;
};

TEST(X11PhysicalInputMonitorTest, OwnEventsAreSyntheticAndASecondDeviceIsHardware) {
    const auto server = fakes::XvfbServer::start(64, 64);
    if (!server)
        GTEST_SKIP() << "Xvfb is not available";
    X11PhysicalInputMonitor monitor(server->displayName());
    ASSERT_TRUE(monitor.isAvailable());
    EXPECT_EQ(monitor.syntheticDeviceIds().size(), 2u);  // the core XTEST pointer and keyboard

    Counts counts;
    const auto token = monitor.install(
        [&](const PhysicalInputEvent& event) { ++(event.isSynthetic ? counts.synthetic : counts.hardware); });
    ASSERT_TRUE(token.has_value());

    X11EventPoster poster(server->displayName());
    SyntheticEvent move;
    move.type = SyntheticEvent::Type::mouseMoved;
    move.x = 10;
    move.y = 10;
    SyntheticEvent key;
    key.type = SyntheticEvent::Type::keyDown;
    key.keyDown = true;
    poster.post(move);
    poster.post(key);
    key.type = SyntheticEvent::Type::keyUp;
    key.keyDown = false;
    poster.post(key);
    poster.sync();
    EXPECT_TRUE(waitFor([&] { return counts.synthetic >= 3; }));
    EXPECT_EQ(counts.hardware, 0);

    SecondDeviceClient second(server->displayName());
    ASSERT_TRUE(second.ok());
    second.move(30, 30);
    EXPECT_TRUE(waitFor([&] { return counts.hardware >= 1; }));

    // A removed handler runs no more: events a newer handler sees do not reach it.
    monitor.remove(*token);
    const int seen = counts.synthetic + counts.hardware;
    std::atomic<int> later{0};
    const auto next = monitor.install([&](const PhysicalInputEvent&) { ++later; });
    ASSERT_TRUE(next.has_value());
    second.move(40, 40);
    EXPECT_TRUE(waitFor([&] { return later >= 1; }));
    EXPECT_EQ(counts.synthetic + counts.hardware, seen);
    monitor.remove(*next);
}

}  // namespace
}  // namespace platform
