/*
 * Captures one X display area into NV12 frames with MIT-SHM, DAMAGE and XFIXES. CaptureSessionImpl
 * keeps a shared-memory copy of the area that persists between captures. The caller drains events
 * with pollEvents when fileDescriptor is readable, checks hasDamage or cursorMayHaveChanged, and
 * then calls capture. Capture re-reads only the rows touched by damage or the cursor, blends the
 * cursor into the copy, and converts the whole copy into a pooled buffer. The result is returned
 * with the changed rectangles. X11CaptureSession forwards every call to CaptureSessionImpl.
 */
#include "platform/capture/X11CaptureSession.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include "platform/capture/BgrxToNv12Converter.hpp"
#include "platform/capture/CursorBlend.hpp"
#include "platform/capture/Nv12FramePool.hpp"
#include "platform/capture/X11Connection.hpp"

namespace platform {

namespace {

// Monotonic time is used so frame timestamps and stage durations do not jump when the wall clock
// is set.
std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A SysV shared segment attached to the X server; detached and removed on destruction.
class SharedSegment {
public:
    // The steps run in order: create, map locally, attach in the server, mark for removal. Each
    // failure undoes the steps before it.
    SharedSegment(xcb_connection_t* connection, std::size_t size) : connection_(connection) {
        id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id_ < 0) {
            throw CaptureError(CaptureError::Code::resourceFailed,
                               "Shared memory for capture is unavailable");
        }
        void* address = shmat(id_, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id_, IPC_RMID, nullptr);
            throw CaptureError(CaptureError::Code::resourceFailed,
                               "Shared memory for capture could not be mapped");
        }
        data_ = static_cast<std::uint8_t*>(address);
        segment_ = xcb_generate_id(connection);
        // The checked request waits for the server's answer, so a refused attach is known before
        // the constructor returns.
        XcbReply<xcb_generic_error_t> error(xcb_request_check(
            connection, xcb_shm_attach_checked(connection, segment_, static_cast<std::uint32_t>(id_), 0)));
        // Marked for removal now: the segment goes away with the last attachment, even after a crash.
        shmctl(id_, IPC_RMID, nullptr);
        if (error) {
            // The segment is already marked for removal, so this last local detach lets it be
            // freed.
            shmdt(data_);
            throw CaptureError(CaptureError::Code::resourceFailed, "The X server refused the shared memory");
        }
    }
    // The server's detach is flushed before the local detach.
    ~SharedSegment() {
        xcb_shm_detach(connection_, segment_);
        xcb_flush(connection_);
        shmdt(data_);
    }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    std::uint8_t* data() const { return data_; }
    xcb_shm_seg_t segment() const { return segment_; }

private:
    xcb_connection_t* connection_;
    int id_ = -1;
    std::uint8_t* data_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
};

struct CursorState {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t serial = 0;
    PixelRect bounds;
    // Bounds are left out of the comparison; they are derived from the position and the image that
    // the serial identifies.
    bool operator==(const CursorState& other) const {
        return x == other.x && y == other.y && serial == other.serial;
    }
};

}  // namespace

