/*
 * Runs the agent's IpcAgentDaemonConnector and FeradinController against a real IpcListener on a
 * Unix socket in a temporary directory, with FakeHost standing in for the host service's exported
 * object. LinkFixture wires the pieces: the listener's delegate records each accepted agent
 * connection, and the controller drives registration and reconnection through the connector. Input
 * reaches a LockedInputInjector whose ManualSerialQueue the tests inspect. Nothing runs on its
 * own: runUntil and call pump the asio loop until a condition holds, and back-off delays advance
 * only with the ManualClock.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>

#include "InputTestSupport.hpp"
#include "feradin/FeradinController.hpp"
#include "feradin/IpcAgentDaemonConnector.hpp"
#include "kestrand/daemon/IpcAgentLink.hpp"
#include "kestrand/daemon/LockedHostAgentDaemonConnection.hpp"
#include "kestrand/daemon/LockedHostXPCReply.hpp"
#include "platform/ipc/IpcListener.hpp"
#include "tests/fakes/FakeConsoleUserSource.hpp"
#include "tests/fakes/FakeNetworkService.hpp"
#include "tests/fakes/FakePhysicalInputMonitor.hpp"
#include "tests/fakes/FakePowerBackend.hpp"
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
    // Media submissions are recorded with their arguments and answered with mediaReply, so a test
    // can make the host accept, refuse or send a malformed reply.
    bool handleCall(const std::string& method, IpcValues arguments, Reply reply) override {
        if (method == "submitStreamConfiguration:withReply:" ||
            method == "submitVideoFrame:presentationTimestamp:isKeyframe:withReply:") {
            submissions.push_back({method, std::move(arguments)});
            reply(mediaReply);
            return true;
        }
        // Returning false reports the method as not handled by this object.
        if (method != "registerLoginWindowAgentWithReply:")
            return false;
        ++registrations;
        // The host service's own reply shapes.
        reply(acceptRegistration ? kestrand::successReply()
                                 : IpcValues{IpcValue(false), IpcValue(std::string("no"))});
        return true;
    }
    bool handleOneWay(const std::string& method, IpcValues arguments) override {
        if (method != "reportCaptureFailure:")
            return false;
        // Only the first argument, the failure text, is kept; at() throws if it is missing.
        failures.push_back(std::get<std::string>(arguments.at(0)));
        return true;
    }

    bool acceptRegistration = true;
    int registrations = 0;
    IpcValues mediaReply = kestrand::successReply();
    std::vector<std::pair<std::string, IpcValues>> submissions;
    std::vector<std::string> failures;
};

struct LinkFixture {
    LinkFixture() {
        // mkdtemp rewrites the Xs in place, which is why the pattern is a writable local array.
        char pattern[] = "/tmp/feradin-ipc-XXXXXX";
        directory = mkdtemp(pattern);
        socketPath = directory / "agent.sock";
        // The socket gets mode 0600 and the host service's agent message limit.
        listener = platform::IpcListener::make(context.get_executor(), socketPath,
                                               kestrand::LockedHostXPCServices::agentMessageLimit, 0600);
        // Each accepted agent gets FakeHost as its exported object. It is recorded twice: raw, for
        // the calls tests make, and wrapped in an IpcAgentLink, the host service's typed caller.
        listener->setDelegate([this](const std::shared_ptr<platform::IpcConnection>& connection) {
            connection->setExportedObject(host);
            connection->resume();
            agents.push_back(connection);
            links.push_back(std::make_shared<kestrand::IpcAgentLink>(connection));
            return true;
        });
        listener->resume();

        auto owned = std::make_unique<ManualSerialQueue>();
        // The raw pointer stays valid because the injector owns the queue for the fixture's whole
        // life; tests read pending() through it to see that input reached the injector.
        queue = owned.get();
        // The last argument is the injector's time source, fixed at 0.
        injector = std::make_unique<LockedInputInjector>(std::move(owned), poster, rules, nullptr,
                                                         [] { return 0.0; });
        connector = std::make_unique<IpcAgentDaemonConnector>(context.get_executor(), socketPath, nullptr);
        controller =
            FeradinController::make(context.get_executor(), clock.clock(), *connector, *injector, monitor);
        // The controller is built with the connector, and the connector needs the controller to
        // hand it the host's calls, so this link is made only after both exist.
        connector->setController(controller);
    }
    ~LinkFixture() {
        // Lets the cancelled reconnect sleep and the closed connections finish before the loop goes.
        controller.reset();
        for (const auto& agent : agents)
            agent->invalidate();
        listener->stop();
        // run_for in runUntil can leave the context stopped, and a stopped context runs nothing in
        // poll until restarted.
        context.restart();
        context.poll();
        std::filesystem::remove_all(directory);
    }

    // Runs the loop until `done` holds (the sockets need a few turns).
    bool runUntil(const std::function<bool()>& done) {
        // Caps the wait at 2000 turns of 1 ms each, roughly two seconds, so a broken test fails
        // instead of hanging.
        for (int turn = 0; turn < 2000 && !done(); ++turn) {
            context.run_for(1ms);
            // run_for stops the context once it runs out of work, so each turn restarts it.
            context.restart();
        }
        return done();
    }
    IpcValues call(const std::string& method, IpcValues arguments) {
        std::optional<IpcValues> result;
        // Calls the agent over the most recent connection. An error is turned into the single
        // value "error", so tests can compare it like any reply.
        agents.back()->call(method, std::move(arguments), [&](std::exception_ptr error, IpcValues values) {
            result = error ? IpcValues{IpcValue(std::string("error"))} : std::move(values);
        });
        EXPECT_TRUE(runUntil([&] { return result.has_value(); })) << method;
        // On timeout the EXPECT above fails and an empty reply is returned.
        return result.value_or(IpcValues{});
    }

    // Declared first, so it is destroyed last, after every member that holds its executor.
    asio::io_context context;
    fakes::ManualClock clock;
    std::filesystem::path directory;
    std::filesystem::path socketPath;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<platform::IpcListener> listener;
    std::vector<std::shared_ptr<platform::IpcConnection>> agents;
    // The host service's own caller of the agent's methods, on each accepted connection.
    std::vector<std::shared_ptr<kestrand::IpcAgentLink>> links;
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
    // Registration alone is not enough: the delegate must also have recorded the connection before
    // tests call the agent over it.
    ASSERT_TRUE(f.runUntil([&] { return f.host->registrations == 1 && !f.agents.empty(); }));
    EXPECT_TRUE(f.controller->hasConnection());

    const std::string json = R"({"type":"mouseMove","data":{"x":7,"y":8,"modifiers":0}})";
    // handleInput: is one-way; one queued task on the injector's queue shows the JSON event was
    // decoded and passed on.
    f.agents.back()->send("handleInput:", {IpcValue(std::vector<std::uint8_t>(json.begin(), json.end()))});
    ASSERT_TRUE(f.runUntil([&] { return f.queue->pending() == 1; }));

    EXPECT_EQ(f.call("physicalInteractionPreventsRelockWithReply:", {}), (IpcValues{IpcValue(false)}));
    EXPECT_EQ(f.call("stopCaptureWithReply:", {}), IpcValues{});
    const auto tooLarge =
        f.call("startCapture:withReply:", {IpcValue(std::vector<std::uint8_t>(65'537, ' '))});
    ASSERT_EQ(tooLarge.size(), 2u);
    EXPECT_EQ(tooLarge[0], IpcValue(false));
    const auto undecodable = f.call("startCapture:withReply:", {IpcValue(std::vector<std::uint8_t>{'{'})});
    ASSERT_EQ(undecodable.size(), 2u);
    EXPECT_EQ(undecodable[0], IpcValue(false));
    EXPECT_NE(std::get<std::string>(undecodable[1]), "");
    // An unknown method on the agent comes back as a failed call, which call maps to "error".
    EXPECT_EQ(f.call("noSuchMethod", {}), (IpcValues{IpcValue(std::string("error"))}));
}

TEST(IpcAgentDaemonConnectorTest, TheHostServicesCallerGetsWellFormedReplies) {
    LinkFixture f;
    f.controller->connectToDaemon();
    ASSERT_TRUE(f.runUntil([&] { return f.host->registrations == 1 && !f.links.empty(); }));
    // IpcAgentLink decodes replies into typed results, so an error in these callbacks would mean a
    // reply of the wrong shape.
    auto& link = *f.links.back();

    bool stopped = false;
    link.stopCapture([&] { stopped = true; });
    ASSERT_TRUE(f.runUntil([&] { return stopped; }));

    std::optional<bool> preventsRelock;
    link.physicalInteractionPreventsRelock([&](std::exception_ptr error, bool answer) {
        EXPECT_FALSE(error);
        preventsRelock = answer;
    });
    ASSERT_TRUE(f.runUntil([&] { return preventsRelock.has_value(); }));
    EXPECT_FALSE(*preventsRelock);

    // Refusals arrive as (false, text) that the host service reads, not as malformed replies.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> request;
        std::string text;
    };
    const std::vector<Case> cases{
        {"too large", std::vector<std::uint8_t>(65'537, ' '),
         "The locked-access service rejected an oversized message."},
        {"undecodable", {'{'}, ""},
    };
    for (const auto& c : cases) {
        std::optional<std::optional<std::string>> text;
        link.startCapture(c.request,
                          [&](std::exception_ptr error, bool success, std::optional<std::string> reply) {
                              EXPECT_FALSE(error) << c.name;
                              EXPECT_FALSE(success) << c.name;
                              text = std::move(reply);
                          });
        ASSERT_TRUE(f.runUntil([&] { return text.has_value(); })) << c.name;
        // Only the oversized case has a fixed text; the undecodable case only needs the text to be
        // non-empty.
        ASSERT_TRUE(text->has_value()) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(**text, c.text) << c.name;
        }
        EXPECT_FALSE((*text)->empty()) << c.name;
    }

    const std::string json = R"({"type":"mouseMove","data":{"x":7,"y":8,"modifiers":0}})";
    link.handleInput(std::vector<std::uint8_t>(json.begin(), json.end()));
    ASSERT_TRUE(f.runUntil([&] { return f.queue->pending() == 1; }));
}

TEST(IpcAgentDaemonConnectorTest, MediaSendsCarryTheHostServicesShapesAndReplies) {
    LinkFixture f;
    // connect is used directly, bypassing the controller and registration, so only the media calls
    // travel on this connection.
    const auto connection = f.connector->connect([] {});
    ASSERT_TRUE(connection);

    struct Outcome {
        std::exception_ptr error;
        bool accepted = false;
        std::optional<std::string> text;
    };
    struct Case {
        const char* name;
        IpcValues hostReply;
        bool accepted;
        std::optional<std::string> text;
        bool malformed;
    };
    const std::vector<Case> cases{
        {"accepted", kestrand::successReply(), true, std::nullopt, false},
        {"refused", {IpcValue(false), IpcValue(std::string("no session"))}, false, "no session", false},
        {"malformed", {IpcValue(std::string("yes"))}, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so each case sees only its own two submissions.
        f.host->mediaReply = c.hostReply;
        f.host->submissions.clear();
        std::optional<Outcome> configuration;
        std::optional<Outcome> frame;
        connection->submitStreamConfiguration(
            {'{', '}'}, [&](std::exception_ptr e, bool a, std::optional<std::string> t) {
                configuration = Outcome{e, a, std::move(t)};
            });
        // The timestamp goes over as an unsigned 64-bit value beside the frame bytes and the
        // keyframe flag, as the last EXPECT checks.
        connection->submitVideoFrame({1, 2, 3}, 42'000'000'000ull, true,
                                     [&](std::exception_ptr e, bool a, std::optional<std::string> t) {
                                         frame = Outcome{e, a, std::move(t)};
                                     });
        ASSERT_TRUE(f.runUntil([&] { return configuration && frame; })) << c.name;
        // A malformed host reply, a lone string, surfaces as an error with accepted false and no
        // text. A refusal surfaces as (false, text) with no error.
        for (const auto* outcome : {&*configuration, &*frame}) {
            EXPECT_EQ(outcome->error != nullptr, c.malformed) << c.name;
            EXPECT_EQ(outcome->accepted, c.accepted) << c.name;
            EXPECT_EQ(outcome->text, c.text) << c.name;
        }
        ASSERT_EQ(f.host->submissions.size(), 2u) << c.name;
        EXPECT_EQ(f.host->submissions[0].first, "submitStreamConfiguration:withReply:");
        EXPECT_EQ(f.host->submissions[0].second, (IpcValues{IpcValue(std::vector<std::uint8_t>{'{', '}'})}));
        EXPECT_EQ(f.host->submissions[1].first,
                  "submitVideoFrame:presentationTimestamp:isKeyframe:withReply:");
        EXPECT_EQ(f.host->submissions[1].second,
                  (IpcValues{IpcValue(std::vector<std::uint8_t>{1, 2, 3}),
                             IpcValue(std::uint64_t{42'000'000'000ull}), IpcValue(true)}));
    }
    connection->invalidate();
}

TEST(IpcAgentDaemonConnectorTest, ConnectsWhereTheHostServiceListens) {
    EXPECT_EQ(IpcAgentDaemonConnector::defaultSocketPath(),
              kestrand::LockedHostXPCServices::socketPath(kestrand::LockedHostXPCServices::agentServiceName));
    // The connector's own limit must admit the largest frame the host accepts, or that frame could
    // not reach the host.
    EXPECT_GE(IpcAgentDaemonConnector::maximumMessageByteCount,
              kestrand::LockedHostXPCServices::maximumVideoFrameByteCount);
}

// A no-op identity store whose coroutines return at once; this test never rotates or resets an
// identity.
class NoQUICIdentity final : public kestrand::LockedHostQUICIdentityStore {
public:
    asio::awaitable<void> rotate() override { co_return; }
    asio::awaitable<void> reset() override { co_return; }
};

TEST(IpcAgentDaemonConnectorTest, TheHostServicesAgentObjectAcceptsTheAgentsCalls) {
    LinkFixture f;
    fakes::FakePowerBackend power;
    fakes::FakeConsoleUserSource console;
    fakes::FakeNetworkServiceFactory services;
    // A real daemon controller built on fake power, console user and network sources and a fixed
    // date, so the host service's real agent object can answer the agent.
    const auto daemon = kestrand::LockedHostDaemonController::make({
        f.context.get_executor(),
        f.clock.clock(),
        &power,
        &console,
        services.factory(),
        std::make_shared<NoQUICIdentity>(),
        [] { return olvista::Date{700'000'000}; },
        std::nullopt,
    });
    // The host service's own exported object replaces the stand-in on the next connection.
    f.listener->setDelegate([&](const std::shared_ptr<platform::IpcConnection>& connection) {
        // Unlike the fixture's delegate, this one does not add the link to the fixture's links.
        auto link = std::make_shared<kestrand::IpcAgentLink>(connection);
        connection->setExportedObject(
            std::make_shared<kestrand::LockedHostAgentDaemonConnection>(olvista::UUID{}, daemon, link));
        connection->resume();
        f.agents.push_back(connection);
        return true;
    });

    f.controller->connectToDaemon();
    // reconnectAttempt() is back at 0 after a successful registration, as the reconnect test also
    // checks. Only then is a second connection opened.
    ASSERT_TRUE(f.runUntil([&] { return !f.agents.empty() && f.controller->reconnectAttempt() == 0; }));
    const auto connection = f.connector->connect([] {});
    ASSERT_TRUE(connection);

    std::optional<bool> registered;
    // The second connection registers on its own, and the real agent object accepts it.
    connection->registerLoginWindowAgent([&](bool accepted) { registered = accepted; });
    ASSERT_TRUE(f.runUntil([&] { return registered.has_value(); }));
    EXPECT_TRUE(*registered);

    // Frames up to the host's limit travel; the one just over it is refused with a reply, not a
    // broken link. Without a client session the host has nowhere to send either.
    namespace Services = kestrand::LockedHostXPCServices;
    using kestrand::LockedHostAccessError;
    struct Case {
        const char* name;
        std::size_t size;
        std::string text;
    };
    const std::vector<Case> cases{
        {"largest frame", Services::maximumVideoFrameByteCount,
         LockedHostAccessError(LockedHostAccessError::Code::daemonUnavailable).what()},
        {"one byte over", Services::maximumVideoFrameByteCount + 1,
         LockedHostAccessError(LockedHostAccessError::Code::payloadTooLarge).what()},
    };
    // The expected texts are the host's own error codes: daemonUnavailable for the frame at the
    // limit and payloadTooLarge for the one over it. An empty error in the callback shows the link
    // survived both.
    for (const auto& c : cases) {
        std::optional<std::optional<std::string>> refusal;
        connection->submitVideoFrame(
            std::vector<std::uint8_t>(c.size, 0x5A), 7, true,
            [&](std::exception_ptr error, bool accepted, std::optional<std::string> text) {
                EXPECT_FALSE(error) << c.name;
                EXPECT_FALSE(accepted) << c.name;
                refusal = std::move(text);
            });
        ASSERT_TRUE(f.runUntil([&] { return refusal.has_value(); })) << c.name;
        EXPECT_EQ(*refusal, std::optional<std::string>(c.text)) << c.name;
    }
    connection->reportCaptureFailure("encoder stalled");
    connection->invalidate();
    int turns = 0;
    f.runUntil([&] { return ++turns == 20; });  // lets the one-way report and the close go out
}

TEST(IpcAgentDaemonConnectorTest, ALostHostIsReconnectedAfterTheBackOff) {
    LinkFixture f;
    // A refused registration counts as a loss, so the controller schedules a retry instead of
    // keeping the connection.
    f.host->acceptRegistration = false;
    f.controller->connectToDaemon();
    ASSERT_TRUE(f.runUntil([&] { return f.host->registrations == 1 && f.controller->reconnectPending(); }));
    EXPECT_FALSE(f.controller->hasConnection());

    f.host->acceptRegistration = true;
    // The retry waits on the ManualClock; advancing it 500 ms is enough for the first back-off
    // here.
    f.clock.advance(500ms);
    ASSERT_TRUE(f.runUntil([&] { return f.host->registrations == 2 && f.controller->hasConnection(); }));
    // A successful registration resets the attempt counter.
    ASSERT_TRUE(f.runUntil([&] { return f.controller->reconnectAttempt() == 0; }));

    // The host goes away: the agent notices and tries again later.
    f.agents.back()->invalidate();
    // Invalidating from the host side closes the agent's connection, which schedules another
    // retry.
    ASSERT_TRUE(f.runUntil([&] { return f.controller->reconnectPending(); }));
    f.clock.advance(500ms);
    ASSERT_TRUE(f.runUntil([&] { return f.host->registrations == 3; }));
}

TEST(IpcAgentDaemonConnectorTest, NoHostListeningCountsAsALoss) {
    LinkFixture f;
    // Stopping the listener and removing its socket file leaves nothing to connect to.
    f.listener->stop();
    std::filesystem::remove(f.socketPath);
    f.controller->connectToDaemon();
    ASSERT_TRUE(f.runUntil([&] { return f.controller->reconnectPending(); }));
    // The failed connect is the first attempt, so the counter reads 1.
    EXPECT_EQ(f.controller->reconnectAttempt(), 1);
}

}  // namespace
}  // namespace feradin
