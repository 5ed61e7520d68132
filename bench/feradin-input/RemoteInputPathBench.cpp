// Latency of the whole local input path of a remote login: from an input event handed to the host
// service (as its network service does for a client's input) through its policy, rate limiter and
// agent link, the agent's injector and XTest, to the X server delivering it to a window on the
// login screen (a private Xvfb). The host runs on its own thread, as in the program.
#include <benchmark/benchmark.h>

#include <asio/post.hpp>
#include <chrono>
#include <thread>

#include "XEventReceiver.hpp"
#include "tests/integration/login-window/LoginWindowHarness.hpp"

namespace {

using olvista::InputEvent;
using namespace std::chrono_literals;

// The host's input rate limiter admits 180 events a second after its burst; pausing between
// iterations keeps every event admitted, so none is waited for in vain.
constexpr auto pauseBetweenEvents = 8ms;
constexpr int iterations = 120;

// A client connected to a machine at its login window, with the host's loop on a thread.
class ConnectedMachine {
public:
    ConnectedMachine() {
        if (!machine_.startDisplay()) {
            error_ = "Xvfb is not available";
            return;
        }
        machine_.startHost();
        if (!machine_.startAgent() || !machine_.authenticate() ||
            !machine_.runUntil([&] { return !machine_.service().sentConfigurations.empty(); })) {
            error_ = "the agent did not start streaming";
            return;
        }
        receiver_ = std::make_unique<bench::XEventReceiver>(machine_.server->displayName());
        host_ = std::thread([this] { machine_.context.run(); });
    }
    ~ConnectedMachine() {
        if (host_.joinable()) {
            machine_.context.stop();
            host_.join();
            machine_.context.restart();
        }
    }

    const char* error() const { return error_; }

    // Hands the event to the host service and waits for the window to see an event of `type`.
    bool deliver(const InputEvent& event, std::uint8_t type) {
        asio::post(machine_.context, [this, event] { machine_.send(event); });
        return receiver_->waitFor(type);
    }
    void post(const InputEvent& event) {
        asio::post(machine_.context, [this, event] { machine_.send(event); });
    }

private:
    integration::LoginWindowHarness machine_;
    std::unique_ptr<bench::XEventReceiver> receiver_;
    std::thread host_;
    const char* error_ = nullptr;
};

template <class Step>
void measure(benchmark::State& state, Step step) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!step()) {
            state.SkipWithError("an event never arrived");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(pauseBetweenEvents);
    }
}

void pointerMoveThroughTheHost(benchmark::State& state) {
    ConnectedMachine machine;
    if (machine.error() != nullptr) {
        state.SkipWithError(machine.error());
        return;
    }
    double x = 100;
    measure(state, [&] {
        x = x == 100 ? 110 : 100;  // every move changes the position, so the server reports each
        return machine.deliver(InputEvent::MouseMove{x, 80, {}}, XCB_MOTION_NOTIFY);
    });
}
BENCHMARK(pointerMoveThroughTheHost)->Unit(benchmark::kMicrosecond)->Iterations(iterations)->UseManualTime();

void keyPressThroughTheHost(benchmark::State& state) {
    ConnectedMachine machine;
    if (machine.error() != nullptr) {
        state.SkipWithError(machine.error());
        return;
    }
    measure(state, [&] {
        const bool arrived = machine.deliver(InputEvent::Key{4, true, {}, std::nullopt}, XCB_KEY_PRESS);
        machine.post(InputEvent::Key{4, false, {}, std::nullopt});
        return arrived;
    });
}
BENCHMARK(keyPressThroughTheHost)->Unit(benchmark::kMicrosecond)->Iterations(iterations)->UseManualTime();

}  // namespace
