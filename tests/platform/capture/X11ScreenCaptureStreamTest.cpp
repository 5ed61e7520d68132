#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/XvfbServer.hpp"
#include "platform/capture/CaptureError.hpp"
#include "platform/capture/X11ScreenCaptureSource.hpp"
#include "platform/capture/X11ScreenCaptureStream.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr int screenWidth = 320;
constexpr int screenHeight = 240;

// The BT.709 video-range luma of an sRGB colour.
int expectedLuma(std::uint32_t rgb) {
    const double r = ((rgb >> 16) & 0xFF) / 255.0;
    const double g = ((rgb >> 8) & 0xFF) / 255.0;
    const double b = (rgb & 0xFF) / 255.0;
    return static_cast<int>(16 + 219 * (0.2126 * r + 0.7152 * g + 0.0722 * b) + 0.5);
}

// Keeps the samples; the pictures only of the first few, because each one holds a buffer of the
// capture's pool, and a full pool stalls the capture.
class Collector {
public:
    static constexpr std::size_t keptImages = 4;

    CaptureOutput output() {
        return {[this](ScreenSample sample) {
                    std::lock_guard guard(mutex_);
                    if (samples_.size() >= keptImages) {
                        sample.image.reset();
                    }
                    samples_.push_back(std::move(sample));
                    changed_.notify_all();
                },
                [this](std::exception_ptr) {
                    std::lock_guard guard(mutex_);
                    stopped_ = true;
                    changed_.notify_all();
                }};
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return samples_.size() >= count; });
    }
    // Until some sample satisfies `test`.
    bool waitUntilOne(const std::function<bool(const ScreenSample&)>& test,
                      std::chrono::milliseconds limit = 5s) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit,
                                 [&] { return std::any_of(samples_.begin(), samples_.end(), test); });
    }
    std::vector<ScreenSample> samples() {
        std::lock_guard guard(mutex_);
        return samples_;
    }
    std::size_t count() {
        std::lock_guard guard(mutex_);
        return samples_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ScreenSample> samples_;
    bool stopped_ = false;
};

class X11ScreenCaptureStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = fakes::XvfbServer::start(screenWidth, screenHeight);
        if (!server_) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        painter_ = std::make_unique<fakes::X11Painter>(server_->displayName());
        ASSERT_TRUE(painter_->ok());
        source_ = std::make_unique<X11ScreenCaptureSource>(server_->displayName());
    }

    std::unique_ptr<ScreenCaptureStream> startStream(Collector& collector,
                                                     CaptureConfiguration configuration) {
        const auto content = source_->shareableContent();
        EXPECT_FALSE(content.displays.empty());
        auto stream = source_->makeStream(content.displays.front(), configuration, collector.output());
        std::promise<std::exception_ptr> started;
        stream->start([&](std::exception_ptr error) { started.set_value(error); });
        EXPECT_EQ(started.get_future().get(), nullptr);
        return stream;
    }

    std::unique_ptr<fakes::XvfbServer> server_;
    std::unique_ptr<fakes::X11Painter> painter_;
    std::unique_ptr<X11ScreenCaptureSource> source_;
};

TEST_F(X11ScreenCaptureStreamTest, DiscoversTheScreen) {
    const auto content = source_->shareableContent();
    ASSERT_FALSE(content.displays.empty());
    EXPECT_EQ(content.displays[0].width, screenWidth);
    EXPECT_EQ(content.displays[0].height, screenHeight);
    EXPECT_TRUE(content.windowIdentifiers.empty());
}

TEST_F(X11ScreenCaptureStreamTest, CapturesWhatWasDrawn) {
    painter_->openWindow({40, 32, 160, 96, 0x2060C0});
    painter_->fill({16, 16, 48, 32, 0xF0E010});
    Collector collector;
    auto stream = startStream(collector, {screenWidth, screenHeight, 30, false, false});
    ASSERT_TRUE(collector.waitFor(1));
    stream->stop();
    const auto first = collector.samples().front();
    ASSERT_TRUE(first.image);
    ASSERT_TRUE(first.dirtyRects);
    // The first frame is dirty all over.
    EXPECT_EQ(first.dirtyRects->front(), (PixelRect{0, 0, screenWidth, screenHeight}));
    EXPECT_EQ(first.contentRect, (PixelRect{0, 0, screenWidth, screenHeight}));
    ASSERT_TRUE(first.image->presentationTimestampNanoseconds);
    EXPECT_EQ(first.image->durationNanoseconds, 33'333'333);
    const auto& image = *first.image;
    const auto luma = [&](int x, int y) { return static_cast<int>(image.luma[y * image.lumaStride + x]); };
    EXPECT_NEAR(luma(10, 10), 16, 1);                                 // black root
    EXPECT_NEAR(luma(40 + 100, 32 + 60), expectedLuma(0x2060C0), 1);  // window
    EXPECT_NEAR(luma(40 + 30, 32 + 30), expectedLuma(0xF0E010), 1);   // rectangle
    // Chroma of the blue window: Cb above neutral, Cr below.
    const auto* chroma = image.chroma + (32 + 60) / 2 * image.chromaStride + (40 + 100) / 2 * 2;
    EXPECT_GT(chroma[0], 140);
    EXPECT_LT(chroma[1], 116);
}

