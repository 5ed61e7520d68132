#include "platform/events/X11PhysicalInputMonitor.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <string_view>

#include "platform/events/EventsError.hpp"

namespace platform {

namespace {

constexpr std::uint32_t rawEventMask =
    XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
    XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
    XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_BEGIN |
    XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_UPDATE | XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_END;

bool isRawEvent(std::uint16_t type) {
    switch (type) {
        case XCB_INPUT_RAW_KEY_PRESS:
        case XCB_INPUT_RAW_KEY_RELEASE:
        case XCB_INPUT_RAW_BUTTON_PRESS:
        case XCB_INPUT_RAW_BUTTON_RELEASE:
        case XCB_INPUT_RAW_MOTION:
        case XCB_INPUT_RAW_TOUCH_BEGIN:
        case XCB_INPUT_RAW_TOUCH_UPDATE:
        case XCB_INPUT_RAW_TOUCH_END:
            return true;
        default:
            return false;
    }
}

}  // namespace

X11PhysicalInputMonitor::X11PhysicalInputMonitor(const std::string& displayName) {
    int screenNumber = 0;
    connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        throw EventsError("cannot open the X display for the input monitor");
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    root_ = screens.data->root;

    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_input_id);
    if (extension != nullptr && extension->present != 0) {
        xinputOpcode_ = extension->major_opcode;
        if (auto* version = xcb_input_xi_query_version_reply(
                connection_, xcb_input_xi_query_version(connection_, 2, 2), nullptr)) {
            available_ =
                version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 2);
            std::free(version);
        }
    }
    if (available_) {
        // Device changes keep the set of synthetic devices current.
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t mask;
        } hierarchy{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
        xcb_input_xi_select_events(connection_, root_, 1, &hierarchy.head);
        refreshSyntheticDevices();
    }
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    watcher_ = std::thread([this] { watch(); });
}

X11PhysicalInputMonitor::~X11PhysicalInputMonitor() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(stopFd_, &one, sizeof one);
    watcher_.join();
    close(stopFd_);
    xcb_disconnect(connection_);
}

std::set<std::uint16_t> X11PhysicalInputMonitor::syntheticDeviceIds() {
    const std::scoped_lock guard(mutex_);
    return syntheticDevices_;
}

void X11PhysicalInputMonitor::refreshSyntheticDevices() {
    auto* reply = xcb_input_xi_query_device_reply(
        connection_, xcb_input_xi_query_device(connection_, XCB_INPUT_DEVICE_ALL), nullptr);
    if (reply == nullptr)
        return;
    // The masters XTest input goes through: our client pointer and the keyboard paired with it.
    std::set<std::uint16_t> masters;
    if (auto* client = xcb_input_xi_get_client_pointer_reply(
            connection_, xcb_input_xi_get_client_pointer(connection_, XCB_NONE), nullptr)) {
        if (client->deviceid != 0)
            masters.insert(client->deviceid);
        std::free(client);
    }
    std::set<std::uint16_t> synthetic;
    std::map<std::uint16_t, std::uint16_t> pairedKeyboard;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
        if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER)
            pairedKeyboard[it.data->deviceid] = it.data->attachment;
    }
    if (masters.empty() && !pairedKeyboard.empty())
        masters.insert(pairedKeyboard.begin()->first);
    for (const auto master : std::set<std::uint16_t>(masters)) {
        if (const auto found = pairedKeyboard.find(master); found != pairedKeyboard.end())
            masters.insert(found->second);
    }
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
        const std::string_view name(xcb_input_xi_device_info_name(it.data),
                                    static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
        const bool isSlave = it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER ||
                             it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD;
        if (isSlave && masters.contains(it.data->attachment) &&
            (name.ends_with("XTEST pointer") || name.ends_with("XTEST keyboard"))) {
            synthetic.insert(it.data->deviceid);
        }
    }
    std::free(reply);
    const std::scoped_lock guard(mutex_);
    syntheticDevices_ = std::move(synthetic);
}

bool X11PhysicalInputMonitor::selectRawEvents(bool enabled) {
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } raw{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, enabled ? rawEventMask : 0};
    auto* error =
        xcb_request_check(connection_, xcb_input_xi_select_events_checked(connection_, root_, 1, &raw.head));
    std::free(error);
    return error == nullptr;
}

std::optional<PhysicalInputMonitor::Token> X11PhysicalInputMonitor::install(Handler handler) {
    if (!available_)
        return std::nullopt;
    bool first = false;
    {
        const std::scoped_lock guard(mutex_);
        first = handlers_.empty();
    }
    if (first && !selectRawEvents(true))
        return std::nullopt;
    const std::scoped_lock guard(mutex_);
    const Token token = nextToken_++;
    handlers_[token] = std::move(handler);
    return token;
}

void X11PhysicalInputMonitor::remove(Token token) {
    bool last = false;
    {
        const std::scoped_lock guard(mutex_);
        last = handlers_.erase(token) > 0 && handlers_.empty();
    }
    if (last)
        selectRawEvents(false);
}

void X11PhysicalInputMonitor::watch() {
    pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            if ((event->response_type & 0x7F) == XCB_GE_GENERIC) {
                const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
                if (generic->extension == xinputOpcode_) {
                    if (generic->event_type == XCB_INPUT_HIERARCHY) {
                        refreshSyntheticDevices();
                    } else if (isRawEvent(generic->event_type)) {
                        const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
                        const std::scoped_lock guard(mutex_);
                        const PhysicalInputEvent observed{.isSynthetic =
                                                              syntheticDevices_.contains(raw->sourceid)};
                        for (const auto& [token, handler] : handlers_)
                            handler(observed);
                    }
                }
            }
            std::free(event);
        }
        if (xcb_connection_has_error(connection_) != 0)
            return;
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if ((fds[1].revents & POLLIN) != 0)
            return;
    }
}

}  // namespace platform
