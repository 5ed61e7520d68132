/*
 * Lists the displays an X server offers for capture and creates streams for them. Each
 * shareableContent call opens its own X connection for the length of the call. It asks RandR,
 * version 1.3 or later, for the connected outputs that drive a CRTC and records each one's
 * position, size and refresh rate. Without RandR, or with no such output, it falls back to the
 * whole root screen. makeStream only passes the display name, chosen display and configuration to
 * a new X11ScreenCaptureStream.
 */
#include "platform/capture/X11ScreenCaptureSource.hpp"

#include <xcb/randr.h>

#include "platform/capture/X11Connection.hpp"
#include "platform/capture/X11ScreenCaptureStream.hpp"

namespace platform {

namespace {

// The refresh rate in hertz is the pixel clock divided by the pixels per frame, blanking included.
// A 148500000 Hz clock with totals of 2200 by 1125 gives 148500000 / 2475000 = 60. A zero clock or
// zero total gives no rate instead of a division by zero.
std::optional<double> refreshRateOf(const xcb_randr_mode_info_t& mode) {
    const double frame = static_cast<double>(mode.htotal) * static_cast<double>(mode.vtotal);
    if (mode.dot_clock == 0 || frame == 0) {
        return std::nullopt;
    }
    return static_cast<double>(mode.dot_clock) / frame;
}

std::vector<CaptureDisplay> randrDisplays(const X11Connection& connection) {
    std::vector<CaptureDisplay> displays;
    auto* c = connection.get();
    XcbReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
    // Versions below 1.3 lack the get_screen_resources_current request used next. Returning an
    // empty list sends the caller to the whole-screen fallback.
    if (!version || (version->major_version == 1 && version->minor_version < 3)) {
        return displays;
    }
    XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, connection.screen()->root), nullptr));
    if (!resources) {
        return displays;
    }
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    const auto* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    for (int i = 0; i < outputCount; ++i) {
        XcbReply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr));
        // Disconnected outputs and outputs with no CRTC show nothing, so they are skipped. So are
        // CRTCs of zero size below.
        if (!output || output->connection != XCB_RANDR_CONNECTION_CONNECTED || output->crtc == XCB_NONE) {
            continue;
        }
        XcbReply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, output->crtc, resources->config_timestamp), nullptr));
        if (!crtc || crtc->width == 0 || crtc->height == 0) {
            continue;
        }
        CaptureDisplay display;
        // The identifier is the RandR output number written as decimal text; the fallback uses
        // "0".
        display.identifier = std::to_string(outputs[i]);
        display.x = crtc->x;
        display.y = crtc->y;
        display.width = crtc->width;
        display.height = crtc->height;
        // If several modes carry the CRTC's mode id, the last one wins. If none matches,
        // refreshRate is left untouched.
        for (int m = 0; m < modeCount; ++m) {
            if (modes[m].id == crtc->mode) {
                display.refreshRate = refreshRateOf(modes[m]);
            }
        }
        displays.push_back(std::move(display));
    }
    return displays;
}

}  // namespace

ShareableContent X11ScreenCaptureSource::shareableContent() {
    X11Connection connection(displayName_);
    ShareableContent content;
    content.displays = randrDisplays(connection);
    if (content.displays.empty()) {
        const auto* screen = connection.screen();
        content.displays.push_back(
            {"0", 0, 0, screen->width_in_pixels, screen->height_in_pixels, std::nullopt});
    }
    return content;
}

std::unique_ptr<ScreenCaptureStream> X11ScreenCaptureSource::makeStream(
    const CaptureDisplay& display, const CaptureConfiguration& configuration, CaptureOutput output) {
    return std::make_unique<X11ScreenCaptureStream>(displayName_, display, configuration, std::move(output));
}

}  // namespace platform
