// Latency of the agent's local input path: from an input event handed to the injector to the X
// server delivering it to a window on the login screen (a private Xvfb).
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "feradin/LockedInputInjector.hpp"
#include "platform/events/X11EventPoster.hpp"
#include "tests/fakes/XvfbServer.hpp"

namespace {

using olvista::InputEvent;

// Lets every event through: the policy's cost is not what is measured here.
class PassAllRules final : public feradin::LockedInputRules {
public:
    std::optional<InputEvent> sanitizedEvent(const InputEvent& event,
                                             const std::optional<feradin::DisplayBounds>&) const override {
        return event;
    }
    bool allowsKey(const InputEvent::Key&) const override { return true; }
    bool isCommandA(const InputEvent::Key&) const override { return false; }
};

// A full-screen window that blocks until the next event of the kinds it asked for.
class Receiver {
public:
    explicit Receiver(const std::string& displayName) {
        connection_ = xcb_connect(displayName.c_str(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const xcb_window_t window = xcb_generate_id(connection_);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                          screen->width_in_pixels, screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection_, window);
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    ~Receiver() { xcb_disconnect(connection_); }

    // Waits for an event of the given core type; false when the connection broke.
    bool waitFor(std::uint8_t type) {
        while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
            const bool match = (event->response_type & 0x7F) == type;
            std::free(event);
            if (match)
                return true;
        }
        return false;
    }

private:
    xcb_connection_t* connection_ = nullptr;
};

struct Setup {
    std::unique_ptr<fakes::XvfbServer> server = fakes::XvfbServer::start(320, 240);
    std::unique_ptr<Receiver> receiver;
    std::unique_ptr<platform::X11EventPoster> poster;
    PassAllRules rules;
    std::unique_ptr<feradin::LockedInputInjector> injector;

    Setup() {
        if (!server)
            return;
        receiver = std::make_unique<Receiver>(server->displayName());
        poster = std::make_unique<platform::X11EventPoster>(server->displayName());
        injector = std::make_unique<feradin::LockedInputInjector>(
            std::make_unique<feradin::ThreadSerialQueue>(feradin::LockedInputInjector::queueLabel), *poster,
            rules, nullptr, [] { return 0.0; });
    }
};

void pointerMoveToWindow(benchmark::State& state) {
    Setup setup;
    if (!setup.injector) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    double x = 10;
    for (auto _ : state) {
        x = x == 10 ? 20 : 10;  // every move changes the position, so the server reports each
        setup.injector->submit(InputEvent::MouseMove{x, 10, {}}, std::nullopt);
        if (!setup.receiver->waitFor(XCB_MOTION_NOTIFY))
            state.SkipWithError("display lost");
    }
}
BENCHMARK(pointerMoveToWindow)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->UseRealTime();

void keyPressToWindow(benchmark::State& state) {
    Setup setup;
    if (!setup.injector) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    for (auto _ : state) {
        setup.injector->submit(InputEvent::Key{4, true, {}, std::nullopt}, std::nullopt);
        if (!setup.receiver->waitFor(XCB_KEY_PRESS))
            state.SkipWithError("display lost");
        state.PauseTiming();
        setup.injector->submit(InputEvent::Key{4, false, {}, std::nullopt}, std::nullopt);
        state.ResumeTiming();
    }
}
BENCHMARK(keyPressToWindow)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->UseRealTime();

}  // namespace
