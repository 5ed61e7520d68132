/*
 * Drives ScreenCaptureCoordinator and SampleBufferOutput against a fake capture source, a manual
 * clock and an asio context that is run by hand. start and discoverContent run as coroutines whose
 * outcomes the fixtures record. start waits until the test completes the fake stream's start, and
 * discovery retries on clock advances. SampleBufferOutput turns raw samples into frames with their
 * activity, and it logs slow callbacks and stream errors through the same log sink the coordinator
 * uses.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "fakes/Drain.hpp"
#include "fakes/FakeScreenCaptureSource.hpp"
#include "fakes/ManualClock.hpp"
#include "feradin/ScreenCaptureCoordinator.hpp"
#include "platform/capture/CaptureError.hpp"

namespace feradin {
namespace {

using namespace std::chrono_literals;
using Coordinator = ScreenCaptureCoordinator;

// A 1280×800 display at 60 Hz, used both as the coordinator's target and in fake discovery
// answers.
const platform::CaptureDisplay display{"417", 0, 0, 1280, 800, 60.0};

// Each test builds its own fixture, so the source's streams, the log, frames and errors start
// empty.
struct Fixture {
    asio::io_context context;
    fakes::ManualClock clock;
    std::shared_ptr<fakes::FakeScreenCaptureSource> source =
        std::make_shared<fakes::FakeScreenCaptureSource>();
    std::vector<std::string> log;
    std::vector<std::pair<platform::VideoFramePtr, ScreenFrameActivity>> frames;
    std::vector<std::exception_ptr> errors;
    std::shared_ptr<SampleBufferOutput> output = std::make_shared<SampleBufferOutput>(
        SampleBufferOutput::Callbacks{[this](platform::VideoFramePtr frame, ScreenFrameActivity activity) {
                                          frames.emplace_back(std::move(frame), std::move(activity));
                                      },
                                      [this](std::exception_ptr error) { errors.push_back(error); }},
        clock.clock(), [this](const std::string& line) { log.push_back(line); });
    // Members are initialized in declaration order, so source, output and log exist before the
    // coordinator that takes them. The lambdas capture this, so the fixture must outlive any work
    // left on the context.
    Coordinator coordinator{
        source, display, {}, output, [this](const std::string& line) { log.push_back(line); }};

    // Starts the coordinator in a task; the outcome lands in `startOutcome`.
    std::optional<std::exception_ptr> startOutcome;
    // Draining runs the start coroutine until it waits on the fake stream. startOutcome stays
    // empty until start finishes and then holds a null pointer on success or the thrown error.
    void beginStart(bool unbounded = false) {
        asio::co_spawn(context,
                       coordinator.start(1280, 800, 60, unbounded, false, VideoColorFormat::standard()),
                       [this](std::exception_ptr error) { startOutcome = error; });
        fakes::drain(context);
    }
};

// The stream is created at once with the requested size and rate and with the cursor shown, but
// isRunning turns true only after completeStart. A start while running creates no stream. stop
// acts without a drain: it stops the stream and moves the lifecycle generation from 1 to 2.
TEST(ScreenCaptureCoordinatorTest, StartsOnceAndStops) {
    Fixture f;
    f.beginStart();
    ASSERT_EQ(f.source->streams.size(), 1u);
    const auto& stream = *f.source->streams[0];
    EXPECT_EQ(stream.display, display);
    EXPECT_EQ(stream.configuration.width, 1280);
    EXPECT_EQ(stream.configuration.framesPerSecond, 60);
    EXPECT_TRUE(stream.configuration.showsCursor);
    EXPECT_FALSE(f.coordinator.isRunning());
    f.source->streams[0]->completeStart();
    fakes::drain(f.context);
    ASSERT_TRUE(f.startOutcome);
    EXPECT_EQ(*f.startOutcome, nullptr);
    EXPECT_TRUE(f.coordinator.isRunning());
    EXPECT_EQ(f.coordinator.lifecycleGeneration(), 1u);
    // A second start changes nothing.
    f.startOutcome.reset();
    f.beginStart();
    EXPECT_EQ(f.source->streams.size(), 1u);
    EXPECT_EQ(f.coordinator.lifecycleGeneration(), 1u);
    f.coordinator.stop();
    EXPECT_TRUE(f.source->streams[0]->stopped);
    EXPECT_FALSE(f.coordinator.isRunning());
    EXPECT_EQ(f.coordinator.lifecycleGeneration(), 2u);
}

// An unbounded start asks the stream for 0 frames per second even though 60 was requested.
TEST(ScreenCaptureCoordinatorTest, UnboundedCapture) {
    Fixture f;
    f.beginStart(true);
    EXPECT_TRUE(f.source->streams[0]->configuration.unbounded);
    EXPECT_EQ(f.source->streams[0]->configuration.framesPerSecond, 0);
    f.source->streams[0]->completeStart();
    fakes::drain(f.context);
    EXPECT_TRUE(f.coordinator.isRunning());
}

// A stop that comes while start is pending makes start end with a cancellation error once the
// stream answers, and it leaves the stream stopped.
TEST(ScreenCaptureCoordinatorTest, StopDuringStartCancelsIt) {
    Fixture f;
    f.beginStart();
    f.coordinator.stop();
    f.source->streams[0]->completeStart();
    fakes::drain(f.context);
    ASSERT_TRUE(f.startOutcome && *f.startOutcome);
    try {
        std::rethrow_exception(*f.startOutcome);
    } catch (const std::system_error& error) {
        EXPECT_TRUE(olvista::isCancellation(error));
    }
    EXPECT_TRUE(f.source->streams[0]->stopped);
    EXPECT_FALSE(f.coordinator.isRunning());
}

// The stream's own CaptureError reaches the caller of start with its type intact.
TEST(ScreenCaptureCoordinatorTest, FailedStartIsThrown) {
    Fixture f;
    f.beginStart();
    f.source->streams[0]->completeStart(std::make_exception_ptr(
        platform::CaptureError(platform::CaptureError::Code::extensionMissing, "no shm")));
    fakes::drain(f.context);
    ASSERT_TRUE(f.startOutcome && *f.startOutcome);
    EXPECT_THROW(std::rethrow_exception(*f.startOutcome), platform::CaptureError);
    EXPECT_FALSE(f.coordinator.isRunning());
}

TEST(ScreenCaptureCoordinatorTest, CaptureErrorTexts) {
    EXPECT_STREQ(Coordinator::CaptureError(Coordinator::CaptureError::Code::noDisplay).what(),
                 "No display is available for capture");
    EXPECT_STREQ(Coordinator::CaptureError(Coordinator::CaptureError::Code::configurationFailed).what(),
                 "The capture configuration could not be created");
    EXPECT_STREQ(Coordinator::CaptureError(Coordinator::CaptureError::Code::privacyWindowsUnavailable).what(),
                 "The private display curtain could not be excluded from capture");
}

// After the first drain, up to 20 steps advance the clock by 100 ms each, which is at most 2 s of
// simulated time. Any completion sets error, to a null pointer on success, and ends the loop
// early.
struct DiscoveryRun {
    asio::io_context context;
    fakes::ManualClock clock;
    std::vector<std::string> log;
    std::optional<std::exception_ptr> error;
    std::optional<Coordinator::Content> content;

    void run(platform::ScreenCaptureSource& source, std::set<std::uint32_t> windows) {
        asio::co_spawn(context,
                       Coordinator::discoverContent(source, std::move(windows), clock.clock(),
                                                    [this](const std::string& line) { log.push_back(line); }),
                       [this](std::exception_ptr e, Coordinator::Content c) {
                           error = e;
                           if (!e) {
                               content = std::move(c);
                           }
                       });
        fakes::drain(context);
        for (int i = 0; i < 20 && !error; ++i) {
            clock.advance(100ms);
            fakes::drain(context);
        }
    }
};

// With no windows to exclude, one query is enough. Windows 5 and 6 in the answer are not reported,
// because only requested windows are listed.
TEST(ScreenCaptureCoordinatorTest, DiscoveryReturnsAtOnceWithNoWindowsToExclude) {
    fakes::FakeScreenCaptureSource source;
    source.answers.push_back([] { return platform::ShareableContent{{display}, {5, 6}}; });
    DiscoveryRun run;
    run.run(source, {});
    ASSERT_TRUE(run.content);
    EXPECT_EQ(run.content->displays, std::vector<platform::CaptureDisplay>{display});
    EXPECT_TRUE(run.content->excludedWindows.empty());
    EXPECT_EQ(source.queries, 1);
}

// Ten failing queries 100 ms apart end at 900,000,000 ns, nine steps after the first, with one log
// line that carries the attempt count and the last error text.
TEST(ScreenCaptureCoordinatorTest, DiscoveryRetriesAndGivesUp) {
    fakes::FakeScreenCaptureSource failing;
    failing.answers.push_back([]() -> platform::ShareableContent {
        throw platform::CaptureError(platform::CaptureError::Code::displayUnavailable, "no display");
    });
    DiscoveryRun run;
    run.run(failing, {});
    EXPECT_EQ(failing.queries, 10);
    ASSERT_TRUE(run.error && *run.error);
    EXPECT_THROW(std::rethrow_exception(*run.error), platform::CaptureError);
    EXPECT_EQ(run.clock.now(), 900'000'000u);
    EXPECT_EQ(run.log,
              std::vector<std::string>{
                  "BRIVONCAPTURE/HOST Capture content discovery failed after 10 attempts: no display"});

    // Windows that never show up.
    fakes::FakeScreenCaptureSource noWindows;
    // Window 2 is requested but never listed, so discovery gives up with privacyWindowsUnavailable
    // rather than returning without it.
    noWindows.answers.push_back([] { return platform::ShareableContent{{display}, {1}}; });
    DiscoveryRun missing;
    missing.run(noWindows, {1, 2});
    ASSERT_TRUE(missing.error && *missing.error);
    try {
        std::rethrow_exception(*missing.error);
    } catch (const Coordinator::CaptureError& error) {
        EXPECT_EQ(error.code, Coordinator::CaptureError::Code::privacyWindowsUnavailable);
    }

    // A later attempt that succeeds.
    fakes::FakeScreenCaptureSource flaky;
    flaky.answers.push_back([]() -> platform::ShareableContent { throw std::runtime_error("busy"); });
    flaky.answers.push_back([] { return platform::ShareableContent{{display}, {1, 2, 3}}; });
    DiscoveryRun later;
    // After one failure the second query succeeds. Of the listed windows 1, 2 and 3, only the
    // requested 1 and 3 are returned, in ascending order.
    later.run(flaky, {3, 1});
    ASSERT_TRUE(later.content);
    EXPECT_EQ(later.content->excludedWindows, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(flaky.queries, 2);
}

// Idle samples and complete samples without an image are dropped. A 50×25 changed rectangle in a
// 100×50 content rectangle gives a ratio of 1250/5000 = 0.25. A sample with no rectangles gives
// unmeasured activity.
TEST(SampleBufferOutputTest, HandsCompleteFramesWithTheirActivity) {
    Fixture f;
    const auto image = platform::makeOwnedVideoFrame(100, 50, nullptr);
    f.output->didOutputSample(
        {platform::ScreenSample::Status::idle, image, std::vector<platform::PixelRect>{}, {}});
    f.output->didOutputSample(
        {platform::ScreenSample::Status::complete, nullptr, std::nullopt, std::nullopt});
    EXPECT_TRUE(f.frames.empty());
    f.output->didOutputSample({platform::ScreenSample::Status::complete, image,
                               std::vector<platform::PixelRect>{{0, 0, 50, 25}},
                               platform::PixelRect{0, 0, 100, 50}});
    ASSERT_EQ(f.frames.size(), 1u);
    EXPECT_EQ(f.frames[0].first, image);
    EXPECT_EQ(f.frames[0].second.changedAreaRatio, 0.25);
    f.output->didOutputSample({platform::ScreenSample::Status::complete, image, std::nullopt, std::nullopt});
    EXPECT_EQ(f.frames[1].second, ScreenFrameActivity::unmeasured());
}

// The callback advances the clock by callbackTime, so the output measures its duration. 7,999,999
// ns does not warn and 8 ms does, so the threshold is 8 ms inclusive. The second slow call within
// the same second is not logged, and after 1 s more a slow call logs again.
TEST(SampleBufferOutputTest, SlowCallbackWarnsOnceASecond) {
    fakes::ManualClock clock(5'000'000'000);
    std::vector<std::string> log;
    std::chrono::nanoseconds callbackTime{0};
    SampleBufferOutput output(
        {[&](platform::VideoFramePtr, ScreenFrameActivity) { clock.advance(callbackTime); }, {}},
        clock.clock(), [&](const std::string& line) { log.push_back(line); });
    const platform::ScreenSample sample{platform::ScreenSample::Status::complete,
                                        platform::makeOwnedVideoFrame(16, 16, nullptr), std::nullopt,
                                        std::nullopt};
    callbackTime = 7'999'999ns;
    output.didOutputSample(sample);
    EXPECT_TRUE(log.empty());
    callbackTime = 8ms;
    output.didOutputSample(sample);
    output.didOutputSample(sample);
    EXPECT_EQ(log, std::vector<std::string>{"BRIVONCAPTURE/HOST Slow capture frame callback: 8000 us"});
    clock.advance(1s);
    output.didOutputSample(sample);
    EXPECT_EQ(log.size(), 2u);
}

// A stream error goes once to the owner's error callback and is logged with the error's text.
TEST(SampleBufferOutputTest, StreamErrorsReachTheOwner) {
    Fixture f;
    f.output->didStopWithError(std::make_exception_ptr(std::runtime_error("gone")));
    EXPECT_EQ(f.errors.size(), 1u);
    EXPECT_EQ(f.log, std::vector<std::string>{"BRIVONCAPTURE/HOST Capture stream stopped with error: gone"});
}

}  // namespace
}  // namespace feradin
