#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>

#include "InputTestSupport.hpp"
#include "feradin/FeradinController.hpp"
#include "feradin/IpcAgentDaemonConnector.hpp"
#include "platform/ipc/IpcListener.hpp"
#include "tests/fakes/FakePhysicalInputMonitor.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/fakes/ManualSerialQueue.hpp"
#include "tests/fakes/RecordingEventPoster.hpp"

namespace feradin {
namespace {

using namespace std::chrono_literals;
using namespace feradin::testing;
using platform::IpcValue;
using platform::IpcValues;

// The host service's end: accepts agents, answers their registration as told and records what
// they report.
class FakeHost final : public platform::IpcExportedObject {
public:
    bool handleCall(const std::string& method, IpcValues, Reply reply) override {
        if (method != "registerLoginWindowAgentWithReply:")
            return false;
        ++registrations;
        reply({IpcValue(acceptRegistration), IpcValue(std::string())});
        return true;
    }
    bool handleOneWay(const std::string& method, IpcValues arguments) override {
        if (method != "reportCaptureFailure:")
            return false;
        failures.push_back(std::get<std::string>(arguments.at(0)));
        return true;
    }

    bool acceptRegistration = true;
    int registrations = 0;
    std::vector<std::string> failures;
};

struct LinkFixture {
    LinkFixture() {
        char pattern[] = "/tmp/feradin-ipc-XXXXXX";
        directory = mkdtemp(pattern);
        socketPath = directory / "agent.sock";
        listener = platform::IpcListener::make(context.get_executor(), socketPath, 1 << 20, 0600);
        listener->setDelegate([this](const std::shared_ptr<platform::IpcConnection>& connection) {
            connection->setExportedObject(host);
            connection->resume();
            agents.push_back(connection);
            return true;
        });
        listener->resume();

        auto owned = std::make_unique<ManualSerialQueue>();
        queue = owned.get();
        injector = std::make_unique<LockedInputInjector>(std::move(owned), poster, rules, nullptr,
                                                         [] { return 0.0; });
        connector = std::make_unique<IpcAgentDaemonConnector>(context.get_executor(), socketPath, nullptr);
        controller =
            FeradinController::make(context.get_executor(), clock.clock(), *connector, *injector, monitor);
        connector->setController(controller);
    }
    ~LinkFixture() {
        // Lets the cancelled reconnect sleep and the closed connections finish before the loop goes.
        controller.reset();
        for (const auto& agent : agents)
            agent->invalidate();
        listener->stop();
        context.restart();
        context.poll();
        std::filesystem::remove_all(directory);
    }

    // Runs the loop until `done` holds (the sockets need a few turns).
    bool runUntil(const std::function<bool()>& done) {
        for (int turn = 0; turn < 2000 && !done(); ++turn) {
            context.run_for(1ms);
            context.restart();
        }
        return done();
    }
    IpcValues call(const std::string& method, IpcValues arguments) {
        std::optional<IpcValues> result;
        agents.back()->call(method, std::move(arguments), [&](std::exception_ptr error, IpcValues values) {
            result = error ? IpcValues{IpcValue(std::string("error"))} : std::move(values);
        });
        EXPECT_TRUE(runUntil([&] { return result.has_value(); })) << method;
        return result.value_or(IpcValues{});
    }

    asio::io_context context;
    fakes::ManualClock clock;
    std::filesystem::path directory;
    std::filesystem::path socketPath;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<platform::IpcListener> listener;
    std::vector<std::shared_ptr<platform::IpcConnection>> agents;
    TestInputRules rules;
    platform::RecordingEventPoster poster;
    ManualSerialQueue* queue = nullptr;
    std::unique_ptr<LockedInputInjector> injector;
    platform::FakePhysicalInputMonitor platformMonitor;
    LockedHostPhysicalInteractionMonitor monitor{std::make_shared<LockedHostPhysicalInteractionGate>(),
                                                 platformMonitor, [] { return true; }};
    std::unique_ptr<IpcAgentDaemonConnector> connector;
    std::shared_ptr<FeradinController> controller;
};

TEST(IpcAgentDaemonConnectorTest, RegistersAndAnswersTheHostsCalls) {
    LinkFixture f;
    f.controller->connectToDaemon();
    ASSERT_TRUE(f.runUntil([&] { return f.host->registrations == 1 && !f.agents.empty(); }));
    EXPECT_TRUE(f.controller->hasConnection());

    const std::string json = R"({"type":"mouseMove","data":{"x":7,"y":8,"modifiers":0}})";
    f.agents.back()->send("handleInput:", {IpcValue(std::vector<std::uint8_t>(json.begin(), json.end()))});
    ASSERT_TRUE(f.runUntil([&] { return f.queue->pending() == 1; }));

    EXPECT_EQ(f.call("physicalInteractionPreventsRelockWithReply:", {}), (IpcValues{IpcValue(false)}));
    EXPECT_EQ(f.call("stopCaptureWithReply:", {}), IpcValues{});
    const auto tooLarge =
        f.call("startCaptureWithRequest:withReply:", {IpcValue(std::vector<std::uint8_t>(65'537, ' '))});
    ASSERT_EQ(tooLarge.size(), 2u);
    EXPECT_EQ(tooLarge[0], IpcValue(false));
    const auto undecodable =
        f.call("startCaptureWithRequest:withReply:", {IpcValue(std::vector<std::uint8_t>{'{'})});
    ASSERT_EQ(undecodable.size(), 2u);
    EXPECT_EQ(undecodable[0], IpcValue(false));
    EXPECT_NE(std::get<std::string>(undecodable[1]), "");
    EXPECT_EQ(f.call("noSuchMethod", {}), (IpcValues{IpcValue(std::string("error"))}));
}

TEST(IpcAgentDaemonConnectorTest, ALostHostIsReconnectedAfterTheBackOff) {
    LinkFixture f;
    f.host->acceptRegistration = false;
    f.controller->connectToDaemon();
    ASSERT_TRUE(f.runUntil([&] { return f.host->registrations == 1 && f.controller->reconnectPending(); }));
    EXPECT_FALSE(f.controller->hasConnection());

    f.host->acceptRegistration = true;
    f.clock.advance(500ms);
    ASSERT_TRUE(f.runUntil([&] { return f.host->registrations == 2 && f.controller->hasConnection(); }));
    ASSERT_TRUE(f.runUntil([&] { return f.controller->reconnectAttempt() == 0; }));

    // The host goes away: the agent notices and tries again later.
    f.agents.back()->invalidate();
    ASSERT_TRUE(f.runUntil([&] { return f.controller->reconnectPending(); }));
    f.clock.advance(500ms);
    ASSERT_TRUE(f.runUntil([&] { return f.host->registrations == 3; }));
}

TEST(IpcAgentDaemonConnectorTest, NoHostListeningCountsAsALoss) {
    LinkFixture f;
    f.listener->stop();
    std::filesystem::remove(f.socketPath);
    f.controller->connectToDaemon();
    ASSERT_TRUE(f.runUntil([&] { return f.controller->reconnectPending(); }));
    EXPECT_EQ(f.controller->reconnectAttempt(), 1);
}

}  // namespace
}  // namespace feradin
