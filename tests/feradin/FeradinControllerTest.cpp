/*
 * Drives the controller on a manually polled asio loop with a manual clock, a scripted daemon
 * connector and fakes for input posting, capture and encoding. The first tests cover reconnect
 * back-off, how a connection loss is counted, decoding and bounding remote input, and releasing
 * held input. The capture tests start a stream through the settle delay and discovery, then hand
 * the configuration and frames to the link one reply at a time. They also check that every way a
 * capture ends tears it down. Timers fire only when advance moves the clock and polls the loop, so
 * each step in time is explicit.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "InputTestSupport.hpp"
#include "feradin/FeradinController.hpp"
#include "feradin/LastRemoteInput.hpp"
#include "tests/fakes/FakeEncoderSession.hpp"
#include "tests/fakes/FakePhysicalInputMonitor.hpp"
#include "tests/fakes/FakePowerBackend.hpp"
#include "tests/fakes/FakeScreenCaptureSource.hpp"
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
    // Records everything the controller sends and keeps the registration reply and loss callbacks,
    // so a test can answer or trigger them whenever it chooses.
    struct Connection final : AgentDaemonConnection {
        std::function<void(bool)> registration;
        std::function<void()> lost;
        struct Frame {
            std::vector<std::uint8_t> data;
            std::uint64_t presentationTimestamp;
            bool isKeyframe;
        };
        // Failure texts reported to the host, in order.
        std::vector<std::string> failures;
        std::vector<std::vector<std::uint8_t>> configurations;
        std::vector<Frame> frames;
        // One reply per configuration or frame, in submission order, left for the test to answer.
        std::vector<SendReply> sendReplies;
        bool invalidated = false;
        // When false, invalidation does not call lost, for tests that report the loss themselves.
        bool lossOnInvalidate = true;

        // Keeps the reply instead of answering, so registration stays pending until the test calls
        // it.
        void registerLoginWindowAgent(std::function<void(bool)> reply) override {
            registration = std::move(reply);
        }
        void submitStreamConfiguration(std::vector<std::uint8_t> json, SendReply reply) override {
            configurations.push_back(std::move(json));
            sendReplies.push_back(std::move(reply));
        }
        void submitVideoFrame(std::vector<std::uint8_t> data, std::uint64_t presentationTimestamp,
                              bool isKeyframe, SendReply reply) override {
            frames.push_back({std::move(data), presentationTimestamp, isKeyframe});
            sendReplies.push_back(std::move(reply));
        }
        void reportCaptureFailure(const std::string& text) override { failures.push_back(text); }
        void invalidate() override {
            invalidated = true;
            if (lossOnInvalidate)
                lost();  // invalidation reports itself as a loss, as real links do
        }
    };

    // Counts every attempt, refused or not; a refused attempt returns null and is not stored, so
    // connections holds only links that were handed out.
    std::shared_ptr<AgentDaemonConnection> connect(std::function<void()> lost) override {
        ++attempts;
        if (refuse)
            return nullptr;
        auto connection = std::make_shared<Connection>();
        connection->lost = std::move(lost);
        connections.push_back(connection);
        return connection;
    }

    // Requires at least one handed-out connection.
    Connection& last() { return *connections.back(); }

    int attempts = 0;
    bool refuse = false;
    std::vector<std::shared_ptr<Connection>> connections;
};

// Wires a controller to the fakes; the injector owns the serial queue, and queue keeps a raw
// pointer so tests can count and run its pending work.
struct ControllerFixture {
    ControllerFixture() {
        auto owned = std::make_unique<ManualSerialQueue>();
        queue = owned.get();
        injector = std::make_unique<LockedInputInjector>(std::move(owned), poster, rules, nullptr,
                                                         [] { return 0.0; });
        // The controller gets the loop's executor and the manual clock, so its timers fire only
        // inside advance or settle.
        controller =
            FeradinController::make(context.get_executor(), clock.clock(), connector, *injector, monitor);
    }
    // Lets a cancelled reconnect sleep finish before the loop goes away.
    ~ControllerFixture() {
        controller.reset();
        context.restart();
        context.poll();
    }

    // Moves the clock first and then polls, so timers due by the new time run in this step;
    // restart readies the loop for the next poll after it ran out of work.
    void advance(std::chrono::nanoseconds step) {
        clock.advance(step);
        context.poll();
        context.restart();
    }
    void settle() {
        context.poll();
        context.restart();
    }
    // Hands raw JSON bytes to the controller and runs whatever that posted to the loop.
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
    // Declared after platformMonitor, which it is built from, so that member already exists.
    LockedHostPhysicalInteractionMonitor monitor{std::make_shared<LockedHostPhysicalInteractionGate>(),
                                                 platformMonitor, [] { return true; }};
    std::shared_ptr<FeradinController> controller;
};

// The delay starts at 500 ms and doubles per attempt until it reaches 8 s; attempt 3 gives 4 s and
// attempts 4 to 6 stay at 8 s.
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
    // The first attempt runs at once, without waiting.
    EXPECT_EQ(f.connector.attempts, 1);
    const std::chrono::nanoseconds delays[] = {500ms, 1s, 2s, 4s, 8s, 8s};
    // Each retry fires exactly at its delay: one millisecond short nothing happens, and at the
    // delay one more attempt is made.
    for (const auto delay : delays) {
        const int before = f.connector.attempts;
        f.advance(delay - 1ms);
        EXPECT_EQ(f.connector.attempts, before) << delay.count();
        f.advance(1ms);
        EXPECT_EQ(f.connector.attempts, before + 1) << delay.count();
    }

    // A registration that is accepted resets the back-off: the next loss waits 0.5 s again.
    f.connector.refuse = false;
    // After the sixth retry the delay stays capped at 8 s; this attempt is accepted and stored.
    f.advance(8s);
    ASSERT_EQ(f.connector.connections.size(), 1u);
    f.connector.last().registration(true);
    f.settle();
    EXPECT_EQ(f.controller->reconnectAttempt(), 0);
    EXPECT_TRUE(f.controller->hasConnection());

    const int before = f.connector.attempts;
    f.connector.last().lost();
    f.settle();
    // The lost link is invalidated, and the retry waits only the first delay again.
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
    // A second report of the same loss must neither bump the generation again nor queue another
    // reconnect.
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
    // The attempt count stays at 1 from the reconnect; the stale acceptance does not reset it.
    EXPECT_EQ(f.controller->reconnectAttempt(), 1);
}

TEST(FeradinControllerTest, InputIsDecodedBoundedAndSubmitted) {
    ControllerFixture f;
    const std::string move = R"({"type":"mouseMove","data":{"x":3,"y":4,"modifiers":0}})";
    f.input(move);
    EXPECT_EQ(f.queue->pending(), 1u);
    // Each decoded input stamps the last remote input time.
    EXPECT_NE(LastRemoteInput::read(), 0u);

    // Exactly the limit is decoded; one byte more is not even looked at.
    std::string padded = move + std::string(FeradinController::maximumPayloadByteCount - move.size(), ' ');
    f.input(padded);
    EXPECT_EQ(f.queue->pending(), 2u);
    // Oversized, malformed and unknown-type payloads are all dropped without queueing work.
    f.input(padded + " ");
    f.input("{not json");
    f.input(R"({"type":"teleport","data":{}})");
    EXPECT_EQ(f.queue->pending(), 2u);

    // Running the queue posts the two decoded moves, the first at x 3.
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
    // A repeated reset finds nothing held and adds no second release.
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
    // Losing the link while the left button is down queues a button-up after the press.
    f.connector.last().lost();
    f.settle();
    f.queue->runAll();
    ASSERT_EQ(f.poster.events.size(), 2u);
    EXPECT_EQ(f.poster.events[1].type, platform::SyntheticEvent::Type::leftMouseUp);
}

TEST(FeradinControllerTest, RelockAnswerComesFromTheMonitor) {
    ControllerFixture f;
    std::optional<bool> answer;
    // The reply arrives before the call returns; with no physical event seen it is false.
    f.controller->physicalInteractionPreventsRelock([&](bool value) { answer = value; });
    EXPECT_EQ(answer, false);
    f.monitor.arm();
    // A non-synthetic event seen while armed makes later answers true.
    f.platformMonitor.deliver({.isSynthetic = false});
    f.monitor.disarm();  // capture ended; the answer stays
    f.controller->physicalInteractionPreventsRelock([&](bool value) { answer = value; });
    EXPECT_EQ(answer, true);
}

// A controller with a registered link, a fake screen of one display and fake encoder sessions.
struct CaptureFixture : ControllerFixture {
    // The one display the fake source offers: identifier "42" at the origin, 64 by 48.
    static inline const platform::CaptureDisplay display{"42", 0, 0, 64, 48, 60.0};

    CaptureFixture() {
        // Discovery answers with that display only.
        source->answers.push_back([] { return platform::ShareableContent{{display}, {}}; });
        controller->setCaptureEnvironment(
            {source, sessions, context.get_executor(), &power, {}, {}, {}, [this] { ++memoryReleases; }});
        controller->connectToDaemon();
        settle();
        // Registration is accepted so sends have a live link.
        connector.last().registration(true);
        settle();
    }

    // The controller goes before the fakes it uses.
    ~CaptureFixture() {
        controller->stopCapture([] {});
        controller.reset();
        settle();
    }

    FakeConnector::Connection& link() { return connector.last(); }

    // Sends a start and runs it up to the stream's start; the returned reply fills in later.
    std::shared_ptr<std::optional<std::optional<std::string>>> start(std::string json = requestJson()) {
        // The outer optional stays empty until the reply arrives; inside it, nullopt means success
        // and a string is the failure text.
        auto reply = std::make_shared<std::optional<std::optional<std::string>>>();
        controller->startCapture(
            std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
            [reply](std::optional<std::string> failure) { *reply = std::move(failure); });
        settle();
        // The start waits up to the settle delay before discovery, so advancing by it reaches the
        // stream's creation.
        advance(FeradinController::captureSettleDelay);
        return reply;
    }
    static std::string requestJson() {
        return R"({"codec":"h264","qualityPreset":"automatic","bitratePreset":"automatic",)"
               R"("frameRatePreset":"fps30","videoPerformancePreset":"balanced","reducesMinorUpdates":false})";
    }
    fakes::FakeScreenCaptureSource::StreamState& stream() { return *source->streams.back(); }
    void startRunning() {
        const auto reply = start();
        // The fake stream's start completes only when told to.
        stream().completeStart();
        settle();
        ASSERT_TRUE(reply->has_value());
        ASSERT_EQ(**reply, std::nullopt);
    }
    // One captured frame, encoded as a keyframe by the fake session.
    void captureFrame() {
        // Each frame's timestamp is 33,000,000 ns after the previous one, so the first is at
        // 33,000,000.
        auto image = std::make_shared<platform::VideoFrame>(*platform::makeOwnedVideoFrame(64, 48, nullptr));
        image->presentationTimestampNanoseconds = nextPresentationTimestamp += 33'000'000;
        platform::ScreenSample sample{platform::ScreenSample::Status::complete, image, std::nullopt,
                                      std::nullopt};
        stream().output.onScreenSample(sample);
        settle();
        auto& session = sessions->last();
        // Answers the newest encoder submission with a keyframe carrying that submission's
        // timestamp.
        const auto index = session.submissionCount() - 1;
        session.answer(
            index, 0,
            fakes::fakeSample(session.submissions.at(index).presentationTimestampNanoseconds, true));
        settle();
    }
    void acceptSends() {
        // Answers only replies not answered before, each as a success; replied records how far it
        // got so no reply is called twice.
        for (std::size_t i = replied; i < link().sendReplies.size(); ++i)
            link().sendReplies[i](nullptr, true, std::nullopt);
        replied = link().sendReplies.size();
        // Settling lets an accepted send trigger the next one.
        settle();
    }

    std::shared_ptr<fakes::FakeScreenCaptureSource> source =
        std::make_shared<fakes::FakeScreenCaptureSource>();
    std::shared_ptr<fakes::FakeEncoderSessionFactory> sessions =
        std::make_shared<fakes::FakeEncoderSessionFactory>();
    fakes::FakePowerBackend power;
    int memoryReleases = 0;
    std::size_t replied = 0;
    std::int64_t nextPresentationTimestamp = 0;
};

TEST(FeradinControllerCaptureTest, StartsAndDeliversTheConfigurationThenFrames) {
    CaptureFixture f;
    f.startRunning();
    EXPECT_TRUE(f.controller->isCapturing());
    EXPECT_TRUE(f.controller->holdsDisplayAssertion());
    EXPECT_EQ(f.controller->inputDisplayBounds(), (DisplayBounds{0, 0, 64, 48}));
    // The fps30 preset sets the stream to 30 frames per second.
    EXPECT_EQ(f.stream().configuration.framesPerSecond, 30);

    f.captureFrame();
    ASSERT_EQ(f.link().configurations.size(), 1u);
    EXPECT_TRUE(f.link().frames.empty());  // each hand-off waits for the host's reply
    // The configuration sent is JSON that decodes back to the display's identifier and size.
    const auto config =
        olvista::decodeJson<olvista::control_message::StreamConfig>(f.link().configurations[0]);
    EXPECT_EQ(config.displayIdentifier, "42");
    EXPECT_EQ(config.width, 64);
    EXPECT_EQ(config.height, 48);
    EXPECT_EQ(config.formatDescriptionData, std::nullopt);
    EXPECT_TRUE(config.colorMetadata.has_value());
    EXPECT_EQ(config.displayPointWidth, 64.0);
    EXPECT_EQ(config.displayPointHeight, 48.0);

    // Accepting the configuration lets the waiting frame go out.
    f.acceptSends();
    ASSERT_EQ(f.link().frames.size(), 1u);
    EXPECT_TRUE(f.link().frames[0].isKeyframe);
    f.acceptSends();

    // A keyframe request reaches the running encoder: the latest frame is encoded again, forced.
    const auto before = f.sessions->last().submissionCount();
    f.controller->requestKeyframe();
    f.settle();
    ASSERT_GT(f.sessions->last().submissionCount(), before);
    EXPECT_TRUE(f.sessions->last().submissions.back().forceKeyframe);
}

// Freed memory goes back to the system once a pipeline is gone, and only then.
TEST(FeradinControllerCaptureTest, ATornDownPipelineGivesItsMemoryBack) {
    CaptureFixture f;
    f.startRunning();
    // Nothing is released while the pipeline runs.
    EXPECT_EQ(f.memoryReleases, 0);
    f.controller->stopCapture([] {});
    f.settle();
    EXPECT_FALSE(f.controller->isCapturing());
    EXPECT_EQ(f.memoryReleases, 1);
    // A stop with nothing running releases nothing more.
    f.controller->stopCapture([] {});
    f.settle();
    EXPECT_EQ(f.memoryReleases, 1);
}

TEST(FeradinControllerCaptureTest, EveryWayOutTearsThePipelineDown) {
    struct Case {
        const char* name;
        std::function<void(CaptureFixture&)> end;
        std::vector<std::string> reported;
    };
    const std::vector<Case> cases{
        {"stop request",
         [](CaptureFixture& f) {
             bool replied = false;
             // The stop reply comes before stopCapture returns.
             f.controller->stopCapture([&] { replied = true; });
             EXPECT_TRUE(replied);
         },
         {}},
        {"host refuses a send",
         [](CaptureFixture& f) {
             f.captureFrame();
             // The first send is the configuration, and the host refuses it.
             f.link().sendReplies.at(0)(nullptr, false, std::string("no session"));
             f.settle();
         },
         {}},
        {"send fails on the link",
         [](CaptureFixture& f) {
             f.captureFrame();
             f.link().sendReplies.at(0)(std::make_exception_ptr(std::runtime_error("gone")), false,
                                        std::nullopt);
             f.settle();
         },
         {}},
        {"stream dies",
         [](CaptureFixture& f) {
             // This is the only way out that reports its cause to the host as a capture failure.
             f.stream().output.onStopped(std::make_exception_ptr(std::runtime_error("stream died")));
             f.settle();
         },
         {"stream died"}},
        {"link lost",
         [](CaptureFixture& f) {
             // The controller invalidates the link on a loss; this keeps that invalidation from
             // reporting the loss a second time.
             f.link().lossOnInvalidate = false;
             f.link().lost();
             f.settle();
         },
         {}},
    };
    for (const auto& c : cases) {
        CaptureFixture f;
        f.startRunning();
        // Taken before the case runs, so the checks look at the link the capture used, whatever
        // link() returns afterwards.
        auto& link = f.link();
        c.end(f);
        EXPECT_FALSE(f.controller->isCapturing()) << c.name;
        EXPECT_FALSE(f.controller->holdsDisplayAssertion()) << c.name;
        EXPECT_EQ(f.controller->inputDisplayBounds(), std::nullopt) << c.name;
        EXPECT_TRUE(f.stream().stopped) << c.name;
        EXPECT_TRUE(f.sessions->last().invalidated) << c.name;
        EXPECT_EQ(link.failures, c.reported) << c.name;
        // Nothing more goes out once the capture has ended.
        const auto sent = link.frames.size();
        f.acceptSends();
        EXPECT_EQ(link.frames.size(), sent) << c.name;
    }
}

TEST(FeradinControllerCaptureTest, FailedStartsReplyWithTheirCauseAndLeaveNothingRunning) {
    struct Case {
        const char* name;
        std::function<void(CaptureFixture&)> prepare;
        std::function<void(CaptureFixture&)> finish;
        std::string text;
    };
    // For cases that need no extra step.
    const auto none = [](CaptureFixture&) {};
    const std::vector<Case> cases{
        {"no display",
         [](CaptureFixture& f) {
             // Discovery finds no display.
             f.source->answers.clear();
             f.source->answers.push_back([] { return platform::ShareableContent{}; });
         },
         none,
         ScreenCaptureCoordinator::CaptureError(ScreenCaptureCoordinator::CaptureError::Code::noDisplay)
             .what()},
        {"discovery keeps failing",
         [](CaptureFixture& f) {
             f.source->answers.clear();
             f.source->answers.push_back(
                 []() -> platform::ShareableContent { throw std::runtime_error("busy"); });
         },
         [](CaptureFixture& f) {
             // The first discovery attempt already ran inside start, so each remaining attempt
             // waits one retry delay.
             for (int attempt = 1; attempt < ScreenCaptureCoordinator::discoveryAttempts; ++attempt)
                 f.advance(ScreenCaptureCoordinator::discoveryRetryDelay);
         },
         "busy"},
        {"stream start fails", none,
         [](CaptureFixture& f) {
             f.stream().completeStart(std::make_exception_ptr(std::runtime_error("no permission")));
         },
         "no permission"},
        {"stopped while starting", none,
         [](CaptureFixture& f) {
             // The stop lands while the stream is still starting, so finishing the start
             // afterwards must not revive it.
             f.controller->stopCapture([] {});
             f.stream().completeStart();
         },
         olvista::cancellationError().what()},
    };
    for (const auto& c : cases) {
        CaptureFixture f;
        c.prepare(f);
        const auto reply = f.start();
        c.finish(f);
        f.settle();
        ASSERT_TRUE(reply->has_value()) << c.name;
        // Each failure replies with text, never with success.
        ASSERT_TRUE((*reply)->has_value()) << c.name;
        EXPECT_EQ(***reply, c.text) << c.name;
        EXPECT_FALSE(f.controller->isCapturing()) << c.name;
        EXPECT_FALSE(f.controller->holdsDisplayAssertion()) << c.name;
        // Every stream the attempt made must be stopped, even one whose start failed.
        for (const auto& stream : f.source->streams)
            EXPECT_TRUE(stream->stopped) << c.name;
    }
}

TEST(FeradinControllerCaptureTest, ANewerStartSupersedesOneStillStarting) {
    CaptureFixture f;
    const auto first = f.start();
    // The second start begins before the first stream finished starting, so two streams exist.
    const auto second = f.start();
    ASSERT_EQ(f.source->streams.size(), 2u);
    f.source->streams[0]->completeStart();
    f.source->streams[1]->completeStart();
    f.settle();
    ASSERT_TRUE(first->has_value());
    // The superseded start replies with the cancellation text and its stream is stopped.
    EXPECT_EQ(**first, std::optional<std::string>(olvista::cancellationError().what()));
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ(**second, std::nullopt);
    EXPECT_TRUE(f.source->streams[0]->stopped);
    EXPECT_FALSE(f.source->streams[1]->stopped);
    EXPECT_TRUE(f.controller->isCapturing());
}

// After declaring user activity the start waits for the display only while it is not on yet, and
// at most the settle delay; a display that cannot tell gets the whole delay.
TEST(FeradinControllerCaptureTest, TheStartWaitsForTheDisplayOnlyWhileItIsOff) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> onAfter;  // none: never on
        bool canTell;
        std::chrono::milliseconds looksAt;  // when discovery runs
    };
    const std::vector<Case> cases{
        {"already on", 0ms, true, 0ms},
        {"wakes after 40 ms", 40ms, true, 40ms},
        {"stays off", std::nullopt, true, FeradinController::captureSettleDelay},
        {"cannot tell", 0ms, false, FeradinController::captureSettleDelay},
    };
    for (const auto& c : cases) {
        CaptureFixture f;
        // Manual clock time in nanoseconds, compared below as unsigned counts.
        const auto started = f.clock.now();
        int declared = 0;
        auto environment = FeradinController::CaptureEnvironment{
            f.source, f.sessions, f.context.get_executor(), &f.power, {}, {}, {}, {}};
        // Counts activity declarations; each displayIsOn check asserts one happened first.
        environment.declareUserActivity = [&](std::string_view) { ++declared; };
        // Without displayIsOn the controller cannot tell and waits the full settle delay.
        if (c.canTell) {
            environment.displayIsOn = [&] {
                EXPECT_EQ(declared, 1) << c.name << ": looked before declaring the activity";
                return c.onAfter &&
                       f.clock.now() - started >=
                           static_cast<std::uint64_t>(std::chrono::nanoseconds(*c.onAfter).count());
            };
        }
        f.controller->setCaptureEnvironment(environment);
        const std::string json = CaptureFixture::requestJson();
        f.controller->startCapture(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                                   [](std::optional<std::string>) {});
        f.settle();
        const auto step = FeradinController::displayWakePollInterval;
        std::chrono::milliseconds waited{0};
        // Steps by the wake poll interval until discovery has run, giving up after one second so a
        // stuck start cannot loop forever.
        while (f.source->queries == 0 && waited < 1s) {
            f.advance(step);
            waited += step;
        }
        EXPECT_EQ(f.source->queries, 1) << c.name;
        // waited is how long discovery was held back, for example 40 ms for the display that wakes
        // at 40 ms.
        EXPECT_EQ(waited, c.looksAt) << c.name;
        f.stream().completeStart();
        f.settle();
        EXPECT_TRUE(f.controller->isCapturing()) << c.name;
    }
}

TEST(FeradinControllerCaptureTest, AStartWithoutCaptureSupportFailsPlainly) {
    // No capture environment is set, so the start must fail.
    ControllerFixture f;
    const std::string json = CaptureFixture::requestJson();
    std::optional<std::optional<std::string>> reply;
    f.controller->startCapture(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                               [&](std::optional<std::string> failure) { reply = std::move(failure); });
    f.settle();
    ASSERT_TRUE(reply.has_value());
    // Only that a failure text exists is checked, not its wording.
    EXPECT_TRUE(reply->has_value());
}

}  // namespace
}  // namespace feradin