class CaptureSessionImpl {
public:
    CaptureSessionImpl(const std::optional<std::string>& displayName, const CaptureDisplay& display,
                       const CaptureConfiguration& configuration)
        : connection_(displayName), display_(display), configuration_(configuration) {
        auto* c = connection_.get();
        // These size checks run after the connection is opened in the initializer list.
        if (configuration.width <= 0 || configuration.height <= 0 || display.width <= 0 ||
            display.height <= 0) {
            throw CaptureError(CaptureError::Code::invalidConfiguration, "The capture size is not positive");
        }
        // Only depths whose pixels are 4-byte BGRX are accepted, which the segment size and the
        // converter both assume.
        if (connection_.screen()->root_depth != 24 && connection_.screen()->root_depth != 32) {
            throw CaptureError(CaptureError::Code::invalidConfiguration,
                               "The X screen is not a true-colour screen");
        }
        XcbReply<xcb_shm_query_version_reply_t> shm(
            xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        XcbReply<xcb_xfixes_query_version_reply_t> xfixes(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        XcbReply<xcb_damage_query_version_reply_t> damage(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (!shm || !xfixes || xfixes->major_version < 2 || !damage) {
            throw CaptureError(CaptureError::Code::extensionMissing,
                               "The X server lacks MIT-SHM, XFIXES or DAMAGE");
        }
        // DAMAGE events are numbered from the extension's first event code, so the notify type is
        // computed once for pollEvents to match against.
        damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        // Runs before the segment and damage object exist. It may leave cursorEvents_ false, in
        // which case the caller polls for cursor changes.
        followCursorByEvents();

        // The segment covers only this display area, at 4 bytes per pixel. For example, 1280x800
        // takes 4,096,000 bytes.
        segment_.emplace(
            c, static_cast<std::size_t>(display.width) * static_cast<std::size_t>(display.height) * 4);
        damage_ = xcb_generate_id(c);
        // The damage object watches the whole root at the non-empty level: one notify arrives when
        // damage becomes non-empty, then nothing until capture subtracts it.
        xcb_damage_create(c, damage_, connection_.screen()->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        region_ = xcb_generate_id(c);
        // This empty region receives each damage subtraction in capture.
        xcb_xfixes_create_region(c, region_, 0, nullptr);
        xcb_flush(c);

        pool_.emplace(configuration.width, configuration.height);
        converter_.emplace(display.width, display.height, configuration.width, configuration.height);
        // Construction ends here if neither the direct path nor libswscale can serve these sizes.
        if (!converter_->isValid()) {
            throw CaptureError(CaptureError::Code::invalidConfiguration,
                               "The pixel conversion is unavailable");
        }
    }

    ~CaptureSessionImpl() {
        auto* c = connection_.get();
        // On a broken connection the requests cannot be sent, so they are skipped.
        if (!connection_.hasError()) {
            xcb_damage_destroy(c, damage_);
            xcb_xfixes_destroy_region(c, region_);
            xcb_flush(c);
        }
    }

    // The caller polls this descriptor and calls pollEvents when it becomes readable.
    int fileDescriptor() const { return xcb_get_file_descriptor(connection_.get()); }
    bool hasError() const { return connection_.hasError(); }

    // Reads pending events; true when the screen changed since the last capture.
    void pollEvents() {
        // Drains every queued event without blocking. Masking with 0x7F drops the bit that marks
        // sent events.
        while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(connection_.get())}) {
            const auto type = event->response_type & 0x7F;
            if (type == damageEvent_) {
                damagePending_ = true;
            } else if (cursorEvents_ && type == cursorNotifyEvent_) {
                cursorMayHaveChanged_ = true;
            } else if (cursorEvents_ && type == XCB_GE_GENERIC) {
                const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
                if (generic->extension == xinputOpcode_ && generic->event_type == XCB_INPUT_RAW_MOTION) {
                    cursorMayHaveChanged_ = true;
                }
            }
        }
    }

    // Before the first capture this reports damage, so the first frame is always produced.
    bool hasDamage() const { return damagePending_ || firstFrame_; }
    bool followsCursorByEvents() const { return cursorEvents_; }
    bool cursorMayHaveChanged() const { return cursorMayHaveChanged_; }
    // Forces the next capture to read the whole display and report it all as dirty.
    void markAllDirty() { firstFrame_ = true; }

    X11CaptureSession::StageTimes stageTimes;

    // One capture: none when nothing changed or no buffer is free (the change waits for the next tick).
    std::optional<ScreenSample> capture() {
        auto* c = connection_.get();
        // Cleared before the cursor is read, so that a move after the read is seen next time.
        cursorMayHaveChanged_ = false;
        std::vector<PixelRect> dirty;
        std::optional<CursorState> cursor;
        XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursorImage;
        if (configuration_.showsCursor) {
            // The cursor image is fetched on each capture with a round trip. If there is no reply,
            // the cursor counts as absent.
            cursorImage.reset(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
            if (cursorImage) {
                CursorState state;
                // Positions become display-relative, and the bounds start at the hotspot offset.
                // Pointer (500, 300) with hotspot (4, 2) and a 24x24 image gives bounds (496, 298,
                // 24, 24).
                state.x = cursorImage->x - display_.x;
                state.y = cursorImage->y - display_.y;
                state.serial = cursorImage->cursor_serial;
                state.bounds = {static_cast<double>(state.x - cursorImage->xhot),
                                static_cast<double>(state.y - cursorImage->yhot),
                                static_cast<double>(cursorImage->width),
                                static_cast<double>(cursorImage->height)};
                cursor = state;
            }
        }
        // Gaining or losing the cursor counts as a move; both absent counts as unchanged.
        const bool cursorMoved = cursor != lastCursor_;
        if (!damagePending_ && !firstFrame_ && !cursorMoved) {
            return std::nullopt;
        }
        // If the pool is exhausted, nothing has been consumed yet: damagePending_, firstFrame_ and
        // lastCursor_ are untouched, so the next call sees the same change.
        auto buffer = pool_->acquire();
        if (!buffer) {
            return std::nullopt;
        }

        // The grab reads again only the rows that changed: the rest of the shared segment still
        // holds the screen as the last grab read it, since damage reports every change after that.
        bool wholeScreen = firstFrame_ || !segmentIsCurrent_;
        if (firstFrame_) {
            // The first frame reports the whole display as dirty.
            dirty.push_back(
                {0, 0, static_cast<double>(display_.width), static_cast<double>(display_.height)});
        }
        if (damagePending_) {
            // The subtraction moves the accumulated damage into region_ and empties the damage
            // object, which re-arms its notify. The fetched rectangles are in root coordinates.
            xcb_damage_subtract(c, damage_, XCB_NONE, region_);
            XcbReply<xcb_xfixes_fetch_region_reply_t> region(
                xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region_), nullptr));
            if (region) {
                const auto* rects = xcb_xfixes_fetch_region_rectangles(region.get());
                const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
                for (int i = 0; i < count; ++i) {
                    const PixelRect rect{static_cast<double>(rects[i].x - display_.x),
                                         static_cast<double>(rects[i].y - display_.y),
                                         static_cast<double>(rects[i].width),
                                         static_cast<double>(rects[i].height)};
                    // Only rectangles touching this display are kept, and they are kept unclipped.
                    if (intersects(rect)) {
                        dirty.push_back(rect);
                    }
                }
            } else {
                wholeScreen = true;  // what changed is unknown
            }
            // This is cleared even when the fetch failed, because that case reads the whole
            // screen.
            damagePending_ = false;
        }
        if (cursorMoved) {
            // Both the old and the new cursor area are reported, so the client repaints where the
            // cursor left and where it arrived.
            if (lastCursor_) {
                dirty.push_back(lastCursor_->bounds);
            }
            if (cursor) {
                dirty.push_back(cursor->bounds);
            }
        }
        lastCursor_ = cursor;
        firstFrame_ = false;

        // Rows the cursor was drawn into are read again before it is drawn anew, so that no pixel
        // carries it twice.
        int top = display_.height;
        // Top starts at the height and bottom at zero, so with no rows to add, top >= bottom and
        // no grab is made.
        int bottom = 0;
        const auto addRows = [&](const PixelRect& rect) {
            // Rows are widened to whole pixels and clamped to the display. A rect with y -5 and
            // height 20 gives rows 0 to 15.
            top = std::min(top, static_cast<int>(std::clamp(std::floor(rect.y), 0.0,
                                                            static_cast<double>(display_.height))));
            bottom = std::max(bottom, static_cast<int>(std::clamp(std::ceil(rect.y + rect.height), 0.0,
                                                                  static_cast<double>(display_.height))));
        };
        if (wholeScreen) {
            top = 0;
            bottom = display_.height;
        } else {
            for (const auto& rect : dirty) {
                addRows(rect);
            }
            if (drawnCursor_) {
                addRows(*drawnCursor_);
            }
            // The rows the new cursor will cover are read fresh, so it is blended onto screen
            // pixels.
            if (cursor && cursorImage) {
                addRows(cursor->bounds);
            }
        }

        // This is taken before the grab and becomes the frame's presentation timestamp.
        const std::int64_t capturedAt = monotonicNanoseconds();
        // The times are zeroed, so a failed grab reports zero for both stages.
        stageTimes.grabNanoseconds = 0;
        stageTimes.convertNanoseconds = 0;
        // A ZPixmap at 32 bits per pixel has no row padding here. The band's offset is top times
        // stride: top 100 at width 1280 starts at byte 512,000.
        const int stride = display_.width * 4;
        if (top < bottom) {
            // A band of whole rows has the segment's own stride, so it lands in place.
            segmentIsCurrent_ = false;
            XcbReply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, connection_.screen()->root, static_cast<std::int16_t>(display_.x),
                                  static_cast<std::int16_t>(display_.y + top),
                                  static_cast<std::uint16_t>(display_.width),
                                  static_cast<std::uint16_t>(bottom - top), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                  segment_->segment(),
                                  static_cast<std::uint32_t>(top) * static_cast<std::uint32_t>(stride)),
                nullptr));
            if (!image) {
                // The pooled buffer goes back to the pool when `buffer` is destroyed.
                return std::nullopt;
            }
            segmentIsCurrent_ = true;
        }
        // Only a cursor blended by this capture is remembered for the next re-read.
        drawnCursor_.reset();
        if (cursor && cursorImage) {
            const auto* pixels = xcb_xfixes_get_cursor_image_cursor_image(cursorImage.get());
            const auto count =
                static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(cursorImage.get()));
            // The cursor is blended into the cached screen copy itself, which is why its rows must
            // be re-read before the next blend.
            blendCursor(segment_->data(), stride, display_.width, display_.height, std::span(pixels, count),
                        cursorImage->width, cursorImage->height, static_cast<int>(cursor->bounds.x),
                        static_cast<int>(cursor->bounds.y));
            drawnCursor_ = cursor->bounds;
        }
        const std::int64_t grabbed = monotonicNanoseconds();
        // The whole segment is converted every time, not just the band that was read.
        converter_->convert(segment_->data(), stride, buffer->luma, buffer->lumaStride, buffer->chroma,
                            buffer->chromaStride);
        // The grab time includes the cursor blend.
        stageTimes.grabNanoseconds = grabbed - capturedAt;
        stageTimes.convertNanoseconds = monotonicNanoseconds() - grabbed;

        auto frame = std::make_shared<VideoFrame>();
        frame->width = configuration_.width;
        frame->height = configuration_.height;
        frame->luma = buffer->luma;
        frame->lumaStride = buffer->lumaStride;
        frame->chroma = buffer->chroma;
        frame->chromaStride = buffer->chromaStride;
        frame->presentationTimestampNanoseconds = capturedAt;
        if (!configuration_.unbounded && configuration_.framesPerSecond > 0) {
            // At 60 frames per second this gives 16,666,666 nanoseconds. When unbounded, the frame
            // keeps its default duration.
            frame->durationNanoseconds = 1'000'000'000 / configuration_.framesPerSecond;
        }
        // Moving the storage into the frame ties the buffer's return to the pool to the frame's
        // lifetime.
        frame->storage = std::move(buffer->storage);

        ScreenSample sample;
        sample.status = ScreenSample::Status::complete;
        sample.image = std::move(frame);
        sample.dirtyRects = std::move(dirty);
        // The content rectangle is in display pixels, not in the output size.
        sample.contentRect =
            PixelRect{0, 0, static_cast<double>(display_.width), static_cast<double>(display_.height)};
        return sample;
    }