TEST_F(X11ScreenCaptureStreamTest, IdleScreenYieldsFewFramesAndChangesMany) {
    painter_->openWindow({0, 0, 320, 240, 0x404040});
    Collector collector;
    auto stream = startStream(collector, {screenWidth, screenHeight, 60, false, false});
    ASSERT_TRUE(collector.waitFor(1));
    std::this_thread::sleep_for(300ms);
    const auto idle = collector.count();
    EXPECT_LE(idle, 2u);
    for (int i = 0; i < 15; ++i) {
        painter_->fill({static_cast<std::int16_t>(8 * i), 100, 16, 16, 0xFFFFFF});
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(50ms);
    stream->stop();
    const auto samples = collector.samples();
    EXPECT_GE(samples.size() - idle, 8u);
    // The changes are reported where they happened, inside the row that was painted.
    for (std::size_t i = idle; i < samples.size(); ++i) {
        ASSERT_TRUE(samples[i].dirtyRects);
        for (const auto& rect : *samples[i].dirtyRects) {
            EXPECT_GE(rect.y, 100);
            EXPECT_LE(rect.y + rect.height, 116);
        }
    }
}

std::int64_t monotonicNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// At 4 frames per second: a change on an idle screen is grabbed when it arrives, not at the next
// quarter-second tick; a change right after a grab waits for the next slot.
TEST_F(X11ScreenCaptureStreamTest, ChangesAreGrabbedOnArrivalAtMostOncePerInterval) {
    constexpr std::int64_t interval = 250'000'000;
    painter_->openWindow({0, 0, 320, 240, 0x404040});
    Collector collector;
    auto stream = startStream(collector, {screenWidth, screenHeight, 4, false, false});
    ASSERT_TRUE(collector.waitFor(1));
    const std::int64_t first = *collector.samples()[0].image->presentationTimestampNanoseconds;

    painter_->fill({10, 10, 16, 16, 0xFFFFFF});
    ASSERT_TRUE(collector.waitFor(2));
    const std::int64_t second = *collector.samples()[1].image->presentationTimestampNanoseconds;
    // Slots are counted from when a grab starts and stamps are taken when it ends, so two stamps can
    // be a grab's duration closer than the interval (a few milliseconds, more under the sanitizers).
    // A change grabbed at once would come within a few milliseconds of the first.
    EXPECT_GE(second - first, interval - 20'000'000);

    // The screen stays idle for more than an interval; the next change is then taken at once.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(collector.count(), 2u);
    const std::int64_t drawnAt = monotonicNow();
    painter_->fill({40, 10, 16, 16, 0xFFFFFF});
    ASSERT_TRUE(collector.waitFor(3));
    stream->stop();
    const std::int64_t third = *collector.samples()[2].image->presentationTimestampNanoseconds;
    EXPECT_LT(third - drawnAt, 100'000'000) << "the change waited for a tick";
}

// Only changed rows are read again from the X server; every frame still shows the whole screen.
TEST_F(X11ScreenCaptureStreamTest, ChangesInOtherRowsKeepWhatCameBefore) {
    painter_->openWindow({0, 0, 320, 240, 0x404040});
    Collector collector;
    auto stream = startStream(collector, {screenWidth, screenHeight, 60, false, false});
    ASSERT_TRUE(collector.waitFor(1));
    const auto white = [](int x, int y) {
        return [x, y](const ScreenSample& sample) {
            return sample.image && sample.image->luma[y * sample.image->lumaStride + x] > 200;
        };
    };
    painter_->fill({16, 16, 16, 16, 0xFFFFFF});
    ASSERT_TRUE(collector.waitUntilOne(white(24, 24)));
    painter_->fill({200, 200, 16, 16, 0xFFFFFF});
    ASSERT_TRUE(collector.waitUntilOne(white(208, 208)));
    stream->stop();
    const auto samples = collector.samples();
    const auto& image = *std::find_if(samples.begin(), samples.end(), white(208, 208))->image;
    const auto luma = [&](int x, int y) { return static_cast<int>(image.luma[y * image.lumaStride + x]); };
    EXPECT_NEAR(luma(24, 24), 235, 1);
    EXPECT_NEAR(luma(208, 208), 235, 1);
    for (const auto& [x, y] : {std::pair{8, 8}, {100, 24}, {100, 120}, {300, 230}, {24, 208}}) {
        EXPECT_NEAR(luma(x, y), expectedLuma(0x404040), 1) << x << "," << y;
    }
}

TEST_F(X11ScreenCaptureStreamTest, CursorMovementIsAChange) {
    painter_->openWindow({0, 0, 320, 240, 0x808080});
    painter_->warpPointer(50, 50);
    Collector collector;
    auto stream = startStream(collector, {screenWidth, screenHeight, 60, false, true});
    ASSERT_TRUE(collector.waitFor(1));
    std::this_thread::sleep_for(100ms);
    const auto before = collector.count();
    ASSERT_LT(before, Collector::keptImages);
    painter_->warpPointer(200, 150);
    ASSERT_TRUE(collector.waitFor(before + 1));
    stream->stop();
    const auto moved = collector.samples()[before];
    ASSERT_TRUE(moved.dirtyRects);
    ASSERT_GE(moved.dirtyRects->size(), 2u);
    // Old and new cursor places.
    const auto& last = moved.dirtyRects->back();
    EXPECT_LE(last.x, 200);
    EXPECT_GE(last.x + last.width, 200);
    // The cursor is drawn: the grey under the hot spot is gone somewhere around it.
    const auto& image = *moved.image;
    int differing = 0;
    for (int y = static_cast<int>(last.y); y < static_cast<int>(last.y + last.height) && y < screenHeight;
         ++y) {
        for (int x = static_cast<int>(last.x); x < static_cast<int>(last.x + last.width) && x < screenWidth;
             ++x) {
            differing += std::abs(image.luma[y * image.lumaStride + x] - expectedLuma(0x808080)) > 8 ? 1 : 0;
        }
    }
    EXPECT_GT(differing, 0);
    // Nothing of the cursor stays at its old place.
    const auto& old = (*moved.dirtyRects)[moved.dirtyRects->size() - 2];
    for (int y = std::max(0, static_cast<int>(old.y));
         y < static_cast<int>(old.y + old.height) && y < screenHeight; ++y) {
        for (int x = std::max(0, static_cast<int>(old.x));
             x < static_cast<int>(old.x + old.width) && x < screenWidth; ++x) {
            ASSERT_NEAR(image.luma[y * image.lumaStride + x], expectedLuma(0x808080), 1) << x << "," << y;
        }
    }
}

// Pointer moves as input devices (and the agent's own injection, through XTest) make them are
// grabbed as they come, not at the capture's occasional look at the cursor (a quarter second).
TEST_F(X11ScreenCaptureStreamTest, PointerMovesAreGrabbedAsTheyCome) {
    painter_->openWindow({0, 0, 320, 240, 0x808080});
    painter_->warpPointer(20, 20);
    Collector collector;
    auto stream = startStream(collector, {screenWidth, screenHeight, 60, false, true});
    ASSERT_TRUE(collector.waitFor(1));
    xcb_connection_t* input = xcb_connect(server_->displayName().c_str(), nullptr);
    const auto root = xcb_setup_roots_iterator(xcb_get_setup(input)).data->root;
    const auto before = collector.count();
    constexpr int moves = 6;
    for (int i = 1; i <= moves; ++i) {
        xcb_test_fake_input(input, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                            static_cast<std::int16_t>(20 + 40 * i), 100, 0);
        xcb_flush(input);
        std::this_thread::sleep_for(50ms);  // the pace of a hand, not a wait for the capture
    }
    const bool reachedLast = collector.waitUntilOne([](const ScreenSample& sample) {
        return sample.dirtyRects && !sample.dirtyRects->empty() &&
               sample.dirtyRects->back().x <= 20 + 40 * moves &&
               sample.dirtyRects->back().x + sample.dirtyRects->back().width >= 20 + 40 * moves;
    });
    stream->stop();
    xcb_disconnect(input);
    EXPECT_TRUE(reachedLast);
    // One grab per move; looking at the cursor only every quarter second would have seen two.
    EXPECT_GE(collector.count() - before, static_cast<std::size_t>(moves - 2));
}

TEST_F(X11ScreenCaptureStreamTest, ScalesToTheRequestedSize) {
    painter_->openWindow({0, 0, 160, 240, 0xFFFFFF});
    Collector collector;
    auto stream = startStream(collector, {160, 120, 30, false, false});
    ASSERT_TRUE(collector.waitFor(1));
    stream->stop();
    const auto& image = *collector.samples().front().image;
    EXPECT_EQ(image.width, 160);
    EXPECT_EQ(image.height, 120);
    EXPECT_NEAR(image.luma[60 * image.lumaStride + 20], 235, 2);
    EXPECT_NEAR(image.luma[60 * image.lumaStride + 140], 16, 2);
}

TEST(X11ScreenCaptureSourceTest, MissingDisplay) {
    X11ScreenCaptureSource source(":9999");
    try {
        source.shareableContent();
        FAIL() << "found a display";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.code, CaptureError::Code::displayUnavailable);
    }
    // A stream on it fails its start.
    Collector collector;
    auto stream = source.makeStream({"0", 0, 0, 320, 240, std::nullopt}, {320, 240, 30, false, true},
                                    collector.output());
    std::promise<std::exception_ptr> started;
    stream->start([&](std::exception_ptr error) { started.set_value(error); });
    const auto error = started.get_future().get();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const CaptureError& captureError) {
        EXPECT_EQ(captureError.code, CaptureError::Code::displayUnavailable);
    }
    stream->stop();
}

}  // namespace
}  // namespace platform
