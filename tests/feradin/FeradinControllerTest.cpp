#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "InputTestSupport.hpp"
#include "feradin/FeradinController.hpp"
#include "feradin/LastRemoteInput.hpp"
#include "tests/fakes/FakePhysicalInputMonitor.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/fakes/ManualSerialQueue.hpp"
#include "tests/fakes/RecordingEventPoster.hpp"

namespace feradin {
namespace {

using namespace std::chrono_literals;
using namespace feradin::testing;

// Connections whose registration replies and losses the test drives.
class FakeConnector final : public AgentDaemonConnector {
public:
    struct Connection final : AgentDaemonConnection {
        std::function<void(bool)> registration;
        std::function<void()> lost;
        std::vector<std::string> failures;
        bool invalidated = false;
        bool lossOnInvalidate = true;

        void registerLoginWindowAgent(std::function<void(bool)> reply) override {
            registration = std::move(reply);
        }
        void reportCaptureFailure(const std::string& text) override { failures.push_back(text); }
        void invalidate() override {
            invalidated = true;
            if (lossOnInvalidate)
                lost();  // invalidation reports itself as a loss, as real links do
        }
    };

    std::shared_ptr<AgentDaemonConnection> connect(std::function<void()> lost) override {
        ++attempts;
        if (refuse)
            return nullptr;
        auto connection = std::make_shared<Connection>();
        connection->lost = std::move(lost);
        connections.push_back(connection);
        return connection;
    }

    Connection& last() { return *connections.back(); }

    int attempts = 0;
    bool refuse = false;
    std::vector<std::shared_ptr<Connection>> connections;
};

struct ControllerFixture {
    ControllerFixture() {
        auto owned = std::make_unique<ManualSerialQueue>();
        queue = owned.get();
        injector = std::make_unique<LockedInputInjector>(std::move(owned), poster, rules, nullptr,
                                                         [] { return 0.0; });
        controller =
            FeradinController::make(context.get_executor(), clock.clock(), connector, *injector, monitor);
    }
    // Lets a cancelled reconnect sleep finish before the loop goes away.
    ~ControllerFixture() {
        controller.reset();
        context.restart();
        context.poll();
    }