private:
    // The cursor has no change events of its own, but its shape changes (XFIXES) and every move of
    // the pointer (XInput 2.1 raw motion, which reaches the root window whatever window is under
    // the pointer) can be followed, so the capture need not ask for it while nothing happens.
    // Without either extension the caller polls.
    void followCursorByEvents() {
        // Events are used only if XFIXES and XInput are both present and XInput is at least 2.1.
        auto* c = connection_.get();
        const auto* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
        const auto* xinput = xcb_get_extension_data(c, &xcb_input_id);
        if (xfixes == nullptr || xfixes->present == 0 || xinput == nullptr || xinput->present == 0) {
            return;
        }
        XcbReply<xcb_input_xi_query_version_reply_t> version(
            xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
        if (!version || version->major_version < 2 ||
            (version->major_version == 2 && version->minor_version < 1)) {
            return;
        }
        const auto root = connection_.screen()->root;
        // The mask header is followed by one 32-bit mask word, matching its length of 1.
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t mask;
        } raw{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
        // The check waits for the server. A refusal leaves cursorEvents_ false, so the caller
        // polls instead.
        XcbReply<xcb_generic_error_t> refused(
            xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &raw.head)));
        if (refused) {
            return;
        }
        // Cursor shape events are selected only after raw motion succeeded, so cursorEvents_ true
        // means both kinds arrive.
        xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        cursorNotifyEvent_ = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY);
        xinputOpcode_ = xinput->major_opcode;
        cursorEvents_ = true;
    }

    bool intersects(const PixelRect& rect) const {
        // The test is half-open: a rect starting exactly at x = width, or ending at x = 0, does
        // not count.
        return rect.x < display_.width && rect.y < display_.height && rect.x + rect.width > 0 &&
               rect.y + rect.height > 0;
    }

    // Declared first, so it is destroyed last. The segment's detach and the destructor's requests
    // still have an open connection.
    X11Connection connection_;
    const CaptureDisplay display_;
    const CaptureConfiguration configuration_;
    std::uint8_t damageEvent_ = 0;
    // Optional so the segment is made only after the extension checks pass.
    std::optional<SharedSegment> segment_;
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t region_ = 0;
    std::optional<Nv12FramePool> pool_;
    std::optional<BgrxToNv12Converter> converter_;
    // Starts true so the first capture reads and reports the whole display.
    bool firstFrame_ = true;
    bool damagePending_ = false;
    bool cursorEvents_ = false;
    std::uint8_t cursorNotifyEvent_ = 0;
    std::uint8_t xinputOpcode_ = 0;
    bool cursorMayHaveChanged_ = false;
    std::optional<CursorState> lastCursor_;
    // False while the shared segment may differ from the screen outside the changed rows (before
    // the first grab, after a failed one).
    bool segmentIsCurrent_ = false;
    // Where the last grab drew the cursor into the segment.
    std::optional<PixelRect> drawnCursor_;
};

