// Latency of the agent's local input path: from an input event handed to the injector to the X
// server delivering it to a window on the login screen (a private Xvfb).
#include <benchmark/benchmark.h>

#include "XEventReceiver.hpp"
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

struct Setup {
    std::unique_ptr<fakes::XvfbServer> server = fakes::XvfbServer::start(320, 240);
    std::unique_ptr<bench::XEventReceiver> receiver;
    std::unique_ptr<platform::X11EventPoster> poster;
    PassAllRules rules;
    std::unique_ptr<feradin::LockedInputInjector> injector;

    Setup() {
        if (!server)
            return;
        receiver = std::make_unique<bench::XEventReceiver>(server->displayName());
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