    void advance(std::chrono::nanoseconds step) {
        clock.advance(step);
        context.poll();
        context.restart();
    }
    void settle() {
        context.poll();
        context.restart();
    }
    void input(const std::string& json) {
        controller->handleInput(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
        settle();
    }

    asio::io_context context;
    fakes::ManualClock clock;
    FakeConnector connector;
    TestInputRules rules;
    platform::RecordingEventPoster poster;
    ManualSerialQueue* queue = nullptr;
    std::unique_ptr<LockedInputInjector> injector;
    platform::FakePhysicalInputMonitor platformMonitor;
    LockedHostPhysicalInteractionMonitor monitor{std::make_shared<LockedHostPhysicalInteractionGate>(),
                                                 platformMonitor, [] { return true; }};
    std::shared_ptr<FeradinController> controller;
};

TEST(FeradinControllerTest, ReconnectDelaysDoubleUpToEightSeconds) {
    const std::chrono::nanoseconds expected[] = {500ms, 1s, 2s, 4s, 8s, 8s, 8s};
    for (int attempt = 0; attempt < 7; ++attempt) {
        EXPECT_EQ(FeradinController::reconnectDelay(attempt), expected[attempt]) << attempt;
    }
}

TEST(FeradinControllerTest, FailedConnectionsRetryWithBackOffAndAcceptanceResetsIt) {
    ControllerFixture f;
    f.connector.refuse = true;
    f.controller->connectToDaemon();
    f.settle();
    EXPECT_EQ(f.connector.attempts, 1);
    const std::chrono::nanoseconds delays[] = {500ms, 1s, 2s, 4s, 8s, 8s};
    for (const auto delay : delays) {
        const int before = f.connector.attempts;
        f.advance(delay - 1ms);
        EXPECT_EQ(f.connector.attempts, before) << delay.count();
        f.advance(1ms);
        EXPECT_EQ(f.connector.attempts, before + 1) << delay.count();
    }

    // A registration that is accepted resets the back-off: the next loss waits 0.5 s again.
    f.connector.refuse = false;
    f.advance(8s);
    ASSERT_EQ(f.connector.connections.size(), 1u);
    f.connector.last().registration(true);
    f.settle();
    EXPECT_EQ(f.controller->reconnectAttempt(), 0);
    EXPECT_TRUE(f.controller->hasConnection());

    const int before = f.connector.attempts;
    f.connector.last().lost();
    f.settle();
    EXPECT_TRUE(f.connector.connections.front()->invalidated);
    f.advance(500ms);
    EXPECT_EQ(f.connector.attempts, before + 1);
}

TEST(FeradinControllerTest, ALossCountsOnceWhateverReportsIt) {
    ControllerFixture f;
    f.controller->connectToDaemon();
    auto& first = f.connector.last();
    const auto generation = f.controller->connectionGeneration();

    // A refused registration, the invalidation it causes and a late interruption: one loss.
    first.registration(false);
    f.settle();
    first.lost();
    f.settle();
    EXPECT_EQ(f.controller->connectionGeneration(), generation + 1);
    EXPECT_FALSE(f.controller->hasConnection());
    EXPECT_TRUE(f.controller->reconnectPending());
    f.advance(500ms);
    EXPECT_EQ(f.connector.attempts, 2);
    f.advance(10s);
    EXPECT_EQ(f.connector.attempts, 2);  // no second reconnect was pending

    // A reply to the old connection's registration changes nothing now.
    first.registration(true);
    f.settle();
    EXPECT_EQ(f.controller->reconnectAttempt(), 1);
}

TEST(FeradinControllerTest, InputIsDecodedBoundedAndSubmitted) {
    ControllerFixture f;
    const std::string move = R"({"type":"mouseMove","data":{"x":3,"y":4,"modifiers":0}})";
    f.input(move);
    EXPECT_EQ(f.queue->pending(), 1u);
    EXPECT_NE(LastRemoteInput::read(), 0u);

    // Exactly the limit is decoded; one byte more is not even looked at.
    std::string padded = move + std::string(FeradinController::maximumPayloadByteCount - move.size(), ' ');
    f.input(padded);
    EXPECT_EQ(f.queue->pending(), 2u);
    f.input(padded + " ");
    f.input("{not json");
    f.input(R"({"type":"teleport","data":{}})");
    EXPECT_EQ(f.queue->pending(), 2u);

    f.queue->runAll();
    ASSERT_EQ(f.poster.events.size(), 2u);
    EXPECT_EQ(f.poster.events[0].x, 3);
}

TEST(FeradinControllerTest, ResetReleasesHeldInputOnceAfterInjectedEvents) {
    ControllerFixture f;
    f.controller->resetInputState();
    EXPECT_EQ(f.queue->pending(), 0u);  // nothing injected yet: nothing to release

    f.input(R"({"type":"key","data":{"keyCode":4,"pressed":true,"modifiers":0}})");
    f.controller->resetInputState();
    f.controller->resetInputState();
    EXPECT_EQ(f.queue->pending(), 2u);  // the key and one release
    f.queue->runAll();
    ASSERT_FALSE(f.poster.events.empty());
    EXPECT_EQ(f.poster.events.back().type, platform::SyntheticEvent::Type::keyUp);
}

TEST(FeradinControllerTest, ConnectionLossReleasesInjectedInput) {
    ControllerFixture f;
    f.controller->connectToDaemon();
    f.connector.last().registration(true);
    f.settle();
    f.input(
        R"({"type":"mouseButton","data":{"button":"left","pressed":true,"x":1,"y":2,"modifiers":0,"dismissesContextMenu":false}})");
    f.connector.last().lost();
    f.settle();
    f.queue->runAll();
    ASSERT_EQ(f.poster.events.size(), 2u);
    EXPECT_EQ(f.poster.events[1].type, platform::SyntheticEvent::Type::leftMouseUp);
}

TEST(FeradinControllerTest, RelockAnswerComesFromTheMonitor) {
    ControllerFixture f;
    std::optional<bool> answer;
    f.controller->physicalInteractionPreventsRelock([&](bool value) { answer = value; });
    EXPECT_EQ(answer, false);
    f.monitor.arm();
    f.platformMonitor.deliver({.isSynthetic = false});
    f.monitor.disarm();  // capture ended; the answer stays
    f.controller->physicalInteractionPreventsRelock([&](bool value) { answer = value; });
    EXPECT_EQ(answer, true);
}

}  // namespace
}  // namespace feradin