// Every public call below forwards to CaptureSessionImpl.
X11CaptureSession::X11CaptureSession(const std::optional<std::string>& displayName,
                                     const CaptureDisplay& display, const CaptureConfiguration& configuration)
    : impl_(std::make_unique<CaptureSessionImpl>(displayName, display, configuration)) {}

X11CaptureSession::~X11CaptureSession() = default;

int X11CaptureSession::fileDescriptor() const {
    return impl_->fileDescriptor();
}
bool X11CaptureSession::hasError() const {
    return impl_->hasError();
}
void X11CaptureSession::pollEvents() {
    impl_->pollEvents();
}
bool X11CaptureSession::hasDamage() const {
    return impl_->hasDamage();
}
bool X11CaptureSession::followsCursorByEvents() const {
    return impl_->followsCursorByEvents();
}
bool X11CaptureSession::cursorMayHaveChanged() const {
    return impl_->cursorMayHaveChanged();
}
void X11CaptureSession::markAllDirty() {
    impl_->markAllDirty();
}
std::optional<ScreenSample> X11CaptureSession::capture() {
    return impl_->capture();
}
X11CaptureSession::StageTimes X11CaptureSession::lastStageTimes() const {
    // Returns the times of the latest capture that got past the change and buffer checks; both are
    // zero if its grab failed.
    return impl_->stageTimes;
}

}  // namespace platform
