#include "platform/events/X11DisplayPowerBackend.hpp"

#include <xcb/dpms.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace platform {
namespace {

bool hasExtension(xcb_connection_t* connection, xcb_extension_t* extension) {
    const auto* data = xcb_get_extension_data(connection, extension);
    return data != nullptr && data->present != 0;
}

}  // namespace

X11DisplayPowerBackend::X11DisplayPowerBackend(PowerBackend& assertions, const std::string& displayName)
    : assertions_(assertions) {
    connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber_);
    if (!connected()) {
        return;
    }
    hasScreenSaverExtension_ = hasExtension(connection_, &xcb_screensaver_id);
    hasDpms_ = hasExtension(connection_, &xcb_dpms_id);
}

X11DisplayPowerBackend::~X11DisplayPowerBackend() {
    if (!activities_.empty()) {
        holdDisplayAwake(false);
    }
    xcb_disconnect(connection_);
}

std::optional<std::uint32_t> X11DisplayPowerBackend::createAssertion(std::string_view type,
                                                                     std::uint32_t level,
                                                                     std::string_view name) {
    return assertions_.createAssertion(type, level, name);
}

void X11DisplayPowerBackend::releaseAssertion(std::uint32_t identifier) {
    assertions_.releaseAssertion(identifier);
}

std::optional<PowerBackend::ActivityToken> X11DisplayPowerBackend::beginActivity(
    std::uint64_t /*options*/, std::string_view /*reason*/) {
    if (!connected()) {
        return std::nullopt;
    }
    if (activities_.empty()) {
        holdDisplayAwake(true);
    }
    const ActivityToken token = nextToken_++;
    activities_.insert(token);
    return token;
}

void X11DisplayPowerBackend::endActivity(ActivityToken token) {
    if (activities_.erase(token) != 0 && activities_.empty()) {
        holdDisplayAwake(false);
    }
}

void X11DisplayPowerBackend::declareUserActivity() {
    if (!connected()) {
        return;
    }
    xcb_force_screen_saver(connection_, XCB_SCREEN_SAVER_RESET);
    if (hasDpms_) {
        // Refused, and harmless, while DPMS is disabled: the monitor is on then anyway.
        xcb_dpms_force_level(connection_, XCB_DPMS_DPMS_MODE_ON);
    }
    roundTrip();
}

std::optional<bool> X11DisplayPowerBackend::displayIsOn() {
    if (!connected()) {
        return std::nullopt;
    }
    if (hasDpms_) {
        auto* info = xcb_dpms_info_reply(connection_, xcb_dpms_info(connection_), nullptr);
        const bool saving = info != nullptr && info->state != 0 && info->power_level != XCB_DPMS_DPMS_MODE_ON;
        std::free(info);
        if (saving) {
            return false;
        }
    }
    if (hasScreenSaverExtension_) {
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int index = 0; index < screenNumber_ && screens.rem > 0; ++index) {
            xcb_screen_next(&screens);
        }
        if (screens.rem > 0) {
            auto* info = xcb_screensaver_query_info_reply(
                connection_, xcb_screensaver_query_info(connection_, screens.data->root), nullptr);
            const bool running = info != nullptr && (info->state == XCB_SCREENSAVER_STATE_ON ||
                                                     info->state == XCB_SCREENSAVER_STATE_CYCLE);
            std::free(info);
            if (running) {
                return false;
            }
        }
    }
    return connected() ? std::optional<bool>(true) : std::nullopt;
}

bool X11DisplayPowerBackend::connected() const {
    return xcb_connection_has_error(connection_) == 0;
}

void X11DisplayPowerBackend::holdDisplayAwake(bool hold) {
    if (!connected()) {
        return;
    }
    // A suspension also ends when this connection closes, so a crashed agent leaves nothing held.
    if (hasScreenSaverExtension_) {
        xcb_screensaver_suspend(connection_, hold ? 1 : 0);
    }
    if (hasDpms_) {
        if (hold) {
            auto* info = xcb_dpms_info_reply(connection_, xcb_dpms_info(connection_), nullptr);
            reenableDpms_ = info != nullptr && info->state != 0;
            std::free(info);
            if (reenableDpms_) {
                xcb_dpms_disable(connection_);
            }
        } else if (reenableDpms_) {
            xcb_dpms_enable(connection_);
            reenableDpms_ = false;
        }
    }
    roundTrip();
}

void X11DisplayPowerBackend::roundTrip() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace platform
